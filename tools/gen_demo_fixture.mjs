#!/usr/bin/env node
// Writes src/fleet/demo_fixture.json, the made-up fleet that demo mode serves:
// four Pi-holes with their host list, state entries, admin data and a scan
// answer. The output depends on nothing but this file: a fixed seed drives
// every random choice and all times are counted from the fixed reference
// time `at`. Keys are sorted and the JSON is compact, so the output is stable.
//
//   node tools/gen_demo_fixture.mjs           rewrites the fixture
//   node tools/gen_demo_fixture.mjs --check   fails when the committed fixture differs

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const OUTPUT = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'fleet', 'demo_fixture.json');

// The moment the fixture treats as the present: a multiple of 600 seconds
// (2026-01-01 00:00 UTC). The server moves every time forward so that this
// lands on the current ten-minute boundary.
const AT = 1767225600;
const POINT_SECONDS = 600;
const HISTORY_POINTS = 144;
const HOUR = 3600;

// mulberry32: small, fast and the same on every Node version.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = prng(0x0b1e5eed);
const between = (lo, hi) => lo + (hi - lo) * random();
const round = (x, places) => Math.round(x * 10 ** places) / 10 ** places;

// The app checks, in the order the server asks them.
const APPS = [
  ['YouTube', 'www.youtube.com'],
  ['YouTube app', 'youtubei.googleapis.com'],
  ['YouTube history', 's.youtube.com'],
  ['YouTube images', 'i.ytimg.com'],
  ['X', 'x.com'],
  ['X API', 'api.x.com'],
  ['X links', 't.co'],
  ['X images', 'pbs.twimg.com'],
  ['X video', 'video.twimg.com'],
  ['Instagram', 'www.instagram.com'],
  ['Instagram app', 'i.instagram.com'],
  ['Instagram media', 'scontent.cdninstagram.com'],
  ['Google Shopping ads', 'www.googleadservices.com'],
];

// Devices of the made-up home network; the same ones appear in the demo
// traffic view.
const DEVICES = [
  ['living-room-tv.home.arpa', '192.0.2.10'],
  ['work-laptop.home.arpa', '192.0.2.21'],
  ['phone-a.home.arpa', '192.0.2.34'],
  ['game-console.home.arpa', '192.0.2.42'],
  ['tablet.home.arpa', '192.0.2.57'],
  ['phone-b.home.arpa', '192.0.2.63'],
  ['backup-nas.home.arpa', '192.0.2.80'],
  ['door-camera.home.arpa', '192.0.2.95'],
  ['kitchen-speaker.home.arpa', '192.0.2.110'],
  ['thermostat.home.arpa', '192.0.2.120'],
];

const PERMITTED_DOMAINS = [
  'connectivity-check.ubuntu.com',
  'www.google.com',
  'gateway.icloud.com',
  'time.apple.com',
  'i.ytimg.com',
  'graph.facebook.com',
  'api.spotify.com',
  'clients4.google.com',
  'netflix.com',
  'push.services.mozilla.com',
];

const BLOCKED_DOMAINS = [
  'googleads.g.doubleclick.net',
  'www.googleadservices.com',
  'app-measurement.com',
  'browser.events.data.msn.com',
  'ssl.google-analytics.com',
  'logs.roku.com',
  'device-metrics-us.amazon.com',
  'ads.samsung.com',
];

const LISTS = {
  stevenBlack: 'https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts',
  hageziPro: 'https://cdn.jsdelivr.net/gh/hagezi/dns-blocklists@latest/adblock/pro.txt',
  hageziTif: 'https://cdn.jsdelivr.net/gh/hagezi/dns-blocklists@latest/adblock/tif.medium.txt',
  oisd: 'https://big.oisd.nl',
  adguard: 'https://v.firebog.net/hosts/AdguardDNS.txt',
};

const UPSTREAMS = {
  quad9: ['9.9.9.9', 'dns9.quad9.net', 53],
  cloudflare: ['1.1.1.1', 'one.one.one.one', 53],
  google: ['8.8.8.8', 'dns.google', 53],
  unbound: ['127.0.0.1', 'localhost', 5335],
};

const VERSION = { core: 'v6.1.4', web: 'v6.2.1', ftl: 'v6.3.2' };

