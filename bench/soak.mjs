// Soak benchmark of the server's private memory: two real ombrel-servers run
// side by side, each polling 16 fake Pi-holes of its own on loopback:
//   - "poll 1s":  --poll 1s, with 4 clients looping on /api/state and /api/admin;
//   - "poll 17s": --poll 17s, with one page open (at every poll interval it
//     asks for /api/state, /api/admin and /api/traffic at once, on connections
//     it keeps alive, as the dashboard page does).
// Every few seconds it reads each server's RssAnon and threads from
// /proc/<pid>/status and prints them once a minute; at the end, per server,
// RssAnon when the warm-up ends and at the end, the growth between the two,
// the trend of all the samples between, the most, the threads seen
// meanwhile, the polls made and the CPU time per poll (for "poll 1s" its
// clients' requests included). Not part of the test suite; it
// prints figures, it asserts nothing.
//
// Usage: node bench/soak.mjs [build dir] [warm-up minutes] [measured minutes]
// Defaults: build/bench, then SOAK_WARMUP_MINUTES and SOAK_MEASURED_MINUTES
// from the environment, else 10 and 30. SOAK_SAMPLE_SECONDS (default 10)
// sets the sampling period.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const buildDir = path.resolve(process.argv[2] ?? 'build/bench');
const minutes = (arg, name, fallback) => Number(process.argv[arg] ?? process.env[name] ?? fallback);
const warmupMs = minutes(3, 'SOAK_WARMUP_MINUTES', 10) * 60000;
const measuredMs = minutes(4, 'SOAK_MEASURED_MINUTES', 30) * 60000;
const sampleMs = Number(process.env.SOAK_SAMPLE_SECONDS ?? 10) * 1000;
process.env.OMBREL_BUILD_DIR = buildDir;
const { startFakePihole, startServer, stopAll, tempFolder } = await import('../tests/e2e/harness.mjs');
// An interrupted run still stops its servers and fakes (the harness does on exit).
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

const PIHOLES = 16;
const LOOPING_CLIENTS = 4;
const PAGE_POLL_S = 17;

// One GET on a kept-alive connection of `agent`; resolves once the body is read.
function get(agent, url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent }, (answer) => {
      answer.on('data', () => {});
      answer.on('end', () => (answer.statusCode === 200 ? resolve() : reject(
        new Error(`${url}: status ${answer.statusCode}`))));
      answer.on('error', reject);
    }).on('error', reject);
  });
}

// Reads fields of /proc/<pid>/status and /proc/<pid>/stat: RssAnon in KiB,
// threads, and user plus system CPU time in clock ticks.
function reading(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const [utime, stime] = stat.slice(stat.lastIndexOf(')') + 2).split(' ').slice(11, 13).map(Number);
  return { rssKiB: field('RssAnon'), threads: field('Threads'), ticks: utime + stime };
}
const CLOCK_TICKS_PER_S = 100;

// The polls a server has made so far: the summary reads its first Pi-hole has seen.
async function pollsSeen(fake) {
  const { requests } = await fake.requests();
  return requests.filter((r) => r.path === '/api/stats/summary').length;
}

async function startPolled(name, firstAddress, poll) {
  const fakes = [];
  for (let i = 0; i < PIHOLES; i++) {
    fakes.push(await startFakePihole({ address: `127.0.0.${firstAddress + i}` }));
  }
  const dir = tempFolder('ombrel-bench-soak-');
  const hostsFile = path.join(dir, 'hosts.json');
  const hosts = fakes.map((fake, i) => ({
    id: `pihole-${i}`, label: `Pi-hole ${i}`, ip: fake.address, kind: 'Raspberry Pi', auth: { none: true },
  }));
  fs.writeFileSync(hostsFile, JSON.stringify({ hosts }));
  const server = await startServer({ extraArgs: ['--hosts', hostsFile, '--poll', poll] });
  return { name, server, fakes, agent: new http.Agent({ keepAlive: true }), samples: [], requests: 0 };
}

const mib = (kib) => (kib / 1024).toFixed(1);

