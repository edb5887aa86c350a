// A poll's redraw keeps the page's nodes where the new drawing equals the
// old one, in Chromium against the real server with routed documents: the
// page after any run of polls shows exactly what a page freshly opened on the
// last documents shows, the handlers of kept elements act on the new data,
// and what the reader holds (focus, a typed field) stays.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage, withServerAndBrowser } from './browser.mjs';
import { T0, adminOf, apps, blockList, downHost, drawn, fixture, history, makeHost, makeState, noTraffic } from './fixtures.mjs';

const env = withServerAndBrowser();

// The instant at which every page of this file reads the time, a day after
// the last documents' history ends: pages compared with each other then
// write the same relative ages ("Lists built 2 days ago"), whose rounding an
// hour or minute boundary between their openings would otherwise change.
const NOW_MS = (T0 + 3 * 86400) * 1000;

// Opens the dashboard on `docs` (state and admin, which the test may swap
// between polls), every section drawn, without motion, its clock fixed at NOW_MS.
async function openDashboard(docs, routes = {}) {
  const p = await openPage(env.browser, env.server, '/', {
    beforeGoto: (page) => page.clock.setFixedTime(NOW_MS),
    routes: { state: () => docs.state, admin: () => docs.admin, traffic: noTraffic, ...routes },
    contextOptions: { reducedMotion: 'reduce' }, allDrawn: true,
  });
  await drawn(p.page);
  await p.page.evaluate(() => clearTimeout(pollT));
  return p;
}

// One poll of the documents the routes now give, and no next one.
const pollOnce = (page) => page.evaluate(async () => {
  await poll();
  clearTimeout(pollT);
});

// A host whose history ends `days` after T0, with counts from `base`.
const host = (id, { days = 0, base = 100, ...over } = {}) =>
  makeHost(id, { label: `Pi ${id}`, ssh: `pi@${id}.lan`, history: history(144, { end: T0 + days * 86400, base }), ...over });

test('after any run of polls the page shows what a page opened on the last documents shows', async () => {
  const admin = adminOf({ a: {}, b: {}, c: {}, d: {} });
  // Polls that add, remove, reorder and take down hosts, load and drop the
  // admin document, put a banner up and fail a view for one drawing; the
  // last documents have windows that no earlier poll had, so that both
  // pages select the same window.
  const polls = [
    { state: makeState([host('c'), host('a', { base: 300 }), downHost('b')]), admin: { error: 'not yet' } },
    {
      state: makeState([host('a'), host('d', { blocking: 'disabled' }), host('c', { base: 50 })]),
      admin: adminOf({ a: { apps: apps({ 'x.com': true }) }, c: {}, d: { lists: [blockList('https://example.com/one.txt')] } }),
      fault: true,
    },
    { state: makeState([downHost('d'), host('a')]), admin },
  ];
  const last = {
    state: makeState([host('b', { days: 2, base: 70 }), host('d', { days: 2 }), host('c', { days: 2, ok: true, base: 20 })]),
    admin: adminOf({ b: { lists: [blockList('https://example.com/two.txt', { status: 3 })] }, c: {}, d: {} }),
  };
  const docs = { state: makeState([host('a'), host('b'), host('c')]), admin };
  const patched = await openDashboard(docs);
  for (const { fault, ...next } of [...polls, last]) {
    Object.assign(docs, next);
    if (fault) {
      await patched.page.evaluate(() => {
        const spark = miniSpark;
        globalThis.miniSpark = () => { throw new Error('planted fault'); };
        globalThis.restore = () => { globalThis.miniSpark = spark; };
      });
      await pollOnce(patched.page);
      assert.equal(await patched.page.locator('#tiles .view-error').count(), 1, 'the fault was drawn');
      await patched.page.evaluate(() => restore());
    } else {
      await pollOnce(patched.page);
    }
  }
  // The fresh page draws twice, as the first drawing alone rises in.
  const fresh = await openDashboard({ ...last });
  await pollOnce(fresh.page);
  // The nodes of the drawn parts, one a line (an element's attributes in the
  // order of their names, an inline style's declarations in the order of
  // their properties, as the order they were set in does not matter), so
  // that a difference reads as one.
  const drawing = (page) => page.evaluate(() => {
    const lines = [];
    const value = (node, a) => (a.name !== 'style' ? a.value
      : [...node.style].map((p) => `${p}: ${node.style.getPropertyValue(p)}`).sort().join('; '));
    const walk = (node) => {
      if (node.nodeType !== Node.ELEMENT_NODE) return lines.push(node.data);
      lines.push(`<${node.localName}${[...node.attributes].map((a) => ` ${a.name}="${value(node, a)}"`).sort().join('')}>`);
      for (const child of node.childNodes) walk(child);
      lines.push(`</${node.localName}>`);
    };
    for (const sel of ['.content', '#sideHosts', '#live', '#liveTop']) walk(document.querySelector(sel));
    return lines;
  });
  const [mine, theirs] = [await drawing(patched.page), await drawing(fresh.page)];
  assert.ok(theirs.includes('Pi b') && theirs.includes('Download failed; old list'), 'the last documents are drawn');
  assert.deepEqual(mine, theirs);
  await patched.close();
  await fresh.close();
});

