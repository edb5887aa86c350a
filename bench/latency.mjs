// Reply time of kept-alive polls: the real ombrel-server polls two fake
// Pi-holes on loopback that write their answers the way a real Pi-hole does
// (the status line and each header line in a write of its own, then the body,
// Nagle's algorithm on), one over plain HTTP and one over TLS, both with a
// password (one login, then the session is kept). Prints each Pi-hole's
// `latency_ms` (what the card's "Reply time" shows) for every poll after the
// first, which connects and logs in and is shown apart, with the median and
// range. Not part of the test suite; it prints figures, it asserts nothing.
//
// The TLS Pi-hole's test CA is trusted only inside a mount namespace of the
// server's own (`unshare -m`, the CA bundle bind-mounted over the system's),
// which needs root; without it the TLS run is left out.
//
// Usage: node bench/latency.mjs <build dir> [polls]   (defaults build/bench, 20)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const buildDir = path.resolve(process.argv[2] ?? 'build/bench');
const polls = Number(process.argv[3] ?? 20);
process.env.OMBREL_BUILD_DIR = buildDir;
const { startFakePihole, startServer, stopAll, tempFolder } = await import('../tests/e2e/harness.mjs');

const systemBundle = '/etc/ssl/certs/ca-certificates.crt';
const password = 'bench-pw';

function host(id, fake, extra = {}) {
  return { id, label: id, ip: fake.address, kind: 'Raspberry Pi', auth: { password }, ...extra };
}

// The server's wrap command that trusts `bundle` in a mount namespace of its own.
function trusting(bundle) {
  const script = `mount --bind '${bundle}' ${systemBundle} && exec "$0" "$@"`;
  return ['unshare', '-m', 'sh', '-c', script];
}

function canTrustInNamespace() {
  if (process.getuid?.() !== 0) return false;
  return spawnSync('unshare', ['-m', 'true']).status === 0;
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor((sorted.length - 1) / 2)];
  return `median ${median} ms, range ${sorted[0]}–${sorted.at(-1)} ms`;
}

try {
  const dir = tempFolder('ombrel-bench-latency-');
  const hosts = [host('plain', await startFakePihole({ address: '127.0.0.2', password }))];
  let wrap = [];
  if (canTrustInNamespace()) {
    const tlsDir = path.join(dir, 'tls');
    const fake = await startFakePihole({
      address: '127.0.0.3', password, args: ['--tls-name', 'pi.hole', '--tls-dir', tlsDir],
    });
    const bundle = path.join(dir, 'bundle.pem');
    fs.writeFileSync(bundle, fs.readFileSync(systemBundle, 'utf8') + '\n' +
      fs.readFileSync(path.join(tlsDir, 'fake-pihole-ca.pem'), 'utf8'));
    hosts.push(host('tls', fake, { scheme: 'https', tls_server_name: 'pi.hole' }));
    wrap = trusting(bundle);
  } else {
    console.log('(TLS left out: trusting its test CA needs root and unshare -m)');
  }
  const hostsFile = path.join(dir, 'hosts.json');
  fs.writeFileSync(hostsFile, JSON.stringify({ hosts }));
  const server = await startServer({
    extraArgs: ['--hosts', hostsFile, '--poll', '1s'], wrap,
  });

  const seen = Object.fromEntries(hosts.map((h) => [h.id, []]));
  let last = null;
  const end = Date.now() + (polls + 1) * 10000;
  while (seen.plain.length < polls + 1 && Date.now() < end) {
    const state = await (await fetch(`${server.url}api/state`)).json();
    if (state.updated_at !== null && state.updated_at !== last && state.hosts.length === hosts.length) {
      last = state.updated_at;
      for (const entry of state.hosts) {
        if (!entry.ok) throw new Error(`${entry.id}: ${entry.error}`);
        seen[entry.id].push(entry.latency_ms);
      }
    }
    await sleep(50);
  }
  console.log(`latency_ms of ${polls} kept-alive polls against fake Pi-holes that write like a real one`);
  for (const [id, values] of Object.entries(seen)) {
    const [first, ...rest] = values;
    console.log(`${id.padEnd(6)} ${summary(rest)}; first poll (connect, login) ${first} ms`);
    console.log(`       ${rest.join(' ')}`);
  }
} finally {
  await stopAll();
}
