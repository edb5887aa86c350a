// The DNS orbit and its activity chart in Chromium against the demo server,
// with routed state documents for partial, flat and empty histories: the 48
// marks of each chart, one tab stop per chart, the keys, the selection kept
// across polls, the peaks and median notes, the data table; screenshots of
// both themes, wide and narrow.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openPage, screenshotDir, withServerAndBrowser } from './browser.mjs';
import { completeHistory, demoState, emptyState, shootSection, withHostDown, zeroHistory } from './fixtures/orbit-fixtures.mjs';

let demo;

const env = withServerAndBrowser({ demo: true }, {
  async setUp({ server }) {
    demo = await demoState(server);
  },
});

const ORBIT = '#orbitCanvas .orbit-mark';
const BARS = '#orbitActivity .orbit-mark';

async function openOrbit(target = '/', options = {}) {
  const opened = await openPage(env.browser, env.server, target, options);
  await opened.page.waitForSelector(options.empty ? '#orbitCanvas .orbit-empty' : `${ORBIT}[tabindex="0"]`);
  return opened;
}

// The selected window's start in each chart, from the pressed marks.
function pressed(page) {
  return page.evaluate(() => ['#orbitCanvas', '#orbitActivity'].map((box) =>
    [...document.querySelectorAll(`${box} .orbit-mark[aria-pressed="true"]`)].map((m) => Number(m.dataset.ts))));
}

function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return { kind: el.dataset.kind ?? null, ts: el.dataset.ts ? Number(el.dataset.ts) : null };
  });
}

// The demo orbit from the demo state fetched at the start, at every poll:
// the server moves its made-up day forward every ten minutes, which changes
// the windows' counts and peaks between two polls, and a test that reads
// them once would find others after a poll.
const openDemoOrbit = () => openOrbit('/', { routes: { state: demo } });