test('the handlers of kept elements act on the new data', async (t) => {
  const docs = { state: makeState([host('a'), host('b', { base: 300 })]), admin: adminOf({ a: {}, b: {} }) };
  // The same windows with other labels and counts, the hosts reordered, and
  // a spike early in the day that changes which windows are the peaks.
  const spiked = (id, base) => {
    const x = host(id, { base });
    x.history[10].total = 9000;
    return x;
  };
  const next = {
    state: makeState([spiked('y', 900), host('x', { base: 40 })]),
    admin: adminOf({ x: {}, y: {} }),
  };
  const cases = [
    ['a copy button copies the command of the host now in its place', async (page) => {
      await page.evaluate(() => { globalThis.copy = (text) => { globalThis.copied = text; }; });
      const first = page.locator('#updGrid .upd').first().locator('.copy-btn').first();
      await first.click();
      assert.equal(await page.evaluate(() => copied), "ssh pi@a.lan 'sudo pihole -up'");
      return async () => {
        await first.click();
        assert.equal(await page.evaluate(() => copied), "ssh pi@y.lan 'sudo pihole -up'");
      };
    }],
    ['the chart tooltip lists the new hosts and counts', async (page) => {
      await page.locator('#chartBox').scrollIntoViewIfNeeded();
      const box = await page.locator('#chartBox svg').boundingBox();
      await page.mouse.move(box.x + box.width - 10, box.y + 100);
      await page.locator('#chartTip').waitFor();
      assert.match(await page.locator('#chartTip').innerText(), /\nPi a\s+\d+\nPi b\s+\d+\n/);
      return async () => {
        await page.mouse.move(box.x + box.width - 12, box.y + 100);
        await page.locator('#chartTip').waitFor();
        const [, y, x, all] = (await page.locator('#chartTip').innerText()).match(/\nPi y\s+(\d+)\nPi x\s+(\d+)\nAll\s+(\d+)$/);
        assert.equal(Number(x) + Number(y), Number(all));
        assert.ok(Number(y) > 900, `${y} is the new count`);
      };
    }],
    ['a peak button selects the new peak of its place', async (page) => {
      await page.locator('#orbit').scrollIntoViewIfNeeded();
      const peaks = await page.evaluate(() => ORBIT_PEAKS.map((p) => p.timestamp));
      return async () => {
        assert.notDeepEqual(await page.evaluate(() => ORBIT_PEAKS.map((p) => p.timestamp)), peaks, 'the peaks moved');
        const second = await page.evaluate(() => ORBIT_PEAKS[1].timestamp);
        await page.locator('#orbitActivity .orbit-peak').nth(1).click();
        assert.equal(await page.evaluate(() => ORBIT_SELECTED), second);
        assert.equal(await page.locator('#orbitActivity .orbit-peak').nth(1).getAttribute('aria-pressed'), 'true');
      };
    }],
    ['the keys move the focus over the orbit kept by the poll', async (page) => {
      await page.locator('#orbit').scrollIntoViewIfNeeded();
      await page.focus('#orbitCanvas .orbit-mark[tabindex="0"]');
      const selected = await page.evaluate(() => ORBIT_SELECTED);
      return async () => {
        const now = await page.evaluate(() => ({ kind: document.activeElement.dataset.kind, ts: Number(document.activeElement.dataset.ts) }));
        assert.deepEqual(now, { kind: 'orbit', ts: selected }, 'the focus stays on its window');
        await page.keyboard.press('ArrowRight');
        const moved = await page.evaluate(() => ({
          focus: Number(document.activeElement.dataset.ts),
          selected: ORBIT_SELECTED,
          pressed: document.querySelectorAll('#orbitCanvas .orbit-mark[aria-pressed="true"]').length,
          stops: [...document.querySelectorAll('#orbitCanvas .orbit-mark[tabindex="0"]')].map((m) => Number(m.dataset.ts)),
        }));
        const after = await page.evaluate((ts) => ORBIT_ROWS[(ORBIT_ROWS.findIndex((r) => r.timestamp === ts) + 1) % 48].timestamp, selected);
        assert.deepEqual(moved, { focus: after, selected: after, pressed: 1, stops: [after] });
      };
    }],
  ];
  for (const [name, before] of cases) {
    await t.test(name, async () => {
      const shown = { ...docs };
      const p = await openDashboard(shown);
      const after = await before(p.page);
      Object.assign(shown, next);
      await pollOnce(p.page);
      await after();
      await p.close();
    });
  }
});