// The four Pi-holes and what makes each one different.
const HOSTS = [
  {
    id: 'den',
    label: 'Den mini PC',
    ip: 'pihole-den.home.arpa',
    kind: 'Intel N100 mini PC',
    peak: 920, // queries per ten minutes at the busiest hour
    blockedShare: 0.19,
    cachedShare: 0.31,
    clients: [14, 19],
    gravityAgeSeconds: 3 * HOUR + 12 * 60,
    lists: [
      ['stevenBlack', 2, 80102],
      ['hageziPro', 2, 189430],
      ['hageziTif', 2, 611254],
    ],
    domains: {
      'deny/exact': ['ads.samsung.com'],
      'deny/regex': [],
      'allow/exact': ['clients4.google.com'],
      'allow/regex': [],
    },
    upstreams: ['quad9', 'cloudflare'],
    latencyMs: 38,
    pending: 0,
    blockedApps: [],
    ftlInstalled: VERSION.ftl,
  },
  {
    id: 'office',
    label: 'Office mini PC',
    ip: 'pihole-office.home.arpa',
    kind: 'AMD Ryzen 5 mini PC',
    peak: 610,
    blockedShare: 0.24,
    cachedShare: 0.27,
    clients: [9, 12],
    gravityAgeSeconds: 5 * HOUR + 40 * 60,
    lists: [
      ['stevenBlack', 2, 80102],
      ['oisd', 2, 254891],
      ['adguard', 3, 47516],
      ['hageziPro', 2, 189430],
    ],
    domains: {
      'deny/exact': ['logs.roku.com', 'device-metrics-us.amazon.com'],
      'deny/regex': ['(\\.|^)doubleclick\\.net$'],
      'allow/exact': [],
      'allow/regex': [],
    },
    upstreams: ['unbound', 'quad9'],
    latencyMs: 54,
    pending: 3,
    blockedApps: [],
    ftlInstalled: VERSION.ftl,
  },
  {
    id: 'hall',
    label: 'Hallway Pi',
    ip: 'pi-hall.home.arpa',
    kind: 'Raspberry Pi 5',
    peak: 380,
    blockedShare: 0.16,
    cachedShare: 0.35,
    clients: [7, 11],
    gravityAgeSeconds: 7 * HOUR + 5 * 60,
    lists: [
      ['stevenBlack', 2, 80102],
      ['hageziPro', 2, 189430],
    ],
    domains: {
      'deny/exact': [],
      'deny/regex': [],
      'allow/exact': [],
      'allow/regex': [],
    },
    upstreams: ['cloudflare', 'google'],
    latencyMs: 112,
    pending: 17,
    blockedApps: ['s.youtube.com'],
    ftlInstalled: 'v6.3.1',
  },
  {
    id: 'garage',
    label: 'Garage Pi',
    ip: 'pi-garage.home.arpa',
    kind: 'Raspberry Pi Zero 2 W',
    peak: 130,
    blockedShare: 0.12,
    cachedShare: 0.22,
    clients: [3, 5],
    gravityAgeSeconds: 9 * HOUR + 30 * 60,
    lists: [
      ['stevenBlack', 2, 80102],
      ['oisd', 2, 254891],
    ],
    domains: {
      'deny/exact': [],
      'deny/regex': [],
      'allow/exact': ['s.youtube.com'],
      'allow/regex': [],
    },
    upstreams: ['quad9', 'google'],
    latencyMs: 241,
    pending: 42,
    blockedApps: [],
    ftlInstalled: VERSION.ftl,
  },
];

// Share of the peak rate at a time of day: quiet at night, busy in the evening.
function dayCurve(timestamp) {
  const hour = (timestamp % 86400) / HOUR;
  const near = (centre, width) => {
    const d = Math.abs(hour - centre);
    return Math.exp(-((Math.min(d, 24 - d) / width) ** 2));
  };
  return 0.12 + 0.88 * Math.max(near(20, 3.5), 0.55 * near(8, 2));
}

function history(host) {
  const points = [];
  for (let i = 0; i < HISTORY_POINTS; i++) {
    const timestamp = AT - (HISTORY_POINTS - 1 - i) * POINT_SECONDS;
    const burst = random() < 0.04 ? between(1.8, 2.6) : 1;
    const total = Math.round(host.peak * dayCurve(timestamp) * between(0.85, 1.15) * burst);
    const blocked = Math.round(total * host.blockedShare * between(0.8, 1.2));
    const cached = Math.round((total - blocked) * host.cachedShare * between(0.85, 1.15));
    points.push({ timestamp, total, blocked, cached, forwarded: total - blocked - cached });
  }
  return points;
}

// `count` distinct picks from `pool`, with counts that fall from `top`.
function topRows(pool, count, top) {
  const left = [...pool];
  const rows = [];
  let n = top;
  for (let i = 0; i < count; i++) {
    const [item] = left.splice(Math.floor(random() * left.length), 1);
    rows.push({ item, count: Math.round(n) });
    n *= between(0.55, 0.85);
  }
  return rows;
}

