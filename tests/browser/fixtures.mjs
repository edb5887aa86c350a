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
