// The device traffic view in Chromium against the demo server, with routed
// traffic results for the other statuses: the status tag, the figures and
// source line, search by label and by address, every sort, a poll that
// leaves the view alone while the user types; screenshots in both themes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openPage, screenshotDir, withServerAndBrowser } from './browser.mjs';
import { fixture, shootSection } from './fixtures/orbit-fixtures.mjs';

const env = withServerAndBrowser({ demo: true });

async function openTraffic(options = {}, target = '/') {
  const opened = await openPage(env.browser, env.server, target, options);
  await opened.page.waitForFunction(() => document.querySelector('#trafficBody').childElementCount > 0);
  return opened;
}

const deviceNames = (page) => page.locator('#deviceTable tbody td:first-child strong').allTextContents();
const caption = (page) => page.locator('#deviceTable caption').textContent();
const tag = (page) => page.locator('#trafficTag').evaluate((t) => [t.textContent, t.classList.contains('warn')]);

describe('demo traffic', () => {
  test('tag, figures, source line, demo note and table', async () => {
    const { page, close } = await openTraffic();
    assert.deepEqual(await tag(page), ['Sample data', false]);
    assert.deepEqual(await page.locator('.traffic-figure').allTextContents(),
      ['Downloaded39.62 GB', 'Uploaded9.81 GB', 'Combined49.43 GB']);
    // The demo's times are those of each poll's answer: the line and the
    // document it was drawn from are read together.
    const { line, times } = await page.evaluate(() => ({
      line: document.querySelector('.traffic-source').textContent,
      times: [TRAFFIC.period_start, TRAFFIC.period_end, TRAFFIC.observed_at].map((t) => dateTime(t)),
    }));
    assert.equal(line, `demo · last 24 hours · ${times[0]} – ${times[1]} · observed ${times[2]}`);
    assert.equal(await page.locator('.traffic-demo').textContent(), 'Made-up device totals. This is not a connection to your router.');
    assert.equal(await page.locator('.traffic-banner').count(), 0);
    assert.equal(await caption(page), '10 of 10 devices');
    assert.deepEqual(await page.locator('#deviceTable thead th').allTextContents(), ['Device', 'Downloaded', 'Uploaded', 'Share of total']);
    assert.deepEqual(await page.locator('#deviceTable tbody tr').first().locator('td').allTextContents(),
      ['Living room TV192.0.2.10', '18.4 GB', '610 MB', '38.5%']);
    const bar = await page.locator('#deviceTable tbody tr').first().locator('.traffic-bar > span')
      .evaluateAll((parts) => parts.map((p) => p.style.width));
    assert.deepEqual(bar, ['37.22%', '1.23%']);
    assert.equal(await page.getByLabel('Filter devices').getAttribute('placeholder'), 'Find a device…');
    assert.deepEqual(await page.getByLabel('Sort device traffic').locator('option').evaluateAll((o) => o.map((x) => [x.value, x.textContent])),
      [['total', 'Most data first'], ['rx_bytes', 'Most downloaded'], ['tx_bytes', 'Most uploaded'], ['label', 'Device name']]);
    const link = page.getByRole('link', { name: 'Router options and setup →' });
    assert.deepEqual([await link.getAttribute('href'), await link.getAttribute('target')], ['/guide/routers', '_blank']);
    await close();
  });

  test('search by label and by part of an address', async () => {
    const { page, close } = await openTraffic();
    const search = page.locator('#deviceSearch');
    const cases = [
      ['LAPTOP', ['Work laptop'], '1 of 10 devices'],
      ['phone', ['Phone A', 'Phone B'], '2 of 10 devices'],
      ['192.0.2.9', ['Door camera'], '1 of 10 devices'],
      ['2.1', ['Living room TV', 'Kitchen speaker', 'Thermostat'], '3 of 10 devices'],
      ['router', [], '0 of 10 devices'],
      ['', null, '10 of 10 devices'],
    ];
    for (const [text, names, count] of cases) {
      await search.fill(text);
      if (names) assert.deepEqual(await deviceNames(page), names, text);
      assert.equal(await caption(page), count, text);
    }
    await close();
  });

  test('every sort of the demo devices', async () => {
    const { page, close } = await openTraffic();
    const sorts = {
      total: ['Living room TV', 'Work laptop', 'Phone A', 'Game console', 'Backup NAS', 'Tablet', 'Phone B', 'Door camera', 'Kitchen speaker', 'Thermostat'],
      rx_bytes: ['Living room TV', 'Work laptop', 'Phone A', 'Game console', 'Tablet', 'Phone B', 'Backup NAS', 'Kitchen speaker', 'Door camera', 'Thermostat'],
      tx_bytes: ['Work laptop', 'Backup NAS', 'Door camera', 'Phone A', 'Living room TV', 'Phone B', 'Game console', 'Tablet', 'Kitchen speaker', 'Thermostat'],
      label: ['Backup NAS', 'Door camera', 'Game console', 'Kitchen speaker', 'Living room TV', 'Phone A', 'Phone B', 'Tablet', 'Thermostat', 'Work laptop'],
    };
    for (const [value, names] of Object.entries(sorts)) {
      await page.locator('#deviceSort').selectOption(value);
      assert.deepEqual(await deviceNames(page), names, value);
    }
    await close();
  });

  test('a poll leaves the view alone while the user types; the next render keeps the filter and sort', async () => {
    let answer = fixture('traffic-ok');
    const { page, close } = await openTraffic({ routes: { traffic: () => answer } });
    await page.locator('#deviceSort').selectOption('label');
    const search = page.locator('#deviceSearch');
    await search.click();
    await page.keyboard.type('a');
    answer = { ...fixture('traffic-stale'), source: 'collector',
      devices: [{ label: 'apricot tablet', address: '192.0.2.99', rx_bytes: 5, tx_bytes: 5 }] };
    await page.evaluate(() => poll());
    assert.equal(await page.evaluate(() => TRAFFIC.status), 'stale');
    assert.deepEqual(await tag(page), ['Measured data', false], 'the tag waits too');
    assert.equal(await page.locator('.traffic-banner').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'deviceSearch');
    await page.keyboard.type('p');
    assert.equal(await search.inputValue(), 'ap');
    assert.deepEqual(await deviceNames(page), ['ábaco laptop', 'apple TV'], 'the table keeps to the result shown');
    await page.locator('#deviceSort').focus();
    await page.evaluate(() => poll());
    assert.equal(await page.locator('.traffic-banner').count(), 0, 'nor while the sort list has the focus');
    await page.locator('#orbitTableBtn').focus();
    await page.evaluate(() => poll());
    assert.deepEqual(await tag(page), ['Old data', true]);
    assert.match(await page.locator('.traffic-source').textContent(), /^collector · /);
    assert.equal(await page.locator('#deviceSearch').inputValue(), 'ap');
    assert.equal(await page.locator('#deviceSort').inputValue(), 'label');
    assert.deepEqual(await deviceNames(page), ['apricot tablet']);
    await close();
  });
});

