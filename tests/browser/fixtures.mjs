// Builders of the documents the dashboard polls (state, admin, traffic), for
// routed browser tests: one small, readable document per edge case. Times are
// Unix seconds; `T0` is a fixed half-hour boundary so that windows are stable.
import fs from 'node:fs';

import { version } from '../e2e/harness.mjs';

export const T0 = 1797336000;

// 10-minute history points ending at `end`: total = base + i % 7, blocked = total / 5.
export function history(count = 144, { end = T0, base = 100 } = {}) {
  return Array.from({ length: count }, (_, i) => {
    const total = base + (i % 7);
    return { timestamp: end - (count - 1 - i) * 600, total, blocked: Math.floor(total / 5), cached: 10, forwarded: 20 };
  });
}

// One host entry of the state document; `over` replaces any key.
export function makeHost(id, over = {}) {
  return {
    id,
    label: `Pi ${id}`,
    ip: `192.0.2.${10 + id.length}`,
    kind: 'Raspberry Pi 4',
    ssh: null,
    os_upgrade: null,
    ok: true,
    error: '',
    blocking: 'enabled',
    latency_ms: 40,
    polled_at: T0,
    summary: {
      queries: { total: 1000, blocked: 200, cached: 300, forwarded: 500 },
      clients: { active: 4, total: 6 },
      gravity: { domains_being_blocked: 100000, last_update: T0 - 3600 },
    },
    history: history(),
    top_blocked: [{ domain: 'ads.example', count: 50 }, { domain: 'track.example', count: 20 }],
    top_domains: [{ domain: 'www.example', count: 90 }],
    top_clients: [{ name: 'laptop.lan', ip: '192.0.2.50', count: 300 }],
    upstreams: [{ name: 'dns.example', ip: '192.0.2.1', port: 53, count: 400, statistics: { response: 0.021 } }],
    version: { core: 'v6.1', core_remote: 'v6.1', web: 'v6.2', web_remote: 'v6.2', ftl: 'v6.3', ftl_remote: 'v6.3' },
    ...over,
  };
}

// A host that does not answer.
export function downHost(id, over = {}) {
  return makeHost(id, { ok: false, error: 'connection refused', summary: undefined, top_blocked: [], top_domains: [],
    top_clients: [], upstreams: [], version: null, ...over });
}

export function makeState(hosts, over = {}) {
  return { updated_at: T0, poll_s: 17, demo: false, configured: hosts.length, hosts, can_quit: false,
    native_version: version, ...over };
}

// A document of fixtures/ by file name; a state document gets the server's
// native_version, as the server adds it to every state answer.
export function fixture(name) {
  const doc = JSON.parse(fs.readFileSync(new URL(`./fixtures/${name}`, import.meta.url), 'utf8'));
  return 'poll_s' in doc ? { ...doc, native_version: version } : doc;
}

// The 13 app checks, none blocked unless named in `blocked` (domain → true or null).
export const APPS = [
  ['YouTube', 'www.youtube.com'], ['YouTube app', 'youtubei.googleapis.com'], ['YouTube history', 's.youtube.com'],
  ['YouTube images', 'i.ytimg.com'], ['X', 'x.com'], ['X API', 'api.x.com'], ['X links', 't.co'],
  ['X images', 'pbs.twimg.com'], ['X video', 'video.twimg.com'], ['Instagram', 'www.instagram.com'],
  ['Instagram app', 'i.instagram.com'], ['Instagram media', 'scontent.cdninstagram.com'],
  ['Google Shopping ads', 'www.googleadservices.com'],
];

export function apps(blocked = {}) {
  return APPS.map(([label, domain]) => ({
    label,
    domain,
    answer: blocked[domain] === true ? '0.0.0.0' : blocked[domain] === null ? null : '(normal answer)',
    blocked: domain in blocked ? blocked[domain] : false,
  }));
}

export function blockList(address, over = {}) {
  return { address, type: 'block', enabled: true, number: 1000, status: 2, ...over };
}

// One host's admin data; `over` replaces any key.
export function makeAdmin(over = {}) {
  return {
    apps: apps(),
    lists: [blockList('https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts')],
    domains: { 'deny/exact': [], 'deny/regex': [], 'allow/exact': [], 'allow/regex': [] },
    apt: { pending: 0, lists_at: T0 - 600 },
    version: { core: 'v6.1', core_remote: 'v6.1', web: 'v6.2', web_remote: 'v6.2', ftl: 'v6.3', ftl_remote: 'v6.3' },
    at: T0,
    ...over,
  };
}

export function adminOf(entries) {
  return { hosts: Object.fromEntries(Object.entries(entries).map(([id, over]) => [id, makeAdmin(over)])) };
}

export const noTraffic = { status: 'unavailable', message: 'No traffic source is connected.' };

// Waits until the page has stored its first state document and drawn it.
export function drawn(page) {
  return page.waitForFunction(() => typeof STATE !== 'undefined' && STATE !== null);
}

// An init script that records the delay of every scheduled poll in window.pollDelays.
export function recordPollDelays(page) {
  return page.addInitScript(() => {
    window.pollDelays = [];
    const schedule = window.setTimeout;
    window.setTimeout = function (fn, ms, ...rest) {
      if (typeof fn === 'function' && fn.name === 'poll') window.pollDelays.push(ms);
      return schedule.call(this, fn, ms, ...rest);
    };
  });
}

