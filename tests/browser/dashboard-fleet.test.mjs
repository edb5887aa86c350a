// Fleet views with routed state documents: the header and sidebar, the
// tiles, the timeline chart, the host cards and the merged top lists, one
// fixture per edge case. The server runs outside demo mode with no Pi-holes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fontsLoaded, openPage, withServerAndBrowser } from './browser.mjs';
import { T0, adminOf, downHost, drawn, fixture, makeHost, makeState, noTraffic } from './fixtures.mjs';


const env = withServerAndBrowser();

async function show(state, admin = adminOf({})) {
  // reduced motion: no smooth scrolling that would move the chart under the
  // pointer; every section drawn: the tests read views off screen as drawn text
  const p = await openPage(env.browser, env.server, '/', {
    routes: { state, admin, traffic: noTraffic }, contextOptions: { reducedMotion: 'reduce' }, allDrawn: true,
  });
  await drawn(p.page);
  return p;
}

const texts = (page, sel) => page.locator(sel).allInnerTexts();
const one = (page, sel) => page.locator(sel).first().innerText();
const tableRows = (page) => page.locator('#tbl tbody tr').evaluateAll((rows) =>
  rows.map((r) => [...r.cells].map((c) => c.textContent)));
const tileValue = (page, i) => page.locator('#tiles .tile .tile-value').nth(i).innerText();

test('one host down of three', async () => {
  const p = await show(fixture('dash-state-three.json'), fixture('dash-admin-three.json'));
  const { page } = p;
  assert.equal(await one(page, '#onlineChip'), '2 of 3 online');
  assert.equal(await page.locator('#onlineChip .dot.warn').count(), 1);
  const card = page.locator('#host-cellar');
  assert.match(await card.innerText(), /connection refused/);
  assert.match(await card.innerText(), /Last try \d+ (s|min|h|days) ago/);
  assert.equal(await card.locator('.pill').innerText(), 'Down');
  const legend = await texts(page, '#chartLegend span');
  assert.ok(legend.some((l) => /^Cellar Pi\s+\d/.test(l) && !/\s0$/.test(l)), `legend ${legend}`);
  assert.match(await one(page, '#tiles .tile-foot'), /^2 Pi-holes reporting$/);
  assert.equal(await tileValue(page, 0), '2.0k');
  assert.ok(!(await texts(page, '#topBlocked li')).some((t) => t.includes('cellar')));
  assert.equal(await page.locator('#sideHosts a[href="#host-cellar"]').innerText().then((t) => t.endsWith('down')), true);
  assert.match((await texts(page, '#banners .banner'))[0], /^Cellar Pi: no reply\. Check each Pi-hole and its network connection\.$/);
  await p.close();
});

test('all hosts down', async () => {
  const p = await show(makeState([downHost('a'), downHost('b')]));
  const { page } = p;
  assert.equal(await page.locator('#onlineChip .dot.bad').count(), 1);
  assert.equal(await one(page, '#onlineChip'), '0 of 2 online');
  assert.deepEqual([await tileValue(page, 0), await tileValue(page, 1), await tileValue(page, 2), await tileValue(page, 3),
    await tileValue(page, 4)], ['0', '—', '—', '0', '—']);
  assert.equal(await one(page, '#live'), 'Live · updated 12:00 AM'.replace('12:00 AM', await page.evaluate((t) => hhmm(t), T0)));
  assert.equal(await page.locator('#live .dot.bad').count(), 1);
  await p.close();
});

