// The presentation view in Chromium against the demo server: started only by
// privacy=1, the hidden parts, "Pi-hole N" labels in the chart legend (also
// after a resize) and the orbit inspector, real labels back at once when it is
// turned off, and the traffic table's "Device N" numbering by the order of the
// traffic result whatever the sort.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openPage, withServerAndBrowser } from './browser.mjs';
import { demoState } from './fixtures/orbit-fixtures.mjs';

let realLabels;

const env = withServerAndBrowser({ demo: true }, {
  async setUp({ server }) {
    realLabels = (await demoState(server)).hosts.map((x) => x.label);
  },
});

// Every section drawn: the tests read views off screen as drawn text.
async function openView(target) {
  const opened = await openPage(env.browser, env.server, target, { allDrawn: true });
  await opened.page.waitForSelector('#chartLegend span');
  await opened.page.waitForSelector('#deviceTable tbody tr');
  return opened;
}

// The label text of each legend entry (its colour swatch and count left out),
// which stands isolated in an element of its own.
const legend = (page) => page.locator('#chartLegend > span').evaluateAll((list) => list.map((s) =>
  s.querySelector('bdi').textContent));
const inspectorHosts = (page) => page.locator('#orbitInspector .orbit-by-host li > span:first-child').allTextContents();
const deviceRows = (page) => page.locator('#deviceTable tbody tr').evaluateAll((rows) => rows.map((r) =>
  [r.querySelector('strong').textContent, r.querySelector('.traffic-address').textContent]));

const HIDDEN = ['#hosts', '#apps', '#lists', '#updates', '#sideHosts', '#addBtn', '#banners', '#routerSetup',
  '#top .top-domains', '#top .top-devices'];

async function visibility(page) {
  const out = {};
  for (const sel of [...HIDDEN, '#top .top-blocked', '#privacyNote']) out[sel] = await page.locator(sel).isVisible();
  return out;
}

describe('starting the presentation view', () => {
  const starts = [['?privacy=1', true], ['?privacy=true', false], ['?privacy=0', false], ['', false]];
  for (const [query, on] of starts) {
    test(`${query || 'no query'} ${on ? 'starts in it' : 'does not'}`, async () => {
      const { page, close } = await openView(`/${query}`);
      const button = page.locator('#privacyBtn');
      assert.equal(await page.evaluate(() => PRESENTATION), on);
      assert.equal(await page.locator('body').evaluate((b) => b.classList.contains('privacy')), on);
      assert.equal(await button.getAttribute('aria-pressed'), String(on));
      assert.equal(await button.textContent(), on ? 'Presentation view on' : 'Presentation view');
      assert.equal(await page.locator('#privacyNote').isVisible(), on);
      assert.deepEqual(await legend(page), on ? realLabels.map((_, i) => `Pi-hole ${i + 1}`) : realLabels);
      await close();
    });
  }
});

describe('in the presentation view', () => {
  test('hidden parts, presentation labels and their survival of a resize', async () => {
    const { page, close } = await openView('/?privacy=1');
    const seen = await visibility(page);
    for (const sel of HIDDEN) assert.equal(seen[sel], false, `${sel} is hidden`);
    assert.equal(seen['#top .top-blocked'], true, 'Top blocked stays');
    assert.equal(await page.locator('#privacyNote').textContent(),
      'Presentation view hides device names and addresses on screen. Live data remains in the API. Use server demo mode for public screenshots. Top blocked domains stay visible.');
    const labels = realLabels.map((_, i) => `Pi-hole ${i + 1}`);
    assert.deepEqual(await inspectorHosts(page), labels);
    const before = Number(await page.locator('#chartBox').getAttribute('data-width'));
    await page.setViewportSize({ width: 1000, height: 800 });
    await page.waitForFunction((w) => Number(document.querySelector('#chartBox').dataset.width) !== w, before);
    assert.deepEqual(await legend(page), labels, 'the legend keeps the labels after a resize');
    const text = await page.locator('body').innerText();
    for (const real of realLabels) assert.equal(text.includes(real), false, `${real} is not on screen`);
    await close();
  });

  test('turning it off shows the real labels at once, turning it on again hides them', async () => {
    const { page, close } = await openView('/?privacy=1');
    const button = page.locator('#privacyBtn');
    await button.click();
    assert.deepEqual([await button.getAttribute('aria-pressed'), await button.textContent()], ['false', 'Presentation view']);
    assert.deepEqual(await legend(page), realLabels);
    assert.deepEqual(await inspectorHosts(page), realLabels);
    assert.equal(await page.locator('#privacyNote').isVisible(), false);
    assert.equal(await page.locator('#hosts').isVisible(), true);
    assert.deepEqual((await deviceRows(page))[0], ['Living room TV', '192.0.2.10']);
    assert.match(await page.locator('.traffic-source').textContent(), /^demo · /);
    await button.click();
    assert.deepEqual([await button.getAttribute('aria-pressed'), await button.textContent()], ['true', 'Presentation view on']);
    assert.deepEqual(await legend(page), realLabels.map((_, i) => `Pi-hole ${i + 1}`));
    assert.deepEqual((await deviceRows(page))[0], ['Device 1', 'address hidden']);
    await close();
  });

  test('switching it on while the device search has the focus still hides the device names', async () => {
    const { page, close } = await openView('/');
    await page.locator('#deviceSearch').focus();
    // Some browsers leave the focus where it was when a button is clicked.
    await page.evaluate(() => document.getElementById('privacyBtn').click());
    assert.deepEqual((await deviceRows(page))[0], ['Device 1', 'address hidden']);
    assert.match(await page.locator('.traffic-source').textContent(), /^Traffic source · /);
    await close();
  });

  test('devices are numbered by the traffic result, whatever the sort', async () => {
    const { page, close } = await openView('/?privacy=1');
    assert.match(await page.locator('.traffic-source').textContent(), /^Traffic source · last 24 hours · /);
    const sorts = {
      total: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
      tx_bytes: [2, 5, 8, 3, 1, 7, 4, 6, 9, 10],
      rx_bytes: [1, 2, 3, 4, 6, 7, 5, 9, 8, 10],
      label: [1, 10, 2, 3, 4, 5, 6, 7, 8, 9],
    };
    for (const [value, order] of Object.entries(sorts)) {
      await page.locator('#deviceSort').selectOption(value);
      assert.deepEqual(await deviceRows(page), order.map((n) => [`Device ${n}`, 'address hidden']), value);
    }
    const filters = [['Work laptop', 0], ['192.0.2', 0], ['laptop', 0], ['device 1', 2], ['Device 7', 1], ['hidden', 10]];
    for (const [text, count] of filters) {
      await page.locator('#deviceSearch').fill(text);
      assert.equal(await page.locator('#deviceTable caption').textContent(), `${count} of 10 devices`, text);
    }
    await close();
  });
});