// Texts and figures as long as documents can hold them, for layout tests: an
// 83-character label (a hosts file keeps labels uncut), the label the server
// gives a Pi-hole added by IPv6 address and port, domains of 253 bytes, long
// list addresses, rules, names and versions, and figures of 309 digits.
export const IPV6_LABEL = '[fd00:1234:5678:9abc:def0:1234:5678:9abc]:8080';
export const LONG_LABEL = 'The Pi-hole in the cupboard under the stairs, next to the old router and the printer';
const longDomain = (start) => `${start}.${'a'.repeat(60)}.${'b'.repeat(60)}.${'c'.repeat(60)}.${'d'.repeat(40)}.example`.slice(0, 253);
const longList = `https://lists.example.org/${'very-long-path-part-'.repeat(8)}hosts.txt`;

export function longDocuments() {
  const hosts = [
    makeHost('long', {
      label: LONG_LABEL, kind: 'Raspberry Pi 4 Model B Rev 1.5 in a passively cooled aluminium case',
      summary: {
        queries: { total: 1e308, blocked: 1e308, cached: 1e308, forwarded: 1e308 },
        clients: { active: 1e308, total: 1e308 },
        gravity: { domains_being_blocked: 1e308, last_update: T0 - 3600 },
      },
      top_blocked: [{ domain: longDomain('ads'), count: 1e308 }],
      top_domains: [{ domain: longDomain('www'), count: 1e308 }],
      top_clients: [{ name: longDomain('laptop'), ip: 'fd00:1234:5678:9abc:def0:1234:5678:9abc', count: 1e308 }],
      upstreams: [{ name: longDomain('dns'), ip: 'fd00::53', port: 53, count: 1e308, statistics: { response: 1e308 } }],
      version: { core: 'v6.1.0-development-branch-build-20261013-abcdef0123456789', core_remote: 'v6.2',
        web: 'v6.2', web_remote: 'v6.2', ftl: 'v6.3', ftl_remote: 'v6.3.0-development-branch-build-20261013-abcdef' },
    }),
    makeHost('v6', { label: IPV6_LABEL, ip: IPV6_LABEL }),
    downHost('gone', { label: `${LONG_LABEL} (gone)`, error: `Cannot read this Pi-hole at ${longDomain('pi')}.` }),
  ];
  const rules = { 'deny/exact': [longDomain('deny')], 'deny/regex': [`(^|\\.)${'x'.repeat(200)}\\.example$`],
    'allow/exact': [longDomain('allow')], 'allow/regex': [] };
  const admin = adminOf({
    long: { lists: [blockList(longList), blockList(`https://${longDomain('raw')}/list.txt`, { status: 3 })], domains: rules,
      apt: { pending: 1e308, lists_at: T0 - 600 } },
    v6: { domains: rules },
    gone: {},
  });
  const traffic = {
    status: 'ok', source: `router ${longDomain('gateway')}`, scope: 'the whole home network including the garden shed and the garage',
    observed_at: T0, period_start: T0 - 86400, period_end: T0,
    totals: { rx_bytes: 2 ** 53 - 1, tx_bytes: 2 ** 53 - 1 },
    devices: [{ label: LONG_LABEL, address: 'fd00:1234:5678:9abc:def0:1234:5678:9abc', rx_bytes: 2 ** 53 - 6, tx_bytes: 2 ** 53 - 2 },
      { label: longDomain('tv'), address: 'aa:bb:cc:dd:ee:ff', rx_bytes: 5, tx_bytes: 1 }],
  };
  return { state: makeState(hosts), admin, traffic };
}

// One Pi-hole that sent odd answers beside a healthy one, as the server would
// pass them on (lists "whatever their elements", values of any type), with
// odd admin data and traffic the server itself would never send.
export function oddDocuments() {
  const notObjects = [null, 7, 'text', [1, 2], true];
  const odd = makeHost('odd', {
    label: 'Odd Pi', blocking: { state: 'enabled' },
    summary: { queries: { total: 'many', blocked: {}, cached: [3], forwarded: 1e308 }, clients: 'none', gravity: null },
    history: [...notObjects, { timestamp: 1e308, total: 5, blocked: 1 }, { timestamp: 'NaN', total: 5, blocked: 1 },
      ...history(12).map((p, i) => ({ ...p, total: ['x', {}, null, 1e308][i % 4] }))],
    top_blocked: [...notObjects, { domain: 'kept.example', count: 'many' }],
    top_domains: notObjects, top_clients: [...notObjects, { name: {}, ip: 7, count: 1e308 }],
    upstreams: [...notObjects, { name: 'odd.dns', port: '53', count: 5, statistics: { response: 'fast' } }],
    latency_ms: 'slow', polled_at: 'NaN', version: 'v6',
  });
  const admin = adminOf({ good: {} });
  admin.hosts.odd = {
    apps: [...notObjects, { label: 'X', domain: 'x.com', answer: {}, blocked: 'yes' }],
    lists: [...notObjects, { address: null, type: 'block', number: {}, status: [] }],
    domains: { 'deny/exact': [null, 5, 'kept.example'], 'allow/regex': 'text' },
    apt: { pending: 'many', lists_at: 1e308 },
    version: { core: 5, core_remote: null, web: 6.1, web_remote: 'v6', ftl: true, ftl_remote: false },
  };
  const traffic = { status: 'ok', source: 'router', scope: 'home', observed_at: 1e308, period_start: 'NaN', period_end: {},
    totals: { rx_bytes: 'x', tx_bytes: 5e9 }, devices: [...notObjects, { label: 'TV', rx_bytes: {}, tx_bytes: 5e9 }] };
  return { state: makeState([makeHost('good', { label: 'Good Pi' }), odd]), admin, traffic };
}
