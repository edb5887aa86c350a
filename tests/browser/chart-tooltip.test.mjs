// The timeline chart's tooltip with large fleets: every host line and "All"
// stand on screen, whole, whatever the fleet's size, the window's width and
// where the chart and the pointer are; where the tooltip fits it keeps its
// place beside the pointer, and it hides when the pointer leaves the plot.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fontsLoaded, openPage, screenshot, withServerAndBrowser } from './browser.mjs';
import { adminOf, makeHost, makeState, noTraffic } from './fixtures.mjs';

const env = withServerAndBrowser({ server: {} });

function fleet(n) {
  const ids = Array.from({ length: n }, (_, i) => `pi${i}`);
  return {
    state: makeState(ids.map((id, i) => makeHost(id, { label: `Pi-hole ${i + 1}` }))),
    admin: adminOf(Object.fromEntries(ids.map((id) => [id, {}]))),
    traffic: noTraffic,
  };
}

// Scrolls the chart to `where` in the window: its middle, or its plot just
// above the window's bottom edge (the tooltip must then rise to stay on screen).
async function placeChart(page, where) {
  await page.evaluate((where) => {
    const box = document.getElementById('chartBox');
    if (where === 'middle') box.scrollIntoView({ behavior: 'instant', block: 'center' });
    else window.scrollBy({ top: box.getBoundingClientRect().top - (innerHeight - 120), behavior: 'instant' });
  }, where);
  // The chart's panel rises into place at the first drawing.
  await page.evaluate(() => Promise.all(document.getElementById('traffic').getAnimations().map((a) => a.finished)));
}

// Each host line and "All": its box, whether it lies wholly inside the window,
// whether a hit test at its middle finds it (with the tooltip's pointer events
// on for that moment only), and whether its label shows whole.
function tipLines(page) {
  return page.evaluate(() => {
    const tip = document.getElementById('chartTip');
    tip.style.pointerEvents = 'auto';
    const lines = [...tip.querySelectorAll('.tip-hosts .row, .row.all')].map((row) => {
      const r = row.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const label = row.querySelector('bdi');
      return {
        text: row.innerText.replace(/\s+/g, ' '),
        inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && r.width > 0,
        hit: row.contains(hit),
        whole: !label || label.scrollWidth <= label.clientWidth + 1,
      };
    });
    tip.style.pointerEvents = '';
    const r = tip.getBoundingClientRect();
    return { lines, tip: { left: r.left, top: r.top, width: r.width, height: r.height } };
  });
}

const SIZES = [['wide', 1400, 900, 'dark'], ['narrow', 360, 800, 'light']];

for (const n of [24, 128]) {
  for (const [size, width, height, theme] of SIZES) {
    test(`${n} Pi-holes, ${size}: every line of the tooltip is on screen and whole`, async () => {
      const view = await openPage(env.browser, env.server, `/?theme=${theme}`, { width, height, routes: fleet(n) });
      const { page } = view;
      await page.locator('#chartBox svg').waitFor();
      await fontsLoaded(page);
      for (const where of ['middle', 'low']) {
        await placeChart(page, where);
        const plot = await page.locator('#chartBox svg').boundingBox();
        for (const at of [0.95, 0.05]) {
          const x = plot.x + 44 + (plot.width - 48) * at;
          const y = Math.min(plot.y + plot.height / 2, height - 20);
          await page.mouse.move(x, y);
          await page.locator('#chartTip').waitFor();
          const { lines, tip } = await tipLines(page);
          const context = `${where}, pointer at ${at}`;
          assert.equal(lines.length, n + 1, context);
          assert.match(lines[0].text, /^Pi-hole 1 \d+$/);
          assert.match(lines[n].text, /^All [\d,]+$/);
          assert.deepEqual(lines.filter((l) => !(l.inside && l.hit && l.whole)), [], `${context}: lines cut, hidden or shortened`);
          // Where it fits, the tooltip stands 16 pixels beside the pointer and
          // 8 pixels below the plot's top.
          if (n === 24 && size === 'wide' && where === 'middle') {
            const near = (a, b) => Math.abs(a - b) < 0.5;
            assert.ok(near(tip.top, plot.y + 8), `${context}: top ${tip.top}, plot ${plot.y}`);
            const edge = at > 0.5 ? tip.left + tip.width : tip.left;
            assert.ok(near(edge, at > 0.5 ? x - 16 : x + 16), `${context}: edge ${edge}, pointer ${x}`);
          }
          if (where === 'middle' && at > 0.5) await screenshot(page, `tooltip-${n}-${size}-${theme}`, { fullPage: false });
        }
      }
      const plot = await page.locator('#chartBox svg').boundingBox();
      await page.mouse.move(plot.x + plot.width / 2, plot.y + plot.height + 30);
      assert.equal(await page.locator('#chartTip').isVisible(), false, 'hidden once the pointer leaves the plot');
      await view.close();
    });
  }
}
