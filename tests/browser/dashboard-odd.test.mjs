// Whatever one Pi-hole sends, the page keeps drawing: the real server polls a
// healthy fake Pi-hole and one that sends an odd answer, and every view is
// drawn, the healthy Pi-hole's card stays complete and no figure reads NaN,
// Infinity or an object. Documents the server itself would never send (odd
// admin and traffic documents, odd host entries) are routed in the page; a
// view that still fails draws its own error line and leaves the others.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { HANG_GUARD_MS, openPage, overflowPastWindow, withServerAndBrowser } from './browser.mjs';
import { eventually, sandbox, startFakePihole, startServer } from '../e2e/harness.mjs';
import { adminOf, drawn, makeHost, makeState, noTraffic } from './fixtures.mjs';

let healthy; // a fake Pi-hole with its canned answers, on 127.0.0.2

const env = withServerAndBrowser({}, {
  async setUp() {
    healthy = await startFakePihole({ address: '127.0.0.2' });
  },
});

// History points ending now (the odd fake's answers are fixed, not moved to the clock).
const now = Math.floor(Date.now() / 600000) * 600;
const points = (n) => Array.from({ length: n }, (_, i) => ({ timestamp: now - (n - 1 - i) * 600, total: 40, blocked: 4 }));
const notObjects = [null, 7, 'text', [1, 2], true];

// Answers by path that the odd Pi-hole sends in place of the canned ones.
const ODD = [
  ['list elements that are not objects', {
    '/api/history': { history: [...notObjects, ...points(12)] },
    '/api/stats/top_domains': { domains: [...notObjects, { domain: 'kept.example', count: 5 }] },
    '/api/stats/top_clients': { clients: [...notObjects, { name: 'kept.lan', ip: '192.0.2.9', count: 5 }] },
    '/api/stats/upstreams': { upstreams: [...notObjects, { name: 'kept.dns', ip: '192.0.2.1', port: 53, count: 5 }] },
    '/api/lists': { lists: [...notObjects, { address: 'https://lists.example.org/kept.txt', type: 'block', status: 2 }] },
    '/api/domains/deny/exact': { domains: [...notObjects, { domain: 'kept.example' }] },
  }],
  ['times that are not times', {
    '/api/history': { history: [{ timestamp: 1e308, total: 5, blocked: 1 }, { timestamp: 'NaN', total: 5, blocked: 1 },
      { timestamp: -1e308, total: 5, blocked: 1 }, { timestamp: {}, total: 5, blocked: 1 }, { total: 5 }, ...points(6)] },
    '/api/stats/summary': { queries: { total: 10, blocked: 1, cached: 1, forwarded: 8 }, gravity: { last_update: 1e308 } },
  }],
  ['numbers that are not finite numbers', {
    '/api/stats/summary': {
      queries: { total: 'many', blocked: {}, cached: [3], forwarded: null },
      clients: { active: 'some', total: {} }, gravity: { domains_being_blocked: 'lots', last_update: 'yesterday' },
    },
    '/api/history': { history: points(12).map((p, i) => ({ ...p, total: ['x', {}, [], null][i % 4], blocked: 'y' })) },
    '/api/stats/top_domains': { domains: [{ domain: 'text.example', count: 'many' }, { domain: 'object.example', count: {} }] },
    '/api/stats/upstreams': { upstreams: [{ name: 'odd.dns', port: 53, count: 'x', statistics: { response: 'fast' } }] },
    '/api/lists': { lists: [{ address: 'https://lists.example.org/odd.txt', type: 'block', number: 'many', status: 'bad' }] },
  }],
  ['numbers too large to add up', {
    '/api/stats/summary': {
      queries: { total: 1e308, blocked: 1e308, cached: 1e308, forwarded: 1e308 },
      clients: { active: 1e308, total: 1e308 }, gravity: { domains_being_blocked: 1e308, last_update: 1e308 },
    },
    '/api/history': { history: points(12).map((p) => ({ ...p, total: 1e308, blocked: 1e308 })) },
    '/api/stats/top_domains': { domains: [{ domain: 'huge.example', count: 1e308 }] },
  }],
  ['summary members of the wrong kind', {
    '/api/stats/summary': { queries: 'none', clients: [1, 2], gravity: null },
    '/api/dns/blocking': { blocking: ['enabled'] },
  }],
  ['blocking as an object', { '/api/dns/blocking': { blocking: { state: 'enabled' } } }],
];

