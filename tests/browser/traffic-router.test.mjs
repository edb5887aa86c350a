// The router finder in Chromium. Only the demo server answers a discovery
// itself (its demo answer contacts nothing); every other case routes
// POST /api/setup/router to a fixture answer, so no test ever sends a
// discovery towards a router or the machine's gateway.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openPage, refused, withServerAndBrowser } from './browser.mjs';
import { fixture } from './fixtures/orbit-fixtures.mjs';

const env = withServerAndBrowser({ demo: true });

const BAD_ADDRESS = "Use the router's private IPv4 address, without a port or URL.";
const LOCKED = 'Open Ombrel on the computer that runs it, or use its setup link, to find the router.';

// Opens the page with the router endpoint answered by `answer(body)`
// ({ status, body }), or by the demo server when `answer` is null. Returns the
// page and the list of request bodies and headers sent to the endpoint.
async function openFinder(answer) {
  const sent = [];
  const opened = await openPage(env.browser, env.server, '/', {
    beforeGoto: async (page) => {
      page.on('request', (r) => {
        if (r.url().endsWith('/api/setup/router')) sent.push({ method: r.method(), body: r.postData(), headers: r.headers() });
      });
      if (!answer) return;
      await page.route('**/api/setup/router', async (route, request) => {
        const { status = 200, body, wait } = await answer(JSON.parse(request.postData() || '{}'));
        if (wait) await wait;
        await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
      });
    },
  });
  await opened.page.waitForSelector('#trafficBody > *');
  return { ...opened, sent };
}

async function openBlock(page) {
  await page.locator('#routerSetup summary').click();
  await page.waitForFunction(() => document.querySelector('#routerResult').childElementCount > 0);
  await page.waitForFunction(() => document.querySelector('#findRouterBtn').getAttribute('aria-disabled') !== 'true');
}

const result = (page) => page.locator('#routerResult');

// Closes and reopens the block and waits for the toggle event of its
// opening to have run (the page's handler first, as it listened first). The
// closing's own toggle event comes at a time of its own, and may come once
// the test listens: it finds the block closed.
async function reopen(page) {
  await page.locator('#routerSetup summary').click();
  await page.evaluate(() => {
    const block = document.querySelector('#routerSetup');
    window.reopened = new Promise((resolve) => block.addEventListener('toggle', function seen() {
      if (!block.open) return;
      block.removeEventListener('toggle', seen);
      resolve();
    }));
  });
  await page.locator('#routerSetup summary').click();
  await page.evaluate(() => window.reopened);
}

describe('router finder in demo mode', () => {
  test('the first opening finds the demo router once; a second opening starts nothing', async () => {
    const { page, sent, close } = await openFinder(null);
    assert.equal(await page.locator('#routerLive').getAttribute('role'), 'status');
    assert.equal(sent.length, 0, 'nothing before the block is opened');
    await openBlock(page);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].method, 'POST');
    assert.equal(sent[0].body, '{}');
    assert.equal(sent[0].headers['x-tarvolin'], '1');
    assert.match(sent[0].headers['content-type'], /^application\/json/);
    const box = result(page);
    assert.equal(await box.locator('.router-message').textContent(), 'Demo discovery. No network is scanned.');
    assert.deepEqual(await box.locator('.router-candidate').locator('strong, p').allTextContents(), [
      'Google / Nest Wifi', '192.0.2.1 · synthetic example', 'Demo router. No network request was made.',
      'Finding a router does not connect its traffic data.']);
    const type = page.getByRole('combobox', { name: 'Router platform' });
    assert.equal(await type.inputValue(), 'google');
    assert.deepEqual(await type.locator('option').allTextContents(),
      ['Google / Nest Wifi', 'OpenWrt', 'UniFi Gateway', 'OPNsense / pfSense', 'Other router']);
    assert.equal(await box.locator('label.router-field > span').textContent(), 'Router type');
    assert.deepEqual(await box.locator('.router-choice p').allTextContents(),
      ['Use Google Home for device usage', 'No supported automatic byte connector in this release']);
    const guide = box.getByRole('link', { name: 'Setup instructions →' });
    assert.deepEqual([await guide.getAttribute('href'), await guide.getAttribute('target')], ['/guide/routers#google', '_blank']);
    await type.selectOption('openwrt');
    assert.deepEqual(await box.locator('.router-choice p').allTextContents(),
      ['Per-device bytes with nlbwmon', 'nlbwmon JSON importer included; collector setup required']);
    assert.equal(await guide.getAttribute('href'), '/guide/routers#openwrt');
    const field = page.getByRole('textbox', { name: 'Router IPv4 address' });
    assert.equal(await field.inputValue(), '192.0.2.1');
    assert.equal(await field.getAttribute('placeholder'), 'Router IPv4 address');
    assert.ok((await box.textContent()).endsWith('After you set up a traffic.json file, Ombrel reads it on each refresh. Ombrel does not ask for your Google password.'));

    await reopen(page);
    assert.equal(await page.locator('#findRouterBtn').isDisabled(), false);
    assert.equal(sent.length, 1, 'the second opening sends nothing');
    assert.equal(await type.inputValue(), 'openwrt', 'the shown result stays');
    await close();
  });

  test('a typed address is sent exactly as typed; the demo server answers with its demo router', async () => {
    const { page, sent, close } = await openFinder(null);
    await openBlock(page);
    await page.getByRole('textbox', { name: 'Router IPv4 address' }).fill('192.168.1.1 ');
    await page.getByRole('button', { name: 'Check this address' }).click();
    await page.waitForFunction(() => document.querySelector('#findRouterBtn').getAttribute('aria-disabled') !== 'true');
    assert.equal(sent.length, 2);
    assert.equal(sent[1].body, '{"address":"192.168.1.1 "}');
    assert.equal(await result(page).locator('.router-message').textContent(), 'Demo discovery. No network is scanned.');
    await close();
  });
});

