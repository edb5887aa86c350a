// The connection time-outs of the server, all watched at once so that the
// longest one sets the duration: a head sent slowly or not at all (5 s), a
// request body sent slowly or a chunked one that never ends (15 s for the
// whole request, then the body's 400), a kept-alive
// connection left idle (30 s), a client that goes on sending a refused body
// after its answer (read and dropped for 30 s at most).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

import { requestBytes, startServer, stopAll } from './harness.mjs';

let server;

before(async () => {
  server = await startServer({ demo: true });
});

after(stopAll);

// Opens a connection, runs `drive` on it, and resolves with the time from
// the connection's start until the server closed it (null when it stayed
// open for `ms`) and the bytes received. With `halfOpen` the client's side
// stays open for sending after the server has ended its own.
function closedAfter(drive, { ms = 60000, halfOpen = false } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const socket = net.connect({ port: server.port, host: '127.0.0.1', allowHalfOpen: halfOpen });
    const received = [];
    let stop = false;
    const timer = setTimeout(() => {
      stop = true;
      socket.destroy();
      resolve({ after: null, received: Buffer.concat(received) });
    }, ms);
    socket.on('error', () => {});
    socket.on('data', (d) => received.push(d));
    socket.on('close', () => {
      if (stop) return;
      stop = true;
      clearTimeout(timer);
      resolve({ after: Date.now() - started, received: Buffer.concat(received) });
    });
    socket.on('connect', () => drive(socket, () => stop));
  });
}

// Writes `text` one character every `every` ms until the connection closes.
async function trickle(socket, stopped, text, every) {
  for (let i = 0; !stopped(); i++) {
    await sleep(every);
    if (!stopped()) socket.write(text[i % text.length]);
  }
}

function assertBetween(got, low, high, what) {
  assert.ok(got.after !== null, `${what}: the server closed the connection`);
  assert.ok(got.after >= low && got.after < high, `${what}: closed after ${got.after} ms`);
}

test('slow heads, slow bodies, idle connections and refused bodies that keep coming are closed after their time-outs', async () => {
  const [slowHead, silent, slowBody, endlessChunks, idle, refusedBody] = await Promise.all([
    closedAfter((socket, stopped) => {
      socket.write('GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
      trickle(socket, stopped, 'a', 250);
    }),
    closedAfter(() => {}),
    closedAfter((socket, stopped) => {
      socket.write('POST /api/setup/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n' +
        'Content-Length: 200\r\n\r\n{"cidr":');
      trickle(socket, stopped, ' ', 500);
    }),
    closedAfter((socket, stopped) => {
      socket.write('POST /api/setup/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n' +
        'Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n');
      trickle(socket, stopped, ['1\r\n \r\n'], 500);
    }),
    closedAfter((socket) => socket.write(requestBytes({ target: '/healthz', close: false }))),
    closedAfter((socket, stopped) => {
      socket.write('POST /api/setup/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n' +
        'Content-Length: 100000000\r\n\r\n');
      trickle(socket, stopped, 'a', 100);
    }, { halfOpen: true }),
  ]);
  assertBetween(slowHead, 4000, 15000, 'a head sent slowly');
  assertBetween(silent, 4000, 15000, 'a connection that sends nothing');
  assertBetween(slowBody, 12000, 30000, 'a body sent slowly');
  assertBetween(endlessChunks, 12000, 30000, 'a chunked body that never ends');
  // A body that is not complete in time cannot be read: it gets its 400.
  for (const [got, what] of [[slowBody, 'a body sent slowly'], [endlessChunks, 'endless chunks']]) {
    const text = got.received.toString('latin1');
    assert.match(text, /^HTTP\/1\.1 400 /, what);
    assert.ok(text.includes('{"error":"Invalid request body (maximum 8 KiB)."}'), `${what}: ${text}`);
  }
  assertBetween(idle, 25000, 50000, 'an idle kept-alive connection');
  assertBetween(refusedBody, 25000, 50000, 'a refused body that keeps coming');
  assert.match(refusedBody.received.toString('latin1'), /^HTTP\/1\.1 400 /, 'the refused body was answered');
  assert.ok(idle.received.toString('latin1').startsWith('HTTP/1.1 200 '), 'the first request was answered');
});