// A server that polls the healthy fake and `odd` (each once, at start),
// returned once it has published that poll: the state lists both Pi-holes
// and the healthy one's admin data is read. A poll reads each Pi-hole's
// admin data before it publishes the state, so a page that opened earlier
// could read the admin document before the last admin read and the state
// after it, and with an hour between polls would not read them again.
async function serverFor(odd) {
  const box = sandbox();
  fs.mkdirSync(box.configDir, { recursive: true });
  fs.writeFileSync(path.join(box.configDir, 'hosts.json'), JSON.stringify({ hosts: [
    { id: 'good', label: 'Good Pi', ip: healthy.address, auth: { none: true } },
    { id: 'odd', label: 'Odd Pi', ip: odd.address, auth: { none: true } },
  ] }));
  const server = await startServer({ box, extraArgs: ['--poll', '1h'], readyMs: HANG_GUARD_MS });
  const polled = await eventually(async () => {
    const [state, admin] = await Promise.all(['/api/state', '/api/admin'].map(async (target) => (await server.request({ target })).json()));
    return state.hosts.length === 2 && admin.hosts.good.at > 0;
  }, HANG_GUARD_MS);
  assert.ok(polled, 'the server published its poll of both Pi-holes');
  return server;
}

// What the page shows wherever it is wrong to show it.
const BROKEN = /NaN|Infinity|undefined|\[object |Invalid/;

// Checks that every view is drawn and no view failed (on a page opened with
// every section drawn, so that the text of views off screen counts too).
async function assertAllDrawn(page, hosts) {
  const seen = await page.evaluate(() => ({
    errors: [...document.querySelectorAll('.view-error')].map((e) => e.textContent),
    text: document.body.innerText,
    live: document.querySelector('#live').textContent,
    tiles: document.querySelectorAll('#tiles .tile').length,
    cards: document.querySelectorAll('#hostGrid .host-card').length,
    orbit: document.querySelectorAll('#orbitCanvas .orbit-mark').length,
    apps: document.querySelectorAll('#appTable tbody tr').length,
    updates: document.querySelectorAll('#updGrid .upd').length,
    top: document.querySelectorAll('#topBlocked li').length,
  }));
  const overflow = await overflowPastWindow(page);
  assert.deepEqual(seen.errors, [], 'no view failed');
  const broken = seen.text.split('\n').filter((line) => BROKEN.test(line));
  assert.deepEqual(broken, [], 'lines that show a value that is not a figure');
  assert.doesNotMatch(seen.live, /offline/);
  assert.equal(seen.tiles, 5);
  assert.equal(seen.cards, hosts);
  assert.equal(seen.orbit, 48);
  assert.equal(seen.apps, 13);
  assert.equal(seen.updates, hosts);
  assert.ok(seen.top > 0);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
}

// The healthy Pi-hole's card as the fake's canned answers draw it.
async function assertHealthyCard(page) {
  const card = page.locator('#host-good');
  const figures = await card.locator('.fig .value').allInnerTexts();
  assert.deepEqual(figures.slice(0, 5), ['48k', '15.2%', '22.8%', '14/21', '148k']);
  // The reply time is the one the server measured, which a busy machine can
  // take past a second: shown in whole milliseconds below one, else in seconds.
  const ms = await page.evaluate(() => STATE.hosts.find((x) => x.id === 'good').latency_ms);
  assert.ok(Number.isFinite(ms) && ms > 0, `latency_ms ${ms}`);
  assert.equal(figures[5], ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`);
  assert.equal(await card.locator('.host-spark path').count(), 2);
  assert.match(await card.locator('.chips').innerText(), /^core v6\.1\s+FTL v6\.1\s+1 lists\s+Lists built \d+ days ago$/);
  const rows = await card.locator('.rows ol').evaluateAll((lists) => lists.map((l) => l.children.length));
  assert.deepEqual(rows, [3, 3, 1]);
  assert.equal(await card.locator('.pill').innerText(), 'Blocking');
}

test('one Pi-hole\'s odd answer leaves every view drawn and the other Pi-hole\'s card complete', async (t) => {
  for (const [name, answers] of ODD) {
    await t.test(name, async () => {
      const odd = await startFakePihole({ address: '127.0.0.3', config: { answers } });
      const server = await serverFor(odd);
      const p = await openPage(env.browser, server, '/', { allDrawn: true });
      try {
        await drawn(p.page);
        await assertAllDrawn(p.page, 2);
        await assertHealthyCard(p.page);
        assert.equal(await p.page.locator('#host-odd').count(), 1);
      } finally {
        await p.close();
        await server.stop();
        await odd.stop();
      }
    });
  }
});

// Documents that the server never sends, routed in the page beside a healthy host.
const ROUTED = [
  ['host entries that are not objects', {
    state: makeState([null, makeHost('good'), 'text', 5, makeHost('odd', { history: null, top_blocked: 'x' })], { configured: 2 }),
  }],
  ['admin data with odd elements', {
    admin: { hosts: { good: adminOf({ good: {} }).hosts.good, odd: {
      apps: [...notObjects, { label: 'X', domain: 'x.com', answer: {}, blocked: 'yes' }],
      lists: [...notObjects, { address: null, type: 'block', number: {}, status: [] }, { address: 5, type: 'block' }],
      domains: { 'deny/exact': [null, 5, {}], 'allow/regex': 'text' },
      apt: { pending: 'many', lists_at: 1e308 },
      version: { core: 5, core_remote: null, web: 6.1, web_remote: 'v6', ftl: true, ftl_remote: false },
    } } },
  }],
  ['admin data that is not an object', { admin: { hosts: { good: adminOf({ good: {} }).hosts.good, odd: 'text' } } }],
  ['a first admin entry whose apps are odd', { admin: { hosts: { odd: { apps: [null, 5, 'x'] }, good: adminOf({ good: {} }).hosts.good } } }],
  ['traffic with odd devices and totals', {
    traffic: { status: 'ok', source: 'router', scope: 'home', observed_at: 1e308, period_start: 'NaN', period_end: {},
      totals: { rx_bytes: 'x', tx_bytes: 1e308 }, devices: [...notObjects, { label: 'TV', rx_bytes: {}, tx_bytes: 'x' }] },
  }],
];

test('documents the server never sends leave every view drawn', async (t) => {
  for (const [name, routes] of ROUTED) {
    await t.test(name, async () => {
      const state = makeState([makeHost('good'), makeHost('odd')]);
      const p = await openPage(env.browser, env.server, '/', {
        routes: { state, admin: adminOf({ good: {}, odd: {} }), traffic: noTraffic, ...routes }, allDrawn: true,
      });
      await drawn(p.page);
      await assertAllDrawn(p.page, 2);
      await p.close();
    });
  }
});

test('a view that fails draws its own error line and leaves every other view and card drawn', async () => {
  const p = await openPage(env.browser, env.server, '/', {
    routes: { state: makeState([makeHost('good'), makeHost('odd')]), admin: adminOf({ good: {}, odd: {} }), traffic: noTraffic },
    allDrawn: true,
  });
  await drawn(p.page);
  const { page } = p;
  // Faults planted in one view's drawing and in one host's card.
  await page.evaluate(() => {
    const spark = miniSpark;
    globalThis.miniSpark = () => { throw new Error('planted tile fault'); };
    const card = hostCard;
    globalThis.hostCard = (x) => (x.id === 'odd' ? (() => { throw new Error('planted card fault'); })() : card(x));
    render();
    globalThis.restore = () => { globalThis.miniSpark = spark; globalThis.hostCard = card; };
  });
  assert.deepEqual(await page.locator('#tiles .view-error').allInnerTexts(), ['This part could not be drawn: planted tile fault']);
  assert.equal(await page.locator('#tiles .tile').count(), 0);
  assert.deepEqual(await page.locator('#hostGrid > .view-error').allInnerTexts(), ['This part could not be drawn: planted card fault']);
  assert.equal(await page.locator('#hostGrid .host-card').count(), 1);
  assert.equal(await page.locator('#host-good .fig').count(), 6);
  assert.equal(await page.locator('.view-error').count(), 2);
  assert.equal(await page.locator('#orbitCanvas .orbit-mark').count(), 48);
  assert.equal(await page.locator('#topBlocked li').count(), 2);
  assert.equal(await page.locator('#updGrid .upd').count(), 2);
  assert.match(await page.locator('#live').innerText(), /^Live · updated/);
  // The next drawing without the faults replaces the error lines.
  await page.evaluate(() => { restore(); render(); });
  assert.equal(await page.locator('.view-error').count(), 0);
  assert.equal(await page.locator('#hostGrid .host-card').count(), 2);
  await p.close();
});