describe('router finder with routed answers', () => {
  test('no candidate: "Other router" and an empty address field', async () => {
    const { page, close } = await openFinder(() => ({ body: fixture('router-none') }));
    await openBlock(page);
    assert.equal(await result(page).locator('.router-message').textContent(), fixture('router-none').message);
    assert.equal(await result(page).locator('.router-candidate').count(), 0);
    const type = page.getByRole('combobox', { name: 'Router platform' });
    assert.equal(await type.inputValue(), 'other');
    assert.equal(await type.locator('option:checked').textContent(), 'Other router');
    assert.deepEqual(await result(page).locator('.router-choice p').allTextContents(),
      ['Depends on the model', 'Normalized JSON import; check vendor export support']);
    assert.equal(await page.getByRole('textbox', { name: 'Router IPv4 address' }).inputValue(), '');
    await close();
  });

  test('a Google candidate, then an empty field runs automatic discovery again', async () => {
    const bodies = [];
    const { page, close } = await openFinder((body) => {
      bodies.push(body);
      return { body: fixture(bodies.length === 1 ? 'router-google' : 'router-none') };
    });
    await openBlock(page);
    assert.equal(await page.getByRole('combobox', { name: 'Router platform' }).inputValue(), 'google');
    assert.equal(await result(page).locator('.router-candidate .mono').textContent(), '192.168.86.1 · status signature');
    assert.equal(await page.getByRole('textbox', { name: 'Router IPv4 address' }).inputValue(), '192.168.86.1');
    await page.getByRole('textbox', { name: 'Router IPv4 address' }).fill('');
    await page.getByRole('button', { name: 'Check this address' }).click();
    await page.waitForFunction(() => document.querySelector('#routerType')?.value === 'other');
    assert.deepEqual(bodies, [{}, {}]);
    await close();
  });

  test('the server refuses an address with a trailing blank', async () => {
    const { page, sent, close } = await openFinder((body) => (body.address === undefined
      ? { body: fixture('router-google') }
      : { status: 400, body: { error: BAD_ADDRESS } }));
    await openBlock(page);
    await page.getByRole('textbox', { name: 'Router IPv4 address' }).fill('192.168.86.1 ');
    await page.getByRole('button', { name: 'Check this address' }).click();
    await page.waitForSelector('#routerResult .router-error');
    assert.equal(sent[1].body, '{"address":"192.168.86.1 "}');
    assert.equal(await result(page).textContent(), BAD_ADDRESS, 'only the error is shown');
    assert.deepEqual([await page.locator('#findRouterBtn').textContent(), await page.locator('#findRouterBtn').isDisabled()],
      ['Find my router', false]);
    await close(refused(400));
  });

  const refusals = [
    ['locked', 403, 'locked', LOCKED],
    ['a busy server', 429, 'Router discovery is already running.', 'Router discovery is already running.'],
    ['an answer without error text', 500, undefined, 'Error 500'],
  ];
  for (const [name, status, error, shown] of refusals) {
    test(`${name}: "${shown}"`, async () => {
      const { page, close } = await openFinder(() => ({ status, body: error === undefined ? {} : { error } }));
      await openBlock(page);
      assert.equal(await result(page).textContent(), shown);
      await close(refused(status));
    });
  }

  test('a success answer that is JSON null: "No answer from the dashboard."', async () => {
    const { page, close } = await openFinder(() => ({ status: 200, body: null }));
    await openBlock(page);
    assert.equal(await result(page).textContent(), 'No answer from the dashboard.');
    await close();
  });

  test('the button reads "Checking router…" while a discovery runs', async () => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const { page, close } = await openFinder(() => ({ body: fixture('router-none'), wait: gate }));
    await page.locator('#routerSetup summary').click();
    const button = page.locator('#findRouterBtn');
    await page.waitForFunction(() => document.querySelector('#findRouterBtn').getAttribute('aria-disabled') === 'true');
    assert.equal(await button.textContent(), 'Checking router…');
    release();
    await page.waitForFunction(() => document.querySelector('#findRouterBtn').getAttribute('aria-disabled') !== 'true');
    assert.equal(await button.textContent(), 'Find my router');
    await button.click();
    await page.waitForFunction(() => document.querySelector('#findRouterBtn').getAttribute('aria-disabled') !== 'true');
    assert.equal(await page.getByRole('combobox', { name: 'Router platform' }).inputValue(), 'other');
    await close();
  });
});
