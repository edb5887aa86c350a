// The dashboard's sections, which skip their drawing while off screen, as a
// reader meets them in Chromium against the real server with routed
// documents: the page keeps one layout wherever the reader stands, a poll
// leaves whatever the reader looks at in its place, the section and host
// links land on their target (smooth scrolling included), find in page
// reaches text off screen, and the data tables work after polls that drew
// them off screen.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fontsLoaded, openPage, withServerAndBrowser } from './browser.mjs';
import { adminOf, apps, drawn, history, makeHost, makeState, noTraffic } from './fixtures.mjs';

const env = withServerAndBrowser();

const ids = (count) => Array.from({ length: count }, (_, i) => `h${i + 1}`);

// The fleet of `count` hosts at poll `n`: the counts grow from poll to poll,
// the shape stays; `over` replaces keys of every host.
function fleet(n, { count = 6, ...over } = {}) {
  return makeState(ids(count).map((id, i) => makeHost(id, {
    label: `Pi-hole ${i + 1}`,
    history: history(144, { base: 100 + 40 * i + 7 * n }),
    summary: {
      queries: { total: 1000 + n, blocked: 200 + n, cached: 300, forwarded: 500 },
      clients: { active: 4, total: 6 },
      gravity: { domains_being_blocked: 100000 + n, last_update: 0 },
    },
    ...over,
  })));
}

// The admin document of `count` hosts, each with `over`.
const admins = (count = 6, over = {}) => adminOf(Object.fromEntries(ids(count).map((id) => [id, over])));

// Once the first drawing's panels have risen in and the orbit has faded in.
const risen = (page) => page.waitForFunction(() => !document.getAnimations().some((a) =>
  ['rise', 'orbit-fade'].includes(a.animationName) && a.playState === 'running'));

// Opens the dashboard on `count` hosts (none, as a fresh install, when
// `fresh`) with documents that the test can change between polls; returns
// the page and `set(state, admin)`, which the next poll reads. With
// `lateFonts`, the fonts come only once the first drawing's frame of every
// section is over, as over a slow connection (the page's load, which waits
// for them, is not waited for).
async function openDashboard({ motion = 'no-preference', count = 6, fresh = false, lateFonts = false } = {}) {
  const docs = { state: fresh ? makeState([], { configured: 0 }) : fleet(0, { count }), admin: admins(count) };
  let sendFonts;
  const fontsSent = new Promise((resolve) => { sendFonts = resolve; });
  const p = await openPage(env.browser, env.server, '/', {
    routes: { state: () => docs.state, admin: () => docs.admin, traffic: noTraffic },
    contextOptions: { reducedMotion: motion },
    ...(lateFonts && {
      beforeGoto: (page) => page.route('**/fonts/*', async (route) => {
        await fontsSent;
        await route.continue();
      }),
      waitUntil: 'domcontentloaded',
    }),
  });
  await drawn(p.page);
  await p.page.evaluate(() => clearTimeout(pollT));
  await risen(p.page);
  if (lateFonts) {
    await p.page.waitForFunction(() => !document.documentElement.classList.contains('sizing'));
    sendFonts();
  }
  await fontsLoaded(p.page);
  return { ...p, set: (state, admin = docs.admin) => Object.assign(docs, { state, admin }) };
}

// One poll, then two frames for its layout.
const pollOnce = (page) => page.evaluate(async () => {
  await poll();
  clearTimeout(pollT);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
});

const scrollToY = (page, y) => page.evaluate(async (top) => {
  window.scrollTo({ top, behavior: 'instant' });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
}, y);

// Where the reader stands: the scroll position, and the element at a point
// near the top of the window (a chart's box rather than a shape of the chart,
// whose box the data changes), named by its path from the nearest element
// with an id, with its top in the window. With a path, the top of the
// element at that path now, which a poll has drawn anew.
const readerView = (page, path) => page.evaluate((known) => {
  let el;
  if (known) {
    const [id, ...steps] = known;
    el = document.getElementById(id);
    for (const i of steps) el = el?.children[i];
  } else {
    const main = document.querySelector('.content').getBoundingClientRect();
    el = document.elementFromPoint(main.left + 60, 40);
    while (el instanceof SVGElement) el = el.parentElement;
  }
  const top = el ? el.getBoundingClientRect().top : null;
  const steps = [];
  for (; el && !el.id; el = el.parentElement) steps.unshift([...el.parentElement.children].indexOf(el));
  return { scrollY, path: known ?? [el.id, ...steps], top };
}, path);