test('two hosts with points in the same half hour stack in one bar', async () => {
  const point = (timestamp, total) => [{ timestamp, total, blocked: 1 }];
  const state = makeState([
    makeHost('a', { history: point(T0 + 60, 30) }),
    makeHost('b', { history: [...point(T0 + 120, 20), ...point(T0 + 1800, 40)] }),
  ]);
  const p = await show(state);
  // per host: its bottom segments, then its outlined segments; rounded tops have two arcs
  const bars = await p.page.locator('#chartBox svg .bar').evaluateAll((els) => els.map((e) => ({
    fill: e.getAttribute('fill'), outlined: e.hasAttribute('stroke'),
    segments: e.getAttribute('d').split('Z').length - 1, arcs: e.getAttribute('d').split('A').length - 1 })));
  const [a, b] = await p.page.evaluate(() => [hostColor('a'), hostColor('b')]);
  assert.deepEqual(bars, [
    { fill: a, outlined: false, segments: 1, arcs: 0 },
    { fill: b, outlined: false, segments: 1, arcs: 2 },
    { fill: b, outlined: true, segments: 1, arcs: 2 },
  ]);
  await p.page.click('#tblBtn');
  assert.deepEqual((await tableRows(p.page)).map((r) => r.slice(1)), [['0', '40', '40'], ['30', '20', '50']]);
  await p.close();
});

test('switching to Blocked changes title, legend, bars, tooltip and table', async () => {
  const p = await show(makeState([makeHost('a'), makeHost('b')]));
  const { page } = p;
  await fontsLoaded(page);
  await page.click('#tblBtn');
  assert.equal(await one(page, '#tblBtn'), 'Hide table');
  assert.equal(await page.locator('#tbl').isVisible(), true);
  const before = { legend: await texts(page, '#chartLegend span'), table: await tableRows(page) };
  await page.click('#traffic [data-metric="blocked"]');
  assert.match(await one(page, '#chartTitle'), /^Blocked per 30 min · last 24 h$/);
  assert.equal(await page.getAttribute('#traffic [data-metric="blocked"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#traffic [data-metric="total"]', 'aria-pressed'), 'false');
  const legend = await texts(page, '#chartLegend span');
  assert.notDeepEqual(legend, before.legend);
  assert.notDeepEqual(await tableRows(page), before.table);
  await page.locator('#chartBox').scrollIntoViewIfNeeded();
  const box = await page.locator('#chartBox svg').boundingBox();
  await page.mouse.move(box.x + box.width - 10, box.y + 100);
  await page.locator('#chartTip').waitFor();
  const tip = await one(page, '#chartTip');
  assert.match(tip, /^\d\d:\d\d [AP]M – \d\d:\d\d [AP]M\nPi a\s+\d+\nPi b\s+\d+\nAll\s+\d+$/);
  const [, a, b, all] = tip.match(/Pi a\s+(\d+)\nPi b\s+(\d+)\nAll\s+(\d+)/);
  assert.equal(Number(a) + Number(b), Number(all));
  assert.ok(Number(all) < 200, 'blocked counts, not totals');
  const tipBox = await page.locator('#chartTip').boundingBox();
  assert.ok(tipBox.x + tipBox.width < box.x + box.width - 10, 'the tooltip turns left at the right edge');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height + 40);
  assert.equal(await page.locator('#chartTip').isVisible(), false);
  await page.click('#tblBtn');
  assert.equal(await one(page, '#tblBtn'), 'Show table');
  assert.equal(await page.locator('#tbl').isVisible(), false);
  await p.close();
});

