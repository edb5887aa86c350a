// The demo page checked by axe-core in headless Chromium, wide and narrow,
// dark and light, and the router guide page, wide and narrow: no box that
// scrolls sideways is out of the keyboard's reach, and the headings keep
// their order. Every box that can scroll sideways is a named region with a
// tab stop, whose focus ring has room to show; Tab reaches one and the arrow
// keys scroll it. axe comes from
// node_modules, put into the page as a script of its own, so it makes no
// request. Screenshots of a focused box land in build/screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import { drawSections, fontsLoaded, openPage, screenshot, withServerAndBrowser } from './browser.mjs';
import { drawn } from './fixtures.mjs';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const env = withServerAndBrowser({ demo: true });

const RULES = ['scrollable-region-focusable', 'heading-order'];

// Each case: window size, theme, and the scroll box (by its name) that Tab
// reaches from the control before it. Wide: the second download address
// under "Blocklist options", longer than its box at any width, after the
// first one's copy button. Narrow: the App check table, wider than the window
// there, after the timeline's table button while that table is closed.
const WIDE = { size: 'wide', width: 1400, height: 900, from: '.reco-card:nth-child(1) .copy-btn',
  box: 'Download address of HaGeZi Threat Intelligence Feeds (medium)' };
const NARROW = { size: 'narrow', width: 390, height: 844, from: '#tblBtn', box: 'App check table' };
const CASES = [WIDE, NARROW].flatMap((c) => ['dark', 'light'].map((theme) => ({ ...c, theme })));

// The demo page with every view drawn from the demo documents.
async function demoPage({ width, height, theme }) {
  const view = await openPage(env.browser, env.server, `/?theme=${theme}`, {
    width, height, contextOptions: { reducedMotion: 'reduce' },
  });
  await drawn(view.page);
  await view.page.waitForFunction(() => adminLoaded());
  for (const selector of ['#appTable table', '#listTable table', '#reco code', '#updGrid code', '#deviceTable table']) {
    await view.page.locator(selector).first().waitFor();
  }
  await fontsLoaded(view.page);
  return view;
}

// The boxes of the page that scroll sideways as they are shown: each with its
// name, tab stop and role, and whether its focus ring (`ring` pixels beyond
// its border) leaves the window or a box that clips it. The sidebar is left
// out: it scrolls only up and down (overflow-y, which makes the computed
// overflow-x auto too), and its links are its tab stops.
function scrollBoxes(page, ring) {
  return page.evaluate((ring) => {
    const scrolls = (s) => s.overflowX === 'auto' || s.overflowX === 'scroll';
    const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible' || /paint|strict|content/.test(s.contain);
    const boxes = [...document.querySelectorAll('body *')]
      .filter((el) => scrolls(getComputedStyle(el)) && el.getClientRects().length && !el.matches('aside.side'));
    return boxes.map((el) => {
      const r = el.getBoundingClientRect();
      const outer = { left: r.left - ring, right: r.right + ring, top: r.top - ring, bottom: r.bottom + ring };
      const clippedBy = [];
      if (outer.left < 0 || outer.right > document.documentElement.clientWidth) clippedBy.push('the window');
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        if (!clips(getComputedStyle(up))) continue;
        const u = up.getBoundingClientRect();
        const inner = { left: u.left + up.clientLeft, top: u.top + up.clientTop };
        if (outer.left < inner.left || outer.right > inner.left + up.clientWidth || outer.top < inner.top ||
            outer.bottom > inner.top + up.clientHeight) clippedBy.push(up.id || up.className);
      }
      const what = el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') + ` "${el.textContent.slice(0, 40)}"`;
      return { what, name: el.getAttribute('aria-label'), tabindex: el.getAttribute('tabindex'), role: el.getAttribute('role'), clippedBy };
    });
  }, ring);
}

