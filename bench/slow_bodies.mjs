// How long the page's GETs take while clients trickle change-request bodies:
// N loopback clients each send a POST head with `Content-Length: 8000` and
// then one body byte a second (the server gives up on them at its 15 s read
// limit), and meanwhile /api/traffic, /api/state and /api/setup are asked
// for in rounds. Prints, per case, the median and the slowest answer time
// of each path and how many slow bodies had been answered by then.
// Usage: node bench/slow_bodies.mjs <build dir>
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const buildDir = path.resolve(process.argv[2] ?? 'build/release');
process.env.OMBREL_BUILD_DIR = buildDir;
const { request, startServer, stopAll } = await import('../tests/e2e/harness.mjs');

const ROUNDS = 5;
const PATHS = ['/api/traffic', '/api/state', '/api/setup'];

// Opens `count` connections that each send a POST head and then one body
// byte a second; returns them with a count of those the server answered.
async function slowBodies(port, target, count) {
  const slow = { answered: 0, sockets: [], timers: [] };
  for (let i = 0; i < count; i++) {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.on('error', () => {});
    socket.once('data', () => { slow.answered++; });
    await new Promise((resolve) => socket.once('connect', resolve));
    socket.write(`POST ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n` +
      'Content-Type: application/json\r\nContent-Length: 8000\r\n\r\n{');
    slow.sockets.push(socket);
    slow.timers.push(setInterval(() => socket.write(' '), 1000));
  }
  return slow;
}

function stopSlow(slow) {
  slow.timers.forEach(clearInterval);
  slow.sockets.forEach((s) => s.destroy());
}

async function timed(port, target) {
  const started = process.hrtime.bigint();
  const got = await request(port, { target, ms: 30000 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (got.status !== 200) throw new Error(`${target}: status ${got.status}`);
  return ms;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function measure(what, { demo, target, count }) {
  const server = await startServer({ demo });
  try {
    for (const p of PATHS) await timed(server.port, p);  // warm
    const slow = count ? await slowBodies(server.port, target, count) : null;
    await sleep(1000);
    const times = Object.fromEntries(PATHS.map((p) => [p, []]));
    for (let r = 0; r < ROUNDS; r++) {
      const got = await Promise.all(PATHS.map((p) => timed(server.port, p)));
      PATHS.forEach((p, i) => times[p].push(got[i]));
    }
    const answered = slow ? slow.answered : 0;
    if (slow) stopSlow(slow);
    const cells = PATHS.map((p) => `${p} ${median(times[p]).toFixed(1)}/${Math.max(...times[p]).toFixed(1)}`);
    console.log(`${what.padEnd(44)} ${cells.join('  ')}  (slow bodies answered meanwhile: ${answered})`);
  } finally {
    await stopAll();
  }
}

console.log(`median/slowest ms of ${ROUNDS} rounds of the three GETs at once, from 1 s after the slow bodies began`);
await measure('no slow bodies', { demo: false, count: 0 });
await measure('40 slow bodies to /api/setup/scan', { demo: false, target: '/api/setup/scan', count: 40 });
await measure('64 slow bodies to /api/setup/scan', { demo: false, target: '/api/setup/scan', count: 64 });
await measure('demo, 20 slow bodies to /api/setup/router', { demo: true, target: '/api/setup/router', count: 20 });
await measure('demo, 64 slow bodies to /api/setup/router', { demo: true, target: '/api/setup/router', count: 64 });