test('host card edge cases', async (t) => {
  const cases = [
    ['blocking disabled', { blocking: 'disabled' }, (c) => c.locator('.pill .dot.warn').count(), 1, 'Blocking disabled'],
    ['blocking absent', { blocking: undefined }, (c) => c.locator('.pill .dot.warn').count(), 1, 'Blocking unknown'],
    ['latency 1250', { latency_ms: 1250 }, (c) => c.locator('.fig', { hasText: 'Reply time' }).innerText(), 'Reply time\n1.3 s'],
    ['latency 980', { latency_ms: 980 }, (c) => c.locator('.fig', { hasText: 'Reply time' }).innerText(), 'Reply time\n980 ms'],
    ['upstreams with port 0 or below', {
      upstreams: [{ name: 'zero', port: 0, count: 1 }, { name: 'minus', port: -1, count: 1 },
        { ip: '192.0.2.9', port: 53, count: 12 }],
    }, (c) => c.locator('.rows', { hasText: 'Next DNS servers' }).locator('li').allInnerTexts(), ['192.0.2.9\n12']],
    ['versions without _remote', { version: { core: 'v6.1', web: 'v6.2', ftl: 'v6.3' } },
      (c) => c.locator('.flag', { hasText: 'Update ready' }).count(), 1],
    ['matching versions', {}, (c) => c.locator('.flag', { hasText: 'Update ready' }).count(), 0],
    ['versions the server could not read', {
      version: { core: null, core_remote: null, web: null, web_remote: null, ftl: null, ftl_remote: null },
    }, (c) => c.locator('.chips').innerText(), /^core —\s+FTL —\s+.+ lists\s+Lists built .+\s+Update ready$/],
    ['one history point draws no sparkline', { history: [{ timestamp: T0, total: 5, blocked: 1 }] },
      (c) => c.locator('.host-spark').count(), 0],
  ];
  for (const [name, over, read, expected, pillText] of cases) {
    await t.test(name, async () => {
      const p = await show(makeState([makeHost('a', over)]));
      const card = p.page.locator('#host-a');
      const got = await read(card);
      if (expected instanceof RegExp) assert.match(got, expected);
      else assert.deepEqual(got, expected);
      if (pillText) assert.equal(await card.locator('.pill').innerText(), pillText);
      await p.close();
    });
  }
});

test('the host status reads "Blocking" and the blocking value as text, "unknown" only without one', async () => {
  const cases = [
    ['enabled', 'good', 'Blocking'],
    ['disabled', 'warn', 'Blocking disabled'],
    [false, 'warn', 'Blocking false'],
    [0, 'warn', 'Blocking 0'],
    ['', 'warn', 'Blocking '],
    [undefined, 'warn', 'Blocking unknown'],
    [null, 'warn', 'Blocking unknown'],
    [{ state: 'enabled' }, 'warn', 'Blocking unknown'],
    [['enabled'], 'warn', 'Blocking unknown'],
  ];
  const p = await show(makeState(cases.map(([blocking], i) => makeHost(`h${i}`, { blocking }))));
  const got = await p.page.locator('#hostGrid .host-card .pill').evaluateAll((pills) => pills.map((pill) =>
    [pill.querySelector('.dot').classList[1], pill.textContent]));
  assert.deepEqual(got, cases.map(([, dot, text]) => [dot, text]));
  const side = await p.page.locator('#sideHosts .side-host .dot').evaluateAll((dots) => dots.map((d) => d.classList[1]));
  assert.deepEqual(side, cases.map(([, dot]) => dot));
  await p.close();
});

test('top devices merge one client seen by two hosts', async () => {
  const client = (count) => [{ name: 'tv.lan', ip: '192.0.2.77', count }];
  const p = await show(makeState([
    makeHost('a', { label: 'Alpha', top_clients: client(5) }),
    makeHost('b', { label: 'Beta', top_clients: [...client(7), { name: '', ip: '192.0.2.78', count: 1 }] }),
  ]));
  const rows = p.page.locator('#topClients li');
  assert.deepEqual(await rows.allInnerTexts(), ['tv.lan (192.0.2.77)\n12', '192.0.2.78\n1']);
  assert.equal(await rows.first().getAttribute('title'), 'Seen on Alpha, Beta');
  await p.close();
});

test('a top entry of two hosts that share a label names both', async () => {
  const blocked = [{ domain: 'x.example', count: 1 }];
  const p = await show(makeState([makeHost('a', { label: 'Same', top_blocked: blocked }), makeHost('b', { label: 'Same', top_blocked: blocked })]));
  const row = p.page.locator('#topBlocked li').first();
  assert.equal(await row.getAttribute('title'), 'Seen on Same, Same');
  await p.close();
});
