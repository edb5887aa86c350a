// The server under clients that misbehave: a head sent slowly, a head over
// the size cap, hundreds of idle connections, an oversized change-request body.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  assertError, exchange, request, requestBytes, startServer, stopAll,
} from './harness.mjs';

let server;

before(async () => {
  server = await startServer({ demo: true });
});

after(stopAll);

test('a head sent slowly is closed after about 5 seconds', async () => {
  const started = Date.now();
  const socket = net.connect({ port: server.port, host: '127.0.0.1' });
  let closedAt = null;
  socket.on('error', () => {});
  socket.on('close', () => { closedAt = Date.now(); });
  await new Promise((r) => socket.on('connect', r));
  socket.write('GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n');
  // One more header byte every 250 ms, never ending the head.
  socket.write('X-Slow: ');
  while (closedAt === null && Date.now() - started < 20000) {
    await sleep(250);
    if (closedAt === null && !socket.destroyed) socket.write('a');
  }
  socket.destroy();
  assert.ok(closedAt !== null, 'the server closed the connection');
  const after = closedAt - started;
  assert.ok(after >= 4000, `closed after ${after} ms, not before the head time-out`);
  assert.ok(after < 15000, `closed after ${after} ms`);
});

test('a connection that sends nothing is closed by the head time-out too', async () => {
  const got = await exchange(server.port, Buffer.alloc(0), { ms: 20000 });
  assert.ok(got.closed, 'closed');
  assert.ok(got.ms >= 4000 && got.ms < 15000, `closed after ${got.ms} ms`);
});

test('a 17000-byte head is refused with 431 or 400 and the connection closed', async () => {
  const bytes = requestBytes({ target: '/healthz', headers: { 'X-Big': 'a'.repeat(17000) }, close: false });
  const got = await exchange(server.port, bytes, { methods: ['GET'], ms: 10000 });
  assert.ok(got.closed, 'closed');
  assert.equal(got.answers.length, 1, got.raw.toString('latin1').slice(0, 200));
  assert.ok([431, 400].includes(got.answers[0].status), `status ${got.answers[0].status}`);
  // The server goes on answering.
  assert.equal((await request(server.port, { target: '/healthz' })).status, 200);
});

test('a head well inside the cap is answered', async () => {
  const got = await request(server.port, { target: '/healthz', headers: { 'X-Big': 'a'.repeat(15000) } });
  assert.equal(got.status, 200);
  assert.equal(got.text, 'ok');
});

test('several hundred idle connections do not stop another request being answered', async () => {
  const idle = [];
  for (let i = 0; i < 400; i++) {
    const s = net.connect({ port: server.port, host: '127.0.0.1' });
    s.on('error', () => {});
    idle.push(s);
  }
  await Promise.all(idle.map((s) => new Promise((r) => {
    if (s.readyState === 'open') r();
    s.once('connect', r);
    s.once('error', r);
  })));
  // Half of them also start a head and stop.
  idle.slice(0, 200).forEach((s) => s.write('GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n'));
  try {
    for (const target of ['/healthz', '/api/state']) {
      const got = await request(server.port, { target, ms: 10000 });
      assert.equal(got.status, 200, target);
    }
  } finally {
    idle.forEach((s) => s.destroy());
  }
});

test('a kept-alive connection serves several requests in a row', async () => {
  const got = await exchange(server.port, [
    requestBytes({ target: '/healthz', close: false }),
    requestBytes({ target: '/api/state', close: false }),
    requestBytes({ target: '/healthz' }),
  ], { methods: ['GET', 'GET', 'GET'] });
  assert.deepEqual(got.answers.map((a) => a.status), [200, 200, 200]);
  assert.equal(got.answers[2].text, 'ok');
});

test('an oversized POST body gets its 400 and the connection is closed', async () => {
  for (const size of [9000, 1000000]) {
    const body = `{"pad":"${'x'.repeat(size)}"}`;
    const got = await exchange(server.port, [
      requestBytes({
        method: 'POST', target: '/api/setup/scan', headers: { 'X-Tarvolin': '1' }, body, close: false,
      }),
      // A second request on the same connection is never answered.
      requestBytes({ target: '/healthz' }),
    ], { methods: ['POST', 'GET'], ms: 10000 });
    assert.equal(got.answers.length, 1, `one answer: ${got.raw.toString('latin1').slice(0, 200)}`);
    assertError(got.answers[0], 400, 'Invalid request body (maximum 8 KiB).', `${size} bytes`);
    assert.ok(got.closed, 'closed after the answer');
  }
});