test('focus and a typed address in the setup dialog stay through a poll', async () => {
  const docs = { state: makeState([host('a')]), admin: adminOf({ a: {} }) };
  const setup = { demo: false, can_edit: true, hosts: [{ id: 'a', label: 'Pi a', address: '192.0.2.11' }], file: '/home/pi/hosts.json' };
  const p = await openDashboard(docs, { setup });
  await p.page.locator('#addBtn').click();
  await p.page.locator('#suAddr').fill('192.0.2.40');
  docs.state = makeState([host('a', { base: 500 }), host('b')]);
  await pollOnce(p.page);
  assert.equal(await p.page.locator('#hostGrid .host-card').count(), 2, 'the poll was drawn');
  assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, document.getElementById('suAddr').value]), ['suAddr', '192.0.2.40']);
  await p.close();
});

test('a poll keeps the heads of the tables it redraws and the inspector\'s open list', async () => {
  const docs = { state: makeState([host('a'), host('b')]), admin: adminOf({ a: {}, b: {} }) };
  const traffic = { ...fixture('traffic-ok.json') };
  const p = await openDashboard(docs, { traffic: () => traffic });
  const { page } = p;
  await page.click('#orbitTableBtn');
  await page.click('#tblBtn');
  await page.locator('#orbitInspector .orbit-by-host summary').click();
  const before = await page.evaluateHandle(() => ['#deviceTable thead', '#orbitTable thead', '#tbl thead', '#orbitInspector .orbit-by-host']
    .map((sel) => document.querySelector(sel)));
  docs.state = makeState([host('a', { base: 500 }), host('b', { base: 20 })]);
  traffic.devices = traffic.devices.map((d) => ({ ...d, rx_bytes: d.rx_bytes + 1000 }));
  await pollOnce(page);
  assert.deepEqual(await page.evaluate((old) => old.map((el) => el.isConnected), before), [true, true, true, true]);
  assert.equal(await page.locator('#orbitInspector .orbit-by-host').evaluate((d) => d.open), true);
  // Closed by the reader, it stays closed at the next poll.
  await page.locator('#orbitInspector .orbit-by-host summary').click();
  await pollOnce(page);
  assert.equal(await page.locator('#orbitInspector .orbit-by-host').evaluate((d) => d.open), false);
  await p.close();
});
