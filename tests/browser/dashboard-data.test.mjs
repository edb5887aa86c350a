// The page's pure helpers as tables of input and output evaluated in the
// page, and hostile documents: markup in every text field of the state,
// admin and traffic documents shows as literal text and creates no element.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage, withServerAndBrowser } from './browser.mjs';
import { T0, adminOf, blockList, downHost, drawn, makeHost, makeState, noTraffic } from './fixtures.mjs';

let page;
let close;

// The page's clock stands at this instant (Unix seconds), so that a time
// given as so long before it reads exactly that long ago.
const NOW = T0 + 86400;

const env = withServerAndBrowser({}, {
  async setUp({ browser, server }) {
    ({ page, close } = await openPage(browser, server, '/', {
      beforeGoto: (p) => p.clock.setFixedTime(NOW * 1000),
      routes: { state: makeState([makeHost('a')]), admin: adminOf({ a: {} }), traffic: noTraffic },
    }));
    await drawn(page);
  },
  beforeClose: () => close?.(),
});

// Evaluates `name(...args)` in the page for every [args, expected] row.
async function table(name, rows) {
  const got = await page.evaluate(([fn, list]) => list.map(([args]) => globalThis.eval(fn)(...args)), [name, rows]);
  assert.deepEqual(got.map((g, i) => [rows[i][0], g]), rows.map((r) => [r[0], r[1]]), name);
}

test('number and time helpers', async () => {
  await table('short', [[[999], '999'], [[1234], '1.2k'], [[12345], '12k'], [[1500000], '1.5M'], [[2000000], '2M'],
    [[2345678], '2.35M'], [[1000], '1.0k'], [[0], '0'], [[12.6], '13'], [[null], '—'], [[undefined], '—']]);
  await table('pct', [[[0, 0], '—'], [[5, undefined], '—'], [[1, 3], '33.3%'], [[50, 200], '25.0%'], [[0, 7], '0.0%']]);
  await table('fmt', [[[null], '—'], [[undefined], '—'], [[1234.6], '1,235'], [[0], '0']]);
  const ages = await page.evaluate((now) => [0, 89, 90, 5399, 5400, 172799, 172800].map((s) => (s === 0 ? ago(0) : ago(now - s))), NOW);
  assert.deepEqual(ages, ['—', '89 s ago', '2 min ago', '90 min ago', '2 h ago', '48 h ago', '2 days ago']);
  await table('coordText', [[[0], '0'], [[12.34], '12.3'], [[12.35], '12.4'], [[7.96], '8'], [[300], '300'],
    [[-0.04], '0'], [[-2.5], '-2.5'], [[0.05], '0.1']]);
  await table('hhmm', [[[T0], '12:00 PM']]);
  await table('hrs', [[[T0], '12 PM']]);
  await table('dateTime', [[[T0], 'Dec 15, 12:00 PM'], [['2026-12-01T08:05:00Z'], 'Dec 1, 08:05 AM'], [[''], '—'],
    [[null], '—'], [['not a date'], '—']]);
});

test('blocklist helpers', async () => {
  await table('norm', [[['HTTPS://Example.com/List/'], 'example.com/list'], [['http://a.b//'], 'a.b'], [['a.b/x'], 'a.b/x']]);
  await table('nice', [
    [['https://github.com/hagezi/dns-blocklists'], 'HaGeZi DNS blocklists (repo page)'],
    [['https://github.com/hagezi/dns-blocklists/'], 'HaGeZi DNS blocklists (repo page)'],
    [['https://cdn.jsdelivr.net/gh/hagezi/dns-blocklists@latest/adblock/pro.txt'], 'HaGeZi Multi PRO'],
    [['https://cdn.jsdelivr.net/gh/hagezi/dns-blocklists@latest/adblock/pro.plus.txt'], 'HaGeZi Multi PRO++'],
    [['https://cdn.jsdelivr.net/gh/hagezi/dns-blocklists@latest/adblock/tif.medium.txt'], 'HaGeZi Threat Intelligence Feeds'],
    [['https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts'], 'StevenBlack Unified hosts'],
    [['https://big.oisd.nl'], 'OISD'],
    [['https://v.firebog.net/hosts/AdguardDNS.txt'], 'AdGuard DNS filter'],
    [['https://lists.example.org/a/b.txt'], 'lists.example.org/a'],
    [['https://example.org/'], 'example.org'],
  ]);
  await table('listFlags', [
    [[{ address: 'x.org/a', status: 4 }, false], [['danger', 'Download failed; list empty']]],
    [[{ address: 'x.org/a', status: 3, enabled: false }, true],
      [['danger', 'Download failed; old list'], ['warning', 'Duplicate'], ['info', 'Disabled']]],
    [[{ address: 'https://github.com/a/b/', status: 2 }, false], [['danger', 'Web page, not a list']]],
    [[{ address: 'https://github.com/a/b/raw/list.txt', status: 2, enabled: true }, false], []],
  ]);
});

test('update command targets', async () => {
  await table('sshTarget', [[['192.168.1.10:8080'], '192.168.1.10'], [['192.168.1.10'], '192.168.1.10'],
    [['[fd00::5]:8080'], 'fd00::5'], [['[fd00::5]'], 'fd00::5'], [['pi.lan:80'], 'pi.lan'], [[undefined], '']]);
});