test('wherever the reader stands, every section keeps its place in the page', async (t) => {
  // Enough hosts that the sections below the host cards lie far beyond the
  // window once the first drawing is done; the first drawing of a page that
  // has loaded, the first after a fresh install got its first Pi-holes, and
  // the first drawing in fallback fonts, the page's own coming after it.
  const count = 30;
  for (const [name, { fresh = false, lateFonts = false }] of [['from the first drawing', {}],
    ['after the empty state', { fresh: true }], ['with fonts that come after the first drawing', { lateFonts: true }]]) {
    await t.test(name, async () => {
      const { page, set, close } = await openDashboard({ count, fresh, lateFonts });
      if (fresh) {
        set(fleet(0, { count }));
        await pollOnce(page);
        await risen(page);
      }
      // Each section's top and height in the page.
      const layout = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.content > section[id]')]
        .map((el) => [el.id, [el.getBoundingClientRect().top + scrollY, el.getBoundingClientRect().height]])));
      const first = await layout();
      const sections = Object.keys(first);
      assert.equal(sections.length, 11);
      // Down to each section and back up, with a poll at every other stop.
      let n = 0;
      for (const id of [...sections, ...sections.slice(0, -1).reverse()]) {
        await scrollToY(page, first[id][0]);
        if (n % 2) {
          set(fleet(n, { count }));
          await pollOnce(page);
        }
        n++;
        assert.deepEqual(await layout(), first, `at #${id}`);
      }
      await close();
    });
  }
});

test('a poll leaves what the reader looks at in its place', async (t) => {
  const { page, set, close } = await openDashboard();
  const blocked = admins(6, { apps: apps({ 'x.com': true }) });
  // Where the reader stands (a section and how far into it) and what the next
  // poll brings: the same shape with other counts, every other host down, or
  // a banner that appears above everything, which moves the page by its
  // height while the browser keeps the reader's place.
  const cases = [
    ['hosts', 200, (n) => set(fleet(n)), false],
    ['updates', 120, (n) => set(fleet(n)), false],
    ['top', 10, (n) => set(fleet(n)), false],
    ['hosts', 500, (n) => set(fleet(n, { ok: n % 2 === 0 })), false],
    ['lists', 300, (n) => set(fleet(n), blocked), true],
  ];
  let n = 0;
  for (const [id, into, next, banner] of cases) {
    await t.test(`#${id} + ${into} px${banner ? ', a banner above' : ''}`, async () => {
      await scrollToY(page, await page.evaluate((x) => document.getElementById(x).getBoundingClientRect().top + scrollY, id) + into);
      const seen = await page.evaluate((x) => {
        const r = document.getElementById(x).getBoundingClientRect();
        return r.top < innerHeight && r.bottom > 0;
      }, id);
      assert.ok(seen, `#${id} is in the window`);
      const before = await readerView(page);
      next(++n);
      await pollOnce(page);
      const after = await readerView(page, before.path);
      assert.ok(after.top !== null, `${before.path} is still there`);
      if (banner) {
        // A banner's height need not be a whole number of pixels; the
        // browser moves the page by whole pixels.
        assert.ok(after.scrollY > before.scrollY, `${after.scrollY} after ${before.scrollY}`);
        assert.ok(Math.abs(after.top - before.top) < 1, `${after.top} after ${before.top}`);
      } else {
        assert.equal(after.scrollY, before.scrollY);
        assert.equal(after.top, before.top);
      }
    });
  }
  await close();
});

