// The open-file limit. Started with the common soft limit of 1024 open files
// under a hard limit of 20000, the server raises its soft limit to the hard
// one and logs it, so that 2000 idle loopback connections still leave every
// route answering at once, long before their 5-second head limit would free
// a descriptor.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

import { idleConnections, request, startServer, stopAll } from './harness.mjs';

after(stopAll);

const kIdle = 2000;

// The soft and hard limits of open files of a process.
function openFileLimits(pid) {
  const m = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/^Max open files\s+(\d+)\s+(\d+)/m);
  return [Number(m[1]), Number(m[2])];
}

const openFiles = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

test('under a soft limit of 1024 open files, 2000 idle connections leave every route answering', async () => {
  const server = await startServer({ wrap: ['prlimit', '--nofile=1024:20000', '--'] });
  assert.deepEqual(openFileLimits(server.pid), [20000, 20000]);
  assert.ok(await server.waitStdout(/ Open-file limit: 20000\n/), server.stdout());

  const idle = await idleConnections(server.port, kIdle);
  try {
    // The server holds every one of them, not only the kernel's queue.
    for (let i = 0; i < 100 && openFiles(server.pid) < kIdle; i++) await sleep(20);
    assert.ok(openFiles(server.pid) >= kIdle, `${openFiles(server.pid)} open files`);
    for (const target of ['/healthz', '/api/state', '/api/admin', '/api/setup', '/api/traffic', '/']) {
      const got = await request(server.port, { target, ms: 3000 });
      assert.equal(got.status, 200, target);
    }
    assert.ok(!server.stdout().includes('Too many open files'), server.stdout());
  } finally {
    idle.forEach((s) => s.destroy());
  }
});