test('merged top lists and timeline rows', async () => {
  const alpha = makeHost('a', { label: 'Alpha', top_blocked: [{ domain: 'x', count: 2 }, { domain: 'y', count: 5 }],
    history: [{ timestamp: 1800, total: 3, blocked: 1 }, { timestamp: 2400, total: 4, blocked: 2 }] });
  const beta = makeHost('b', { label: 'Beta', top_blocked: [{ domain: 'x', count: 4 }, { domain: 'z', count: 6 }],
    history: [{ timestamp: 3600, total: 10, blocked: 0 }] });
  const down = downHost('c', { label: 'Gamma', top_blocked: [{ domain: 'q', count: 99 }] });
  await table('merged', [
    [[[alpha, beta, down], 'top_blocked'], [
      { label: 'x', count: 6, hosts: ['Alpha', 'Beta'] }, { label: 'z', count: 6, hosts: ['Beta'] },
      { label: 'y', count: 5, hosts: ['Alpha'] }]],
    [[[down], 'top_blocked'], []],
    [[[makeHost('a', { label: 'A', top_clients: [{ name: 'tv', ip: '', count: 1 }, { name: '', ip: '10.0.0.2', count: 2 }] }),
      makeHost('b', { label: 'B', top_clients: [{ name: 'tv', ip: '', count: 3 }] })], 'top_clients'], [
      { label: 'tv', count: 4, hosts: ['A', 'B'] }, { label: '10.0.0.2', count: 2, hosts: ['A'] }]],
  ]);
  const z = { total: 0, blocked: 0 };
  await table('buckets', [
    [[[alpha, beta]], [
      { start: 1800, cells: [{ total: 7, blocked: 3 }, z] },
      { start: 3600, cells: [z, { total: 10, blocked: 0 }] }]],
    [[[makeHost('a', { history: [] })]], []],
    [[[makeHost('a', { history: Array.from({ length: 60 }, (_, i) => ({ timestamp: i * 1800, total: 1, blocked: 0 })) })]],
      Array.from({ length: 48 }, (_, i) => ({ start: (i + 12) * 1800, cells: [{ total: 1, blocked: 0 }] }))],
  ]);
});

const P = '<img src=x onerror="window.pwned=1">"\'</script><b>&amp;';

test('markup in every text field shows as text and creates no element', async () => {
  const hostile = makeHost('a', {
    label: P, ip: P, kind: P, blocking: P, ssh: P,
    top_blocked: [{ domain: P, count: 3 }], top_domains: [{ domain: P, count: 2 }],
    top_clients: [{ name: P, ip: P, count: 4 }],
    upstreams: [{ name: P, ip: P, port: 53, count: 1, statistics: { response: 0.01 } }],
    version: { core: P, core_remote: P + '2', web: P, web_remote: P, ftl: P, ftl_remote: P },
  });
  const state = makeState([hostile, downHost('b', { label: P, error: P, ip: P, kind: P })]);
  const admin = adminOf({
    a: {
      apps: [{ label: P, domain: 'x.com', answer: P, blocked: true }, { label: P, domain: P, answer: P, blocked: false }],
      lists: [blockList(P, { status: 3 }), blockList('https://github.com/' + P + '/x')],
      domains: { 'deny/exact': [P], 'deny/regex': [P], 'allow/exact': [P], 'allow/regex': [P] },
      apt: { pending: 1, lists_at: T0 },
      version: { core: P, core_remote: P, web: P, web_remote: P, ftl: P, ftl_remote: P },
    },
    b: {},
  });
  const traffic = { status: 'ok', message: P, source: P, scope: P, observed_at: P, period_start: P, period_end: P,
    totals: { rx_bytes: 10, tx_bytes: 5 }, devices: [{ label: P, address: P, rx_bytes: 10, tx_bytes: 5 }] };
  const p = await openPage(env.browser, env.server, '/', { routes: { state, admin, traffic }, allDrawn: true });
  const fetched = [];
  p.page.on('request', (r) => fetched.push(new URL(r.url()).pathname));
  await drawn(p.page);
  await p.page.click('#tblBtn');
  const scripts = await p.page.locator('script').count();
  assert.equal(await p.page.locator('img').count(), 0);
  assert.equal(await p.page.locator('#hostGrid b, #tiles b, #chartLegend b:not(.num), #topBlocked b').count(), 0);
  assert.equal(scripts, 4);
  assert.equal(await p.page.evaluate(() => window.pwned), undefined);
  assert.equal(await p.page.locator('#host-a h3').innerText(), P);
  assert.equal(await p.page.locator('#host-b .card-error').innerText(), P);
  assert.equal(await p.page.locator('#topBlocked li .t').first().innerText(), P);
  assert.ok((await p.page.locator('#banners').innerText()).includes(P));
  assert.ok((await p.page.locator('#denyBox').innerText()).includes('deny regex ' + P));
  assert.ok((await p.page.locator('#updGrid').innerText()).includes(`ssh ${P} 'sudo pihole -up'`));
  assert.ok((await p.page.locator('#listTable').innerText()).includes(P));
  assert.ok((await p.page.locator('#sideHosts').innerText()).includes(P));
  assert.ok((await p.page.locator('#trafficBody').innerText()).includes(P));
  assert.ok(!fetched.includes('/x'), 'no image was loaded');
  await p.close();
});