test('section and host links land on their target, smooth or instant', async (t) => {
  for (const motion of ['no-preference', 'reduce']) {
    await t.test(motion, async () => {
      const { page, close } = await openDashboard({ motion });
      const sections = await page.locator('#sideNav a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
      assert.equal(sections.length, 10);
      // From the top of the page to each section in turn, then back up, with
      // the host cards' links among them. A target lands its scroll margin
      // (70 px for a host card) below the page's scroll padding (16 px), or,
      // near the end of the page, as far as the page goes.
      const hosts = ['#host-h5', '#host-h2'];
      const route = [...sections, ...hosts, ...sections.slice(0, -1).reverse(), hosts[0]];
      for (const href of route) {
        await page.click(`.side a[href="${href}"]`);
        // Until the page has moved and stands still for ten frames (or has
        // not moved in the first thirty).
        await page.evaluate(() => new Promise((resolve) => {
          const start = scrollY;
          let last = start;
          let still = 0;
          let frames = 0;
          const frame = () => {
            still = scrollY === last ? still + 1 : 0;
            last = scrollY;
            frames++;
            if (still >= 10 && (scrollY !== start || frames >= 30)) resolve();
            else requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }));
        const { top, end } = await page.evaluate((id) => ({
          top: document.getElementById(id).getBoundingClientRect().top,
          end: scrollY >= document.documentElement.scrollHeight - innerHeight - 1,
        }), href.slice(1));
        const want = href.startsWith('#host-') ? 86 : 16;
        if (!end) assert.ok(Math.abs(top - want) < 1, `${href}: top ${top}`);
        else assert.ok(top >= want - 1 && top < 900, `${href}: top ${top} at the end of the page`);
      }
      await close();
    });
  }
});

test('find in page reaches text off screen, and the data tables work after polls off screen', async () => {
  const { page, set, close } = await openDashboard({ motion: 'reduce' });
  // Both tables open, then the reader goes to the end of the page and two
  // polls draw the orbit, the chart and their tables off screen.
  await page.click('#orbitTableBtn');
  await page.click('#tblBtn');
  await scrollToY(page, 1e6);
  for (const n of [1, 2]) {
    set(fleet(n));
    await pollOnce(page);
  }
  // Texts of several sections above the window, found as the browser's find
  // does from the top of the page, which scrolls each into view when it is
  // the one asked for.
  const expected = await page.evaluate(() => ({
    orbit: dateTime(ORBIT_ROWS[5].timestamp),
    chart: fmt(CHART_TABLE.rows[3].cells[2].total),
    update: document.querySelector('#updGrid .cmd code').textContent,
  }));
  for (const [text, inside] of [['Pi-hole 6', '#hostGrid'], [expected.update, '#updGrid'], [expected.orbit, '#orbitTable'],
    [expected.chart, '#tbl'], ['Blocklists now', '#lists']]) {
    const found = await page.evaluate(async ([needle, box]) => {
      getSelection().removeAllRanges();
      window.scrollTo({ top: 0, behavior: 'instant' });
      // The next match, as often as a reader would press Enter.
      for (let i = 0; i < 100 && window.find(needle, true, false, true); i++) {
        const range = getSelection().getRangeAt(0);
        if (!document.querySelector(box).contains(range.startContainer)) continue;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return { top: range.getBoundingClientRect().top };
      }
      return null;
    }, [text, inside]);
    assert.ok(found, `"${text}" found in ${inside}`);
    assert.ok(found.top >= 0 && found.top < 900, `"${text}" scrolled into view: top ${found.top}`);
  }
  // The tables as drawn off screen, read once they are on screen again.
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.locator('#orbitTable').scrollIntoViewIfNeeded();
  await frames();
  const orbit = await page.evaluate(() => ({
    rows: document.querySelectorAll('#orbitTable tbody tr').length,
    first: [...document.querySelector('#orbitTable tbody tr').cells].map((c) => c.innerText),
    want: [dateTime(ORBIT_ROWS[0].timestamp), fmt(ORBIT_ROWS[0].total), fmt(ORBIT_ROWS[0].blocked), 'Complete'],
  }));
  assert.equal(orbit.rows, 48);
  assert.deepEqual(orbit.first, orbit.want);
  await page.locator('#tbl').scrollIntoViewIfNeeded();
  await frames();
  const chart = await page.evaluate(() => ({
    rows: document.querySelectorAll('#tbl tbody tr').length,
    newest: [...document.querySelector('#tbl tbody tr').cells].map((c) => c.innerText),
    want: (() => {
      const row = CHART_TABLE.rows[CHART_TABLE.rows.length - 1];
      return [hhmm(row.start), ...row.cells.map((c) => fmt(c.total)), fmt(row.cells.reduce((a, c) => a + c.total, 0))];
    })(),
    drawn: Number(document.getElementById('chartBox').dataset.width),
  }));
  assert.equal(chart.rows, 48);
  assert.deepEqual(chart.newest, chart.want);
  assert.ok(chart.drawn > 0, 'the chart was drawn at its width');
  assert.ok(await page.locator('#chartBox svg path.bar').count() > 0, 'the chart has bars');
  await close();
});