let running = true;
try {
  const fast = await startPolled('poll 1s, 4 looping clients', 2, '1s');
  const slow = await startPolled('poll 17s, one page open', 2 + PIHOLES, `${PAGE_POLL_S}s`);
  const runs = [fast, slow];
  for (const run of runs) {
    while (!(await (await fetch(`${run.server.url}api/state`)).json()).updated_at) await sleep(100);
  }
  const started = Date.now();

  const loops = [];
  for (let c = 0; c < LOOPING_CLIENTS; c++) {
    loops.push((async () => {
      while (running) {
        await get(fast.agent, `${fast.server.url}api/state`);
        await get(fast.agent, `${fast.server.url}api/admin`);
        fast.requests += 2;
      }
    })());
  }
  const stopPage = new AbortController();
  loops.push((async () => {
    while (running) {
      await Promise.all(['api/state', 'api/admin', 'api/traffic'].map((p) => get(slow.agent, slow.server.url + p)));
      await sleep(PAGE_POLL_S * 1000, undefined, { signal: stopPage.signal }).catch(() => {});
    }
  })());
  const failed = Promise.all(loops).catch((e) => { running = false; throw e; });

  console.log(`soak: ${warmupMs / 60000} min warm-up, then ${measuredMs / 60000} min measured; ` +
    `RssAnon MiB and threads of each server`);
  console.log(`${'minute'.padStart(6)}  ${runs.map((r) => r.name.padEnd(28)).join('  ')}`);
  // Every sampling period, and the end of the warm-up and of the run.
  const endMs = warmupMs + measuredMs;
  const times = [warmupMs, endMs];
  for (let at = 0; at < endMs; at += sampleMs) times.push(at);
  times.sort((a, b) => a - b);
  let polledAtWarm = null;
  let requestsAtWarm = 0;
  let nextPrint = 60000;
  for (const at of new Set(times)) {
    await Promise.race([sleep(Math.max(0, started + at - Date.now())), failed]);
    if (at === warmupMs) {
      polledAtWarm = await Promise.all(runs.map((r) => pollsSeen(r.fakes[0])));
      requestsAtWarm = fast.requests;
    }
    for (const run of runs) run.samples.push({ at, ...reading(run.server.pid) });
    if (at >= nextPrint || at === endMs) {
      nextPrint += 60000;
      const cells = runs.map((r) => {
        const s = r.samples.at(-1);
        return `${mib(s.rssKiB).padStart(6)} MiB ${String(s.threads).padStart(3)} threads`.padEnd(28);
      });
      console.log(`${(at / 60000).toFixed(1).padStart(6)}  ${cells.join('  ')}`);
    }
  }
  const polledAtEnd = await Promise.all(runs.map((r) => pollsSeen(r.fakes[0])));
  running = false;
  stopPage.abort();
  await failed;

  console.log();
  runs.forEach((run, i) => {
    const measured = run.samples.filter((s) => s.at >= warmupMs);
    const first = measured[0];
    const last = measured.at(-1);
    const grown = last.rssKiB - first.rssKiB;
    const most = Math.max(...measured.map((s) => s.rssKiB));
    // The least-squares slope of all the samples, which one high or low
    // reading at either end moves less than it moves the growth.
    const meanAt = measured.reduce((sum, s) => sum + s.at, 0) / measured.length;
    const meanKiB = measured.reduce((sum, s) => sum + s.rssKiB, 0) / measured.length;
    const slope = measured.reduce((sum, s) => sum + (s.at - meanAt) * (s.rssKiB - meanKiB), 0) /
      measured.reduce((sum, s) => sum + (s.at - meanAt) ** 2, 0);
    const threads = measured.map((s) => s.threads);
    const polls = polledAtEnd[i] - polledAtWarm[i];
    const cpuMs = ((last.ticks - first.ticks) * 1000) / CLOCK_TICKS_PER_S;
    console.log(`${run.name}: RssAnon ${mib(first.rssKiB)} MiB at minute ${first.at / 60000}, ` +
      `${mib(last.rssKiB)} MiB at minute ${last.at / 60000}: ${grown >= 0 ? '+' : ''}${mib(grown)} MiB ` +
      `(trend ${((slope / 1024) * 3600000).toFixed(2)} MiB/h, most ${mib(most)} MiB); ` +
      `threads ${Math.min(...threads)}–${Math.max(...threads)}; ` +
      `${polls} polls, ${polls ? (cpuMs / polls).toFixed(1) : '-'} ms CPU per poll` +
      (run === fast ? `; clients ${((fast.requests - requestsAtWarm) * 1000 / (last.at - first.at)).toFixed(0)} requests/s` : ''));
  });
} finally {
  running = false;
  await stopAll();
}