// The violations of RULES that axe finds on the page as it stands.
async function axeViolations(page) {
  await page.addScriptTag({ content: axeSource });
  return page.evaluate(async (rules) => {
    const result = await axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, RULES);
}

for (const c of [WIDE, NARROW]) {
  test(`router guide, ${c.size}: every box that scrolls sideways is a named region the keyboard reaches`, async () => {
    const view = await openPage(env.browser, env.server, '/guide/routers', { width: c.width, height: c.height });
    const { page } = view;
    await fontsLoaded(page);
    assert.deepEqual(await axeViolations(page), []);
    const boxes = await scrollBoxes(page, 4);
    assert.deepEqual(boxes.map(({ name, tabindex, role, clippedBy }) => ({ name, tabindex, role, clippedBy })), [
      { name: 'Router families and where to see device usage', tabindex: '0', role: 'region', clippedBy: [] },
      { name: "Commands that export and import nlbwmon's data", tabindex: '0', role: 'region', clippedBy: [] },
    ]);
    await view.close();
  });
}

for (const c of CASES) {
  test(`${c.size} ${c.theme}: axe finds no unreachable scroll box and no skipped heading level`, async () => {
    const view = await demoPage(c);
    const { page } = view;
    // The two tables that open on request hold scroll boxes too.
    await page.click('#orbitTableBtn');
    await page.click('#tblBtn');
    await page.locator('#orbitTable table').waitFor();
    await page.locator('#tbl table').waitFor();
    await drawSections(page);
    assert.deepEqual(await axeViolations(page), []);

    // The page's focus ring lies 2 pixels out and is 2 pixels wide.
    const boxes = await scrollBoxes(page, 4);
    for (const { what, name, tabindex, role, clippedBy } of boxes) {
      assert.deepEqual({ named: Boolean(name), tabindex, role, clippedBy }, { named: true, tabindex: '0', role: 'region', clippedBy: [] }, what);
    }
    const names = boxes.map((b) => b.name);
    assert.equal(new Set(names).size, names.length, `names repeat: ${names.join(' | ')}`);
    assert.deepEqual(names.filter((n) => n.endsWith(' table')),
      ['DNS orbit data table', 'Device traffic table', 'DNS timeline table', 'App check table', 'Blocklist table']);
    assert.deepEqual(names.filter((n) => n.startsWith('Download address of ')), ['Download address of HaGeZi Multi PRO (adblock)',
      'Download address of HaGeZi Threat Intelligence Feeds (medium)', 'Download address of StevenBlack Unified hosts']);
    const commands = names.filter((n) => / command for /.test(n));
    assert.equal(commands.length, await page.locator('#updGrid .cmd').count());
    assert.ok(commands.includes('Upgrade OS command for Den mini PC'), commands.join(' | '));
    await view.close();
  });

  test(`${c.size} ${c.theme}: Tab reaches a scroll box, which shows the focus ring and scrolls with ArrowRight`, async () => {
    const view = await demoPage(c);
    const { page } = view;
    const box = page.getByRole('region', { name: c.box, exact: true });
    assert.ok(await box.evaluate((el) => el.scrollWidth > el.clientWidth), `${c.box} is no wider than its box`);
    await page.focus(c.from);
    await page.keyboard.press('Tab');
    const ring = await box.evaluate((el) => {
      const s = getComputedStyle(el);
      const token = getComputedStyle(document.documentElement).getPropertyValue('--focus-ring').trim();
      const [r, g, b] = token.slice(1).match(/../g).map((x) => parseInt(x, 16));
      return { focused: el === document.activeElement && el.matches(':focus-visible'), style: s.outlineStyle,
        width: s.outlineWidth, offset: s.outlineOffset, color: s.outlineColor === `rgb(${r}, ${g}, ${b})` };
    });
    assert.deepEqual(ring, { focused: true, style: 'solid', width: '2px', offset: '2px', color: true });
    assert.equal(await box.evaluate((el) => el.scrollLeft), 0);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((el) => el.scrollLeft > 0, await box.elementHandle());
    await screenshot(page, `accessibility-focus-${c.size}-${c.theme}`, { fullPage: false });
    await view.close();
  });
}