function sum(points, key) {
  return points.reduce((s, p) => s + p[key], 0);
}

function config(host) {
  return {
    id: host.id,
    label: host.label,
    ip: host.ip,
    kind: host.kind,
    ssh: host.ip,
    auth: { none: true },
    os_upgrade: true,
  };
}

function version(host) {
  return {
    core: VERSION.core,
    core_remote: VERSION.core,
    web: VERSION.web,
    web_remote: VERSION.web,
    ftl: host.ftlInstalled,
    ftl_remote: VERSION.ftl,
  };
}

function stateEntry(host) {
  const points = history(host);
  const total = sum(points, 'total');
  const blocked = sum(points, 'blocked');
  const listed = host.lists.reduce((s, [, , number]) => s + number, 0);
  const [active, all] = host.clients;
  return {
    id: host.id,
    label: host.label,
    ip: host.ip,
    kind: host.kind,
    ssh: host.ip,
    os_upgrade: true,
    ok: true,
    summary: {
      queries: {
        total,
        blocked,
        cached: sum(points, 'cached'),
        forwarded: sum(points, 'forwarded'),
      },
      clients: { active, total: all },
      gravity: {
        domains_being_blocked: Math.round(listed * between(0.7, 0.8)),
        last_update: AT - host.gravityAgeSeconds,
      },
    },
    blocking: 'enabled',
    history: points,
    top_domains: topRows(PERMITTED_DOMAINS, 6, total * between(0.06, 0.1)).map(({ item, count }) => ({
      domain: item,
      count,
    })),
    top_blocked: topRows(BLOCKED_DOMAINS, 5, blocked * between(0.15, 0.25)).map(({ item, count }) => ({
      domain: item,
      count,
    })),
    top_clients: topRows(DEVICES, 5, total * between(0.2, 0.3)).map(
      ({ item: [name, ip], count }) => ({ name, ip, count }),
    ),
    upstreams: host.upstreams.map((key, i) => {
      const [ip, name, port] = UPSTREAMS[key];
      return {
        ip,
        name,
        port,
        count: Math.round(sum(points, 'forwarded') * (i === 0 ? 0.68 : 0.32)),
        statistics: { response: round(between(0.006, 0.035), 4) },
      };
    }),
    version: version(host),
    latency_ms: host.latencyMs,
    polled_at: AT,
  };
}

function adminEntry(host) {
  const blockedApps = new Set([...host.blockedApps, APPS[APPS.length - 1][1]]);
  return {
    apps: APPS.map(([label, domain]) => {
      const blocked = blockedApps.has(domain);
      return { label, domain, answer: blocked ? '0.0.0.0' : '(normal answer)', blocked };
    }),
    lists: host.lists.map(([key, status, number]) => ({
      address: LISTS[key],
      type: 'block',
      enabled: true,
      status,
      number,
      date_updated: AT - 2 * HOUR,
      invalid_domains: Math.floor(random() * 40),
    })),
    domains: host.domains,
    apt: { pending: host.pending, lists_at: AT - 5 * HOUR },
    version: version(host),
    at: AT,
  };
}

function fixture() {
  const found = (host, added) => ({
    address: host,
    name: host,
    needs_password: !added,
    totp: false,
    added,
  });
  return {
    at: AT,
    configs: HOSTS.map(config),
    state: Object.fromEntries(HOSTS.map((h) => [h.id, stateEntry(h)])),
    admin: Object.fromEntries(HOSTS.map((h) => [h.id, adminEntry(h)])),
    scan: {
      network: 'the demo home network',
      checked: 254,
      seconds: 2.4,
      found: [found('pihole-attic.home.arpa', false), found(HOSTS[0].ip, true), found(HOSTS[1].ip, true)],
    },
  };
}

// JSON with every object's keys in ascending order, compact.
function sortedJSON(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJSON).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJSON(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

const text = `${sortedJSON(fixture())}\n`;
if (process.argv.includes('--check')) {
  let committed = '';
  try {
    committed = readFileSync(OUTPUT, 'utf8');
  } catch (err) {
    console.error(`cannot read ${OUTPUT}: ${err.message}`);
    process.exit(1);
  }
  if (committed !== text) {
    console.error(`${OUTPUT} is out of date; run node tools/gen_demo_fixture.mjs`);
    process.exit(1);
  }
} else {
  writeFileSync(OUTPUT, text);
}