describe('routed traffic results', () => {
  test('ok: measured figures, collation and stable sorts, a device without address', async () => {
    const { page, close } = await openTraffic({ routes: { traffic: fixture('traffic-ok') } });
    assert.deepEqual(await tag(page), ['Measured data', false]);
    assert.deepEqual(await page.locator('.traffic-figure strong').allTextContents(), ['4.5 GB', '3.5 GB', '8 GB']);
    assert.match(await page.locator('.traffic-source').textContent(), /^nlbwmon · home router · Dec 1, 12:00 AM – Dec 15, 10:00 AM · observed Dec 15, 10:00 AM$/);
    assert.equal(await page.locator('.traffic-demo').count(), 0);
    const sorts = {
      total: ['Zebra tablet', 'apple TV', 'ábaco laptop', "Émile's phone"],
      rx_bytes: ['Zebra tablet', 'apple TV', 'ábaco laptop', "Émile's phone"],
      tx_bytes: ['apple TV', 'Zebra tablet', 'ábaco laptop', "Émile's phone"],
      label: ['ábaco laptop', 'apple TV', "Émile's phone", 'Zebra tablet'],
    };
    for (const [value, names] of Object.entries(sorts)) {
      await page.locator('#deviceSort').selectOption(value);
      assert.deepEqual(await deviceNames(page), names, value);
    }
    const emile = page.locator('#deviceTable tbody tr', { hasText: 'Émile' });
    assert.equal(await emile.locator('.traffic-address').textContent(), 'No address supplied');
    for (const [text, names] of [['fd00::1', ['ábaco laptop']], ['0.0.7', ['apple TV']], ['no address', []], ['émile', ["Émile's phone"]]]) {
      await page.locator('#deviceSearch').fill(text);
      assert.deepEqual(await deviceNames(page), names, text);
    }
    await close();
  });

  const statuses = [
    ['stale', 'Old data', true],
    ['error', 'Data file rejected', true],
    ['unavailable', 'Not connected', false],
  ];
  for (const [name, text, warn] of statuses) {
    test(`${name}: tag "${text}"`, async () => {
      const result = fixture(`traffic-${name}`);
      const { page, close } = await openTraffic({ routes: { traffic: result } });
      assert.deepEqual(await tag(page), [text, warn]);
      if (name === 'stale') {
        assert.equal(await page.locator('.traffic-banner').textContent(),
          'This data is old. The totals cover the period shown above. They do not show current traffic.');
        assert.equal(await caption(page), '4 of 4 devices');
      } else {
        const block = page.locator('.traffic-none');
        assert.equal(await block.locator('h3').textContent(), 'DNS counts are not data usage.');
        assert.equal(await block.locator('.traffic-message').textContent(), result.message);
        assert.equal(await page.locator('#deviceTable').count(), 0);
        const link = block.getByRole('link', { name: 'See router options and setup →' });
        assert.deepEqual([await link.getAttribute('href'), await link.getAttribute('target')], ['/guide/routers', '_blank']);
      }
      await close();
    });
  }

  test('a status named like a property of every object is not connected', async () => {
    const { page, close } = await openTraffic({ routes: { traffic: { status: 'constructor', message: 'x' } } });
    assert.deepEqual(await tag(page), ['Not connected', false]);
    await close();
  });

  test('a result without message, and a traffic fetch that fails', async () => {
    let answer = { ...fixture('traffic-unavailable'), message: '' };
    const { page, close } = await openTraffic({ routes: { traffic: () => answer } });
    assert.equal(await page.locator('.traffic-message').textContent(), 'No traffic source is connected.');
    answer = { status: 200, body: 'not json' };
    await page.evaluate(() => poll());
    assert.equal(await page.locator('.traffic-message').textContent(), 'Traffic source is not available.');
    assert.deepEqual(await tag(page), ['Not connected', false]);
    await close();
  });

  test('before the first poll the view waits for a traffic source', async () => {
    const { page, close } = await openPage(env.browser, env.server, '/');
    const shown = await page.evaluate(() => {
      const saved = TRAFFIC;
      TRAFFIC = null;
      renderTraffic();
      const text = document.querySelector('#trafficBody .traffic-message').textContent;
      TRAFFIC = saved;
      renderTraffic();
      return text;
    });
    assert.equal(shown, 'Waiting for a traffic source.');
    await close();
  });
});

describe('traffic screenshots', () => {
  for (const theme of ['dark', 'light']) {
    for (const [size, width] of [['wide', 1400], ['narrow', 420]]) {
      test(`${theme}, ${size}`, async () => {
        const { page, close } = await openTraffic({ width, height: 900 }, `/?theme=${theme}`);
        await shootSection(page, '#devices', `traffic-${theme}-${size}`, screenshotDir);
        await close();
      });
    }
  }
});