describe('demo orbit', () => {
  test('48 marks in each chart, one tab stop each, on the selected window', async () => {
    const { page, close } = await openDemoOrbit();
    const marks = await page.evaluate(([orbit, bars]) => [orbit, bars].map((sel) => {
      const list = [...document.querySelectorAll(sel)];
      return {
        count: list.length,
        stops: list.filter((m) => m.getAttribute('tabindex') === '0').map((m) => Number(m.dataset.ts)),
        roles: new Set(list.map((m) => m.getAttribute('role'))).size === 1 && list[0].getAttribute('role'),
        spacing: list.every((m, i) => i === 0 || Number(m.dataset.ts) - Number(list[i - 1].dataset.ts) === 1800),
      };
    }), [ORBIT, BARS]);
    const selected = await page.evaluate(() => ORBIT_SELECTED);
    const firstPeak = await page.evaluate(() => ORBIT_PEAKS[0].timestamp);
    for (const chart of marks) {
      assert.deepEqual(chart, { count: 48, stops: [selected], roles: 'button', spacing: true });
    }
    assert.equal(selected, firstPeak, 'the first peak is selected at the start');
    assert.deepEqual(await pressed(page), [[selected], [selected]]);
    await close();
  });

  test('accessible names of the charts, windows, bars and peaks', async () => {
    const { page, close } = await openDemoOrbit();
    const names = await page.evaluate(() => {
      const row = ORBIT_PEAKS[0];
      const i = ORBIT_ROWS.indexOf(row);
      return {
        orbit: document.querySelector('#orbitCanvas svg').getAttribute('aria-label'),
        title: document.querySelector('#orbitCanvas svg > title').textContent,
        activity: document.querySelector('#orbitActivity svg').getAttribute('aria-label'),
        window: document.querySelectorAll('#orbitCanvas .orbit-mark')[i].getAttribute('aria-label'),
        bar: document.querySelectorAll('#orbitActivity .orbit-mark')[i].getAttribute('aria-label'),
        peak: document.querySelector('#orbitActivity .orbit-peak').getAttribute('aria-label'),
        expected: [dateTime(row.timestamp), fmt(row.total), fmt(row.blocked)],
      };
    });
    const [when, total, blocked] = names.expected;
    assert.equal(names.orbit, 'DNS orbit: 48 half-hour windows. Use arrow keys to move between windows.');
    assert.match(names.title, /^DNS activity\. Mint dots show all requests; gold dots show blocked requests\./);
    assert.equal(names.activity, 'DNS activity spikes: 48 half-hour windows, oldest to newest. Use arrow keys to select.');
    assert.equal(names.window, `${when}. ${total} DNS requests, ${blocked} blocked, peak 1`);
    assert.equal(names.bar, `${when}: ${total} DNS requests`);
    assert.equal(names.peak, `Inspect peak 1: ${when}, ${total} DNS requests`);
    await close();
  });

  for (const chart of [ORBIT, BARS]) {
    test(`keys of ${chart.startsWith('#orbitCanvas') ? 'the orbit' : 'the activity chart'}`, async () => {
      const { page, close } = await openDemoOrbit();
      const ts = await page.evaluate(() => ORBIT_ROWS.map((r) => r.timestamp));
      const kind = chart.startsWith('#orbitCanvas') ? 'orbit' : 'activity';
      const marks = page.locator(chart);
      await marks.nth(0).focus();
      // Each key from where the focus stands, then where the focus and the selection go.
      const steps = [
        ['ArrowLeft', 47], ['ArrowRight', 0], ['ArrowRight', 1], ['ArrowDown', 2], ['ArrowUp', 1],
        ['End', 47], ['ArrowDown', 0], ['ArrowUp', 47], ['Home', 0],
      ];
      for (const [key, index] of steps) {
        await page.keyboard.press(key);
        assert.deepEqual(await focused(page), { kind, ts: ts[index] }, key);
        assert.deepEqual(await pressed(page), [[ts[index]], [ts[index]]], key);
        assert.equal(await marks.nth(index).getAttribute('tabindex'), '0', key);
      }
      for (const key of ['Enter', ' ']) {
        await page.evaluate((t) => selectOrbit(t), ts[5]);
        assert.deepEqual(await pressed(page), [[ts[5]], [ts[5]]]);
        await page.keyboard.press(key === ' ' ? 'Space' : key);
        assert.deepEqual(await pressed(page), [[ts[0]], [ts[0]]], `${key} selects the focused window`);
      }
      await close();
    });
  }

  test('clicks, peak buttons and the step buttons select; the step button keeps the focus', async () => {
    const { page, close } = await openDemoOrbit();
    const ts = await page.evaluate(() => ORBIT_ROWS.map((r) => r.timestamp));
    await page.locator(BARS).nth(10).click();
    assert.deepEqual(await pressed(page), [[ts[10]], [ts[10]]]);
    await page.locator(ORBIT).nth(20).dispatchEvent('click');
    assert.deepEqual(await pressed(page), [[ts[20]], [ts[20]]]);
    const second = await page.evaluate(() => ORBIT_PEAKS[1].timestamp);
    await page.locator('#orbitActivity .orbit-peak').nth(1).click();
    assert.deepEqual(await pressed(page), [[second], [second]]);
    assert.deepEqual(await page.locator('#orbitActivity .orbit-peak').evaluateAll((b) => b.map((x) => x.getAttribute('aria-pressed'))),
      ['false', 'true', 'false']);
    await page.evaluate((t) => selectOrbit(t), ts[47]);
    const next = page.getByRole('button', { name: 'Next window' });
    await next.click();
    assert.deepEqual(await pressed(page), [[ts[0]], [ts[0]]], 'Next wraps to the first window');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.kind), 'next');
    await page.getByRole('button', { name: 'Previous window' }).click();
    await page.getByRole('button', { name: 'Previous window' }).click();
    assert.deepEqual(await pressed(page), [[ts[46]], [ts[46]]]);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.kind), 'prev');
    const band = await page.locator('#orbitCanvas .orbit-band.on').getAttribute('data-band');
    assert.equal(band, '3', 'window 46 lies in the fourth band');
    await close();
  });

  test('the inspector shows the selected window', async () => {
    const { page, close } = await openDemoOrbit();
    await page.locator(BARS).nth(12).click();
    const expected = await page.evaluate(() => {
      const r = ORBIT_ROWS[12];
      return [hhmm(r.timestamp) + ' – ' + hhmm(r.timestamp + 1800), fmt(r.total), fmt(r.blocked), pct(r.blocked, r.total),
        r.hosts.map((x) => x.label + fmt(x.total))];
    });
    const box = page.locator('#orbitInspector');
    assert.equal(await box.locator('.orbit-kicker').textContent(), 'Selected window');
    assert.equal(await box.locator('.orbit-when').textContent(), expected[0]);
    assert.equal(await box.locator('.orbit-count').textContent(), expected[1]);
    assert.deepEqual(await box.locator('.orbit-line').allTextContents(), [`Blocked${expected[2]}`, `Blocked share${expected[3]}`, 'CoverageComplete']);
    assert.equal(await box.locator('summary').textContent(), 'Requests by Pi-hole');
    assert.deepEqual(await box.locator('.orbit-by-host li').allTextContents(), expected[4]);
    assert.equal(await page.locator('#orbitCanvas .orbit-band.on').getAttribute('data-band'), '1');
    await close();
  });

  test('selection and focus survive a poll', async () => {
    const { page, close } = await openDemoOrbit();
    const ts = await page.evaluate(() => ORBIT_ROWS.map((r) => r.timestamp));
    await page.locator(ORBIT).nth(30).focus();
    await page.evaluate(() => poll());
    assert.deepEqual(await pressed(page), [[ts[30]], [ts[30]]]);
    assert.deepEqual(await focused(page), { kind: 'orbit', ts: ts[30] });
    await page.locator(BARS).nth(31).focus();
    await page.evaluate(() => poll());
    assert.deepEqual(await focused(page), { kind: 'activity', ts: ts[31] });
    const peak = await page.evaluate(() => ORBIT_PEAKS[2].timestamp);
    await page.locator('#orbitActivity .orbit-peak').nth(2).focus();
    await page.evaluate(() => poll());
    assert.deepEqual(await focused(page), { kind: 'peak', ts: peak });
    await page.getByRole('button', { name: 'Next window' }).focus();
    await page.evaluate(() => poll());
    assert.equal(await page.evaluate(() => document.activeElement.dataset.kind), 'next');
    await page.locator('#orbitInspector summary').focus();
    await page.keyboard.press('Enter');
    await page.evaluate(() => poll());
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Requests by Pi-hole');
    assert.equal(await page.locator('#orbitInspector details').evaluate((d) => d.open), true);
    assert.equal(await page.locator(`${ORBIT}[tabindex="0"]`).count(), 1);
    await close();
  });

  test('complete data: peaks, median note and the all-complete note', async () => {
    const { page, close } = await openOrbit('/', { routes: { state: completeHistory(demo) } });
    const box = page.locator('#orbitActivity');
    const median = await page.evaluate(() => {
      const t = ORBIT_ROWS.map((r) => r.total).sort((a, b) => a - b);
      return (t[23] + t[24]) / 2;
    });
    assert.equal(await box.locator('.orbit-activity-title').textContent(), 'Activity spikes');
    assert.equal(await box.locator('.orbit-tag').textContent(), 'DNS / 30 min');
    // Heading and tag, the chart, the peaks' title, the median note, the peaks, the coverage note.
    assert.deepEqual(await box.evaluate((b) => [...b.children].map((c) => c.getAttribute('class'))),
      ['orbit-activity-head', 'orbit-activity-svg', 'orbit-peaks-title', 'orbit-median', 'orbit-peaks', 'orbit-note']);
    assert.equal(await box.locator('.orbit-peaks-title').textContent(), 'Busiest periods with complete data');
    assert.equal(await box.locator('.orbit-median').textContent(),
      `${await page.evaluate((m) => short(m), median)} median requests · dashed line`);
    assert.equal(await box.locator('.orbit-median-line').count(), 1);
    const peaks = await page.evaluate((m) => ORBIT_PEAKS.map((r, i) =>
      [String(i + 1).padStart(2, '0'), hhmm(r.timestamp), (r.total / m).toFixed(1) + '× median', short(r.total)]), median);
    assert.equal(peaks.length, 3);
    const shown = await box.locator('.orbit-peak').evaluateAll((list) => list.map((b) => [...b.children].map((c) => c.textContent)));
    assert.deepEqual(shown, peaks);
    const totals = await page.evaluate(() => ORBIT_PEAKS.map((r) => r.total));
    assert.ok(totals[0] >= totals[1] && totals[1] >= totals[2]);
    assert.equal(await box.locator('.orbit-note').last().textContent(), 'All 48 periods have complete data.');
    assert.equal(await page.locator('#orbitCanvas .orbit-peak-ring').count(), 3);
    assert.equal(await page.locator('#orbitCanvas .orbit-total.partial').count(), 0);
    await close();
  });

  test('the data table opens and closes with its button', async () => {
    const { page, close } = await openOrbit('/', { routes: { state: completeHistory(demo) } });
    const button = page.locator('#orbitTableBtn');
    assert.equal(await page.locator('#orbitTable').isHidden(), true);
    await button.click();
    assert.deepEqual([await button.textContent(), await button.getAttribute('aria-expanded')], ['Hide data table', 'true']);
    const table = page.locator('#orbitTable table');
    assert.equal(await table.locator('caption').textContent(),
      'DNS readings. The first and last periods can have missing data. Pi-holes that are offline are not included.');
    assert.deepEqual(await table.locator('thead th').allTextContents(), ['Window start', 'Requests', 'Blocked', 'Coverage']);
    assert.equal(await table.locator('tbody tr').count(), 48);
    const first = await page.evaluate(() => [dateTime(ORBIT_ROWS[0].timestamp), fmt(ORBIT_ROWS[0].total), fmt(ORBIT_ROWS[0].blocked), 'Complete']);
    assert.deepEqual(await table.locator('tbody tr').first().locator('th, td').allTextContents(), first);
    await button.click();
    assert.deepEqual([await button.textContent(), await button.getAttribute('aria-expanded')], ['Show data table', 'false']);
    assert.equal(await page.locator('#orbitTable').isHidden(), true);
    const period = await page.evaluate(() => dateTime(ORBIT_ROWS[0].timestamp) + ' – ' + dateTime(ORBIT_ROWS[47].timestamp + 1800) + " · your browser's time zone");
    assert.equal(await page.locator('#orbitPeriod').textContent(), period);
    await close();
  });

  test('the centre shows the requests shown and their blocked share', async () => {
    const { page, close } = await openDemoOrbit();
    const expected = await page.evaluate(() => {
      const total = ORBIT_ROWS.reduce((s, r) => s + r.total, 0);
      const blocked = ORBIT_ROWS.reduce((s, r) => s + r.blocked, 0);
      return ['DNS REQUESTS SHOWN', short(total), pct(blocked, total) + ' blocked', '48 WINDOWS · 30 MIN EACH'];
    });
    assert.deepEqual(await page.locator('#orbitCanvas .orbit-centre text').allTextContents(), expected);
    assert.equal(await page.locator('#orbitCanvas .orbit-time').count(), 24);
    assert.equal(await page.locator('#orbitCanvas .orbit-band').count(), 4);
    assert.equal(await page.locator('#orbitCanvas .orbit-scale-label').count(), 4);
    await close();
  });
});

