// The open-file limit. Started with the common soft limit of 1024 open files
// under a hard limit of 20000, the server raises its soft limit to the hard
// one and logs it, so that it holds 2000 kept-alive loopback connections at
// once and every route still answers. Under the soft limit it would take no
// more than about 1000 and answer the rest only as the first ones reach their
// 30-second idle limit, which ends them: so no connection may be ended.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';

import { request, startServer, stopAll } from './harness.mjs';

after(stopAll);

const kHeld = 2000;

// The soft and hard limits of open files of a process.
function openFileLimits(pid) {
  const m = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/^Max open files\s+(\d+)\s+(\d+)/m);
  return [Number(m[1]), Number(m[2])];
}

const openFiles = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// Opens a connection that asks for /healthz once and keeps it alive; resolves
// once the answer is read or the server ended the connection, with the
// connection and whether the server has ended it.
function answeredOnce(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    const held = { socket, ended: false };
    const ended = () => {
      held.ended = true;
      resolve(held);
    };
    let got = '';
    socket.setEncoding('latin1');
    socket.on('end', ended);
    socket.on('error', ended);
    socket.on('data', (d) => {
      got += d;
      if (got.endsWith('\r\n\r\nok')) resolve(held);
    });
    socket.write('GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  });
}

test('under a soft limit of 1024 open files, 2000 kept-alive connections leave every route answering', async () => {
  const server = await startServer({ wrap: ['prlimit', '--nofile=1024:20000', '--'] });
  assert.deepEqual(openFileLimits(server.pid), [20000, 20000]);
  assert.ok(await server.waitStdout(/ Open-file limit: 20000\n/), server.stdout());

  const held = await Promise.all(Array.from({ length: kHeld }, () => answeredOnce(server.port)));
  try {
    assert.ok(openFiles(server.pid) >= kHeld, `${openFiles(server.pid)} open files`);
    for (const target of ['/healthz', '/api/state', '/api/admin', '/api/setup', '/api/traffic', '/']) {
      const got = await request(server.port, { target });
      assert.equal(got.status, 200, target);
    }
    assert.equal(held.filter((c) => c.ended).length, 0, 'connections ended by the server');
    assert.ok(!server.stdout().includes('Too many open files'), server.stdout());
  } finally {
    held.forEach((c) => c.socket.destroy());
  }
});
