// The server under clients that misbehave: a head over the size cap,
// hundreds of idle connections, change-request bodies sent slowly, an
// oversized change-request body, clients that pipeline large answers or
// leave in the middle of one. The connection time-outs are in
// timeouts.test.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  assertError, exchange, idleConnections, request, requestBytes, startServer, stopAll,
} from './harness.mjs';

let server;

before(async () => {
  server = await startServer({ demo: true });
});

after(stopAll);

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
  const idle = await idleConnections(server.port, 400);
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

test('the page\'s GETs are answered while 64 change-request bodies are still coming', async () => {
  // Each sends its head, then one body byte a second: the server would give
  // up on them at its 15 s read limit, with a 400.
  const slow = [];
  let answered = 0;
  for (let i = 0; i < 64; i++) {
    const socket = net.connect({ port: server.port, host: '127.0.0.1' });
    socket.on('error', () => {});
    socket.once('data', () => { answered++; });
    await new Promise((resolve) => socket.once('connect', resolve));
    const target = i % 2 ? '/api/setup/scan' : '/api/setup/router';
    socket.write(`POST ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n` +
      'Content-Length: 8000\r\n\r\n{');
    slow.push({ socket, timer: setInterval(() => socket.write(' '), 1000) });
  }
  try {
    await sleep(500);
    for (const target of ['/api/traffic', '/api/state', '/api/setup', '/api/traffic']) {
      const got = await request(server.port, { target });
      assert.equal(got.status, 200, target);
    }
    assert.equal(answered, 0, 'answered before any of the slow bodies');
  } finally {
    for (const { socket, timer } of slow) {
      clearInterval(timer);
      socket.destroy();
    }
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

test('large answers come whole when pipelined with HEADs, and after clients that left mid-answer', async () => {
  const file = (name) => fs.readFileSync(new URL(`../../static/${name}`, import.meta.url));
  // Clients that read the start of a large answer and go.
  await Promise.all(Array.from({ length: 8 }, (_, i) => new Promise((resolve) => {
    const socket = net.connect({ port: server.port, host: '127.0.0.1' });
    socket.on('error', () => {});
    socket.on('close', resolve);
    socket.once('data', () => socket.destroy());
    socket.write(requestBytes({ target: i % 2 ? '/index.html' : '/api/state', close: false }));
  })));
  const requests = [
    ['GET', '/index.html'], ['HEAD', '/index.html'], ['GET', '/api/state'], ['HEAD', '/api/state'],
    ['GET', '/orbit-view.js'], ['GET', '/orbit.css'], ['GET', '/index.html'], ['GET', '/healthz'],
  ];
  const got = await exchange(server.port, requests.map(([method, target], i) =>
    requestBytes({ method, target, close: i === requests.length - 1 })), { methods: requests.map(([m]) => m) });
  assert.equal(got.answers.length, requests.length, got.raw.subarray(0, 200).toString('latin1'));
  assert.deepEqual(got.answers.map((a) => a.status), requests.map(() => 200));
  const [index, indexHead, state, stateHead, view, css, indexAgain, health] = got.answers;
  assert.ok(index.body.equals(file('index.html')), '/index.html');
  assert.ok(indexAgain.body.equals(file('index.html')), '/index.html again');
  assert.ok(view.body.equals(file('orbit-view.js')), '/orbit-view.js');
  assert.ok(css.body.equals(file('orbit.css')), '/orbit.css');
  assert.equal(indexHead.header('content-length'), undefined, 'HEAD of a file: no body, no length');
  assert.ok(state.json().hosts, '/api/state');
  assert.ok(Number(stateHead.header('content-length')) > 0, 'HEAD /api/state: its length');
  assert.equal(health.text, 'ok');
  assert.ok(got.closed, 'closed after the last answer, which asked for it');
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

test('a client that reads only once it has sent its whole oversized body still gets the 400', async () => {
  // The body is refused from its length at once; the client goes on sending
  // it for well over a second without reading, as a client that writes its
  // body before it reads the answer does. The server must not close under it.
  const piece = Buffer.alloc(64 * 1024, 'a');
  const pieces = 32;
  const head = 'POST /api/setup/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n' +
    `Content-Length: ${piece.length * pieces}\r\n\r\n`;
  const socket = net.connect({ port: server.port, host: '127.0.0.1' });
  const failures = [];
  socket.on('error', (e) => failures.push(e.code));
  await new Promise((resolve) => socket.once('connect', resolve));
  const write = (bytes) => new Promise((resolve) => {
    if (socket.write(bytes)) return resolve();
    socket.once('drain', resolve);
    socket.once('close', resolve);
  });
  await write(head);
  for (let i = 0; i < pieces && failures.length === 0; i++) {
    await write(piece);
    await sleep(50);
  }
  const received = [];
  socket.on('data', (d) => received.push(d));
  await new Promise((resolve) => {
    if (socket.destroyed) resolve();
    socket.once('close', resolve);
  });
  const text = Buffer.concat(received).toString('latin1');
  assert.deepEqual(failures, [], 'the connection was not reset');
  assert.match(text, /^HTTP\/1\.1 400 /);
  assert.ok(text.endsWith('{"error":"Invalid request body (maximum 8 KiB)."}\n'), text);
});

// The server's resident memory in bytes.
function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB$/m)[1]) * 1024;
}

// Sends `head`, then `filler` over and over (at most `limit` bytes) until the
// server answers or closes; resolves with what came back, the bytes sent and
// the largest resident size of the server seen meanwhile.
function flood(head, filler, limit) {
  return new Promise((resolve) => {
    const socket = net.connect({ port: server.port, host: '127.0.0.1' });
    const received = [];
    let sent = 0;
    let peak = residentBytes(server.pid);
    let over = false;
    const finish = () => {
      if (over) return;
      over = true;
      socket.destroy();
      resolve({ received: Buffer.concat(received).toString('latin1'), sent, peak });
    };
    socket.on('data', (d) => {
      received.push(d);
      if (Buffer.concat(received).includes('\r\n\r\n')) finish();
    });
    socket.on('close', finish);
    socket.on('error', finish);
    const pump = () => {
      while (!over && sent < limit) {
        sent += filler.length;
        peak = Math.max(peak, residentBytes(server.pid));
        if (!socket.write(filler)) return socket.once('drain', pump);
      }
      if (!over) setTimeout(finish, 2000);
    };
    socket.on('connect', () => {
      socket.write(head);
      pump();
    });
  });
}

test('a chunked body with a huge trailer or chunk extension is refused while memory stays bounded', async () => {
  const head = 'POST /api/setup/remove HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n' +
    'Transfer-Encoding: chunked\r\n\r\n';
  const filler = Buffer.alloc(64 * 1024, 'a');
  const limit = 256 * 1024 * 1024;
  for (const [what, start] of [
    ['a trailer', `${head}2\r\n{}\r\n0\r\nX-Trailer: `],
    ['a chunk extension', `${head}2;ext=`],
    ['the last chunk\'s extension', `${head}2\r\n{}\r\n0;ext=`],
  ]) {
    const before = residentBytes(server.pid);
    const got = await flood(start, filler, limit);
    assert.ok(got.peak - before < 32 * 1024 * 1024,
      `${what}: the server grew by ${Math.round((got.peak - before) / 1048576)} MiB`);
    assert.ok(got.sent < limit, `${what}: refused before ${limit} bytes were sent`);
    assert.match(got.received, /^HTTP\/1\.1 400 /, what);
    assert.ok(got.received.includes('Invalid request body (maximum 8 KiB).'), `${what}: ${got.received}`);
  }
  // Many small extensions add up to the same cap.
  const many = Buffer.from(`1;${'e'.repeat(1000)}\r\n \r\n`.repeat(7));
  const got = await exchange(server.port, [Buffer.from(head), many, Buffer.from('1\r\n{\r\n1\r\n}\r\n0\r\n\r\n')],
    { methods: ['POST'], ms: 10000 });
  assertError(got.answers[0], 400, 'Invalid request body (maximum 8 KiB).', 'many extensions');
  assert.ok(got.closed, 'closed after the answer');
  assert.equal((await request(server.port, { target: '/healthz' })).status, 200);
});