describe('orbit from routed states', () => {
  test('a down host: every window partial, peaks from measured windows', async () => {
    const state = withHostDown(demo, 1);
    const { page, close } = await openOrbit('/', { routes: { state } });
    const box = page.locator('#orbitActivity');
    assert.equal(await box.locator('.orbit-peaks-title').textContent(), 'Busiest measured periods · some data missing');
    assert.equal(await box.locator('.orbit-note').last().textContent(),
      'Hollow marks show missing data. The busiest periods use complete readings when available.');
    assert.equal(await page.locator('#orbitCanvas .orbit-total.partial').count(), 48);
    assert.equal(await page.locator('#orbitActivity .orbit-bar.partial').count(), 48);
    const notes = await box.locator('.orbit-peak-note').allTextContents();
    assert.equal(notes.length, 3);
    assert.ok(notes.every((n) => / · partial$/.test(n)), notes.join());
    assert.match(await page.locator(ORBIT).first().getAttribute('aria-label'), /, partial coverage/);
    await page.locator(BARS).nth(3).click();
    assert.equal(await page.locator('#orbitInspector .orbit-line').last().textContent(), 'CoveragePartial');
    assert.equal(await page.locator('#orbitInspector .orbit-by-host li').count(), 3, 'the down host has no line');
    await close();
  });

  test('all totals zero: no peaks and no middle value', async () => {
    const { page, close } = await openOrbit('/', { routes: { state: zeroHistory(demo) } });
    const box = page.locator('#orbitActivity');
    assert.equal(await box.locator('.orbit-median').textContent(), 'No middle value to compare');
    assert.equal(await box.locator('.orbit-median-line').count(), 0);
    assert.equal(await box.locator('.orbit-peak').count(), 0);
    assert.ok((await box.textContent()).includes('No requests were counted in these periods.'));
    assert.equal(await page.locator(`${ORBIT}[tabindex="0"]`).count(), 1);
    await close();
  });

  test('missing windows show hollow marks and "No data"', async () => {
    // Only the newest 24 windows have points.
    const state = completeHistory(demo);
    const cut = 1797249600 + 24 * 1800;
    for (const h of state.hosts) h.history = h.history.filter((p) => p.timestamp >= cut);
    const { page, close } = await openOrbit('/', { routes: { state } });
    assert.equal(await page.locator('#orbitCanvas .orbit-missing').count(), 24);
    assert.equal(await page.locator('#orbitActivity .orbit-missing').count(), 24);
    assert.match(await page.locator(ORBIT).first().getAttribute('aria-label'), /\. No data$/);
    assert.match(await page.locator(BARS).first().getAttribute('aria-label'), /: no data$/);
    assert.equal(await page.locator('#orbitActivity .orbit-peaks-title').textContent(), 'Busiest periods with complete data');
    await page.locator(BARS).first().click();
    assert.equal(await page.locator('#orbitInspector .orbit-count').textContent(), '—');
    assert.deepEqual(await page.locator('#orbitInspector .orbit-line').allTextContents(), ['Blocked—', 'Blocked share—', 'CoverageNo data']);
    assert.deepEqual(await page.locator('#orbitInspector .orbit-by-host li .num').allTextContents(), ['No data', 'No data', 'No data', 'No data']);
    await page.locator('#orbitTableBtn').click();
    assert.deepEqual(await page.locator('#orbitTable tbody tr').first().locator('td').allTextContents(), ['—', '—', 'No data']);
    await close();
  });

  test('a redraw after other data and the other theme draws what a fresh page draws', async () => {
    // What the orbit's three boxes hold, without the fade-in of a first drawing.
    const dump = (page) => page.evaluate(() => ['orbitCanvas', 'orbitActivity', 'orbitInspector']
      .map((id) => document.getElementById(id).outerHTML).join('\n').replace(' orbit-fade', ''));
    const complete = completeHistory(demo);
    for (const [theme, other] of [['dark', 'light'], ['light', 'dark']]) {
      // One page draws a host down in the other theme, switches the theme,
      // then polls the complete history; another draws that history at once.
      let state = withHostDown(complete, 1);
      const redrawn = await openOrbit(`/?theme=${other}`, { routes: { state: () => state } });
      await redrawn.page.evaluate((t) => setTheme(t), theme);
      state = complete;
      await redrawn.page.evaluate(() => poll());
      const fresh = await openOrbit(`/?theme=${theme}`, { routes: { state: complete } });
      assert.equal(await dump(redrawn.page), await dump(fresh.page), theme);
      await redrawn.close();
      await fresh.close();
    }
  });

  test('a fresh install shows the empty orbit', async () => {
    const { page, close } = await openOrbit('/', { routes: { state: emptyState() }, empty: true });
    assert.equal(await page.locator('#orbitCanvas .orbit-empty-glyph').textContent(), '◌');
    assert.equal(await page.locator('#orbitCanvas h3').textContent(), 'An orbit is taking shape.');
    assert.equal(await page.locator('#orbitCanvas p').textContent(), 'Waiting for DNS history. A missing reading does not mean zero requests.');
    assert.equal(await page.locator('#orbitInspector').evaluate((e) => e.childElementCount), 0);
    assert.equal(await page.locator('#orbitActivity').textContent(), 'Activity spikesWaiting for enough DNS history to compare windows.');
    assert.equal(await page.locator('#orbitPeriod').textContent(), 'No DNS history is available yet.');
    assert.equal(await page.locator('#orbitTable').evaluate((e) => e.childElementCount), 0);
    assert.equal(await page.locator('#orbit').isVisible(), true);
    await page.locator('#orbitTableBtn').click();
    assert.equal(await page.locator('#orbitTable').evaluate((e) => e.childElementCount), 0, 'no table without rows');
    await close();
  });
});

describe('orbit screenshots', () => {
  for (const theme of ['dark', 'light']) {
    for (const [size, width] of [['wide', 1400], ['narrow', 420]]) {
      test(`${theme}, ${size}`, async () => {
        const { page, close } = await openOrbit(`/?theme=${theme}`, { width, height: 900, contextOptions: { reducedMotion: 'reduce' } });
        await shootSection(page, '#orbit', `orbit-${theme}-${size}`, screenshotDir);
        await close();
      });
    }
  }
});
