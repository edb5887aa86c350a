// The setup dialog and the router finder used with the keyboard alone: after
// every step the focus is on the control that was used, or where the next
// step is, never on the page itself; every message is written into a live
// region that was in the page before it (errors as alerts); and the
// connection state is announced once at any width. Against the real server
// with fake Pi-holes on 127.0.0.2 and 127.0.0.3; the scan and the router
// finder are answered in the browser, so nothing beyond loopback is tried.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage, refused, stillClock, withServersAndBrowser } from './browser.mjs';
import { startFakePihole } from '../e2e/harness.mjs';

let kitchen; // needs the password "secret"
let hall;    // needs none

const env = withServersAndBrowser({ fleet: { extraArgs: ['--poll', '1h'] }, demo: { demo: true } }, {
  async setUp() {
    kitchen = await startFakePihole({ address: '127.0.0.2', password: 'secret' });
    hall = await startFakePihole({ address: '127.0.0.3' });
  },
});

// A route whose answers wait until released, one release each, whether the
// release comes before the request or after it.
function heldRoute(answer) {
  const waiting = [];
  let early = 0;
  const handler = async (route) => {
    if (early > 0) early--;
    else await new Promise((resolve) => waiting.push(resolve));
    const { status = 200, body } = answer();
    await route.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
  };
  const release = () => {
    const next = waiting.shift();
    if (next) next();
    else early++;
  };
  return { handler, release };
}

// Records, in the page, every text that the live regions take, with the role
// they have then. The observer holds the regions as the page had them at
// the start: a region made anew later would record nothing.
function recordAnnouncements(page) {
  return page.evaluate(() => {
    window.announced = [];
    window.liveRegions = ['suLive', 'routerLive'].map((id) => document.getElementById(id));
    const seen = new MutationObserver(() => {
      for (const region of window.liveRegions) {
        const last = window.announced.findLast((a) => a.region === region.id);
        const now = { region: region.id, role: region.getAttribute('role'), text: region.textContent };
        if (now.text && (!last || last.text !== now.text || last.role !== now.role)) window.announced.push(now);
      }
    });
    for (const region of window.liveRegions) seen.observe(region, { childList: true, characterData: true, subtree: true, attributes: true });
  });
}

const lastAnnounced = (page, region) => page.evaluate((region) => {
  const a = window.announced.findLast((x) => x.region === region);
  return a && `${a.role}: ${a.text}`;
}, region);

// What has the focus: its id, else its tag and text.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el.id || `${el.tagName.toLowerCase()} ${el.textContent.trim()}`;
});

// Presses Tab until `selector` has the focus.
async function tabTo(page, selector) {
  for (let i = 0; i < 80; i++) {
    if (await page.evaluate((s) => document.activeElement.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${selector}`);
}

// Replaces the text of the field `selector` by `text`, typed.
async function type(page, selector, text) {
  await tabTo(page, selector);
  await page.keyboard.press('Control+A');
  if (text) await page.keyboard.type(text);
  else await page.keyboard.press('Backspace');
}

test('setup dialog by keyboard: scan, refused adds, adds and removes keep the focus and announce each message', async () => {
  const found = (address, name) => ({ address, name, needs_password: true, totp: false, added: false });
  const scan = heldRoute(() => ({ body: { network: '127.0.0.0/24', checked: 254, seconds: 1.3, found: [found(kitchen.address, 'kitchen.lan')] } }));
  const view = await openPage(env.browser, env.fleet, '/', {
    // The page's clock stands still, so that the 4-second arming of a Remove
    // button holds however slow this machine is.
    beforeGoto: async (page) => {
      await stillClock(page);
      await page.route('**/api/setup/scan', scan.handler);
    },
  });
  const { page } = view;
  await recordAnnouncements(page);
  await tabTo(page, '#addBtn');
  await page.keyboard.press('Enter');
  await page.locator('#suForm').waitFor();

  // The scan button keeps the focus while the scan runs and once it is over.
  await tabTo(page, '#suScan');
  await page.keyboard.press('Enter');
  await page.locator('#suScan', { hasText: 'Scanning…' }).waitFor();
  assert.equal(await focused(page), 'suScan');
  assert.equal(await lastAnnounced(page, 'suLive'), 'status: Scanning…');
  scan.release();
  await page.locator('.su-entry').waitFor();
  assert.equal(await focused(page), 'suScan');
  assert.equal(await lastAnnounced(page, 'suLive'), 'status: Checked 254 addresses on 127.0.0.0/24 in 1.3 s. 1 Pi-hole found.');

  // Refused adds: the field to correct takes the focus, the message is an alert.
  const steps = [
    ['127.0.0.2:99999', '', 'suAddr', 'Type a valid Pi-hole IP address or host name, with an optional port.'],
    [kitchen.address, 'wrong', 'suPw', 'Wrong password. You can also use an app password from Pi-hole Settings, Web interface / API.'],
  ];
  for (const [address, password, field, text] of steps) {
    await type(page, '#suAddr', address);
    await type(page, '#suPw', password);
    await page.keyboard.press('Enter');
    await page.locator('#suForm .su-msg.bad', { hasText: text }).waitFor();
    assert.equal(await focused(page), field, text);
    assert.equal(await lastAnnounced(page, 'suLive'), `alert: ${text}`);
  }

  // Successful adds: the address field is ready for the next one.
  for (const [fake, password, label] of [[kitchen, 'secret', 'Kitchen Pi'], [hall, '', 'Hall Pi']]) {
    await type(page, '#suAddr', fake.address);
    if (password) await type(page, '#suPw', password);
    await type(page, '#suLabel', label);
    await page.keyboard.press('Enter');
    await page.locator('#suForm .su-msg.good', { hasText: label }).waitFor();
    assert.equal(await focused(page), 'suAddr');
    assert.equal(await lastAnnounced(page, 'suLive'), `status: ${label} is on the dashboard. Add another, or close this window.`);
  }

  // Removing: the armed button reads as one phrase and keeps the focus; the
  // next host's button takes it after a remove, the address field after the last.
  for (const [id, label, next] of [['kitchen-pi', 'Kitchen Pi', 'suRemove-hall-pi'], ['hall-pi', 'Hall Pi', 'suAddr']]) {
    await tabTo(page, `[id="suRemove-${id}"]`);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator(`[id="suRemove-${id}"]`).evaluate((b) => b.innerText), `Remove ${label}?`);
    assert.equal(await focused(page), `suRemove-${id}`);
    await page.keyboard.press('Enter');
    await page.locator('#suForm .su-msg.good', { hasText: `${label} removed.` }).waitFor();
    assert.equal(await focused(page), next);
    assert.equal(await lastAnnounced(page, 'suLive'), `status: ${label} removed.`);
  }
  assert.deepEqual(await page.evaluate(() => window.liveRegions.map((r) => r.isConnected)), [true, true]);
  await view.close(refused(400, 401));
});

test('demo mode by keyboard: a refused add focuses the address, a refused remove keeps its button', async () => {
  // The page's clock stands still for the Remove button's 4-second arming.
  const view = await openPage(env.browser, env.demo, '/', { beforeGoto: stillClock });
  const { page } = view;
  await page.waitForFunction(() => Object.keys(COLOR).length > 0);
  await recordAnnouncements(page);
  await tabTo(page, '#addBtn');
  await page.keyboard.press('Enter');
  await page.locator('#suForm').waitFor();
  await type(page, '#suAddr', '192.0.2.7');
  await page.keyboard.press('Enter');
  await page.locator('#suForm .su-msg.bad').waitFor();
  assert.equal(await focused(page), 'suAddr');
  assert.equal(await lastAnnounced(page, 'suLive'), 'alert: Demo mode. Nothing is saved.');

  // The remove's refusal reads as the add's did: the dialog is redrawn with
  // it, so the add's message leaves the page once the remove is answered.
  const addMessage = await page.locator('#suForm .su-msg.bad').elementHandle();
  const remove = await page.locator('.su-remove').first().getAttribute('id');
  await tabTo(page, `[id="${remove}"]`);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await addMessage.waitForElementState('hidden');
  assert.deepEqual(await page.locator('#suForm .su-msg').evaluate((m) => [m.className, m.textContent]),
    ['su-msg bad', 'Demo mode. Nothing is saved.']);
  assert.equal(await focused(page), remove);
  assert.equal(await lastAnnounced(page, 'suLive'), 'alert: Demo mode. Nothing is saved.');
  await view.close(refused(403));
});

test('router finder by keyboard: its buttons keep the focus, and a refusal hands it to "Find my router"', async () => {
  const answers = [];
  const router = heldRoute(() => answers.shift());
  const found = { message: 'Found a router.', candidates: [{ label: 'OpenWrt', address: '127.0.0.1', confidence: 'likely', evidence: 'LuCI answered.', family: 'openwrt' }],
    catalog: [{ id: 'openwrt', label: 'OpenWrt', data: 'Per-device bytes', connector: 'nlbwmon', guide: '/guide/routers#openwrt' },
      { id: 'other', label: 'Other router', data: 'Varies', connector: 'None', guide: '/guide/routers#other' }] };
  const view = await openPage(env.browser, env.fleet, '/', {
    beforeGoto: (page) => page.route('**/api/setup/router', router.handler),
  });
  const { page } = view;
  await recordAnnouncements(page);

  // Opening the block runs a discovery by itself; the summary keeps the focus.
  answers.push({ body: found });
  await tabTo(page, '#routerSetup summary');
  await page.keyboard.press('Enter');
  await page.locator('#findRouterBtn', { hasText: 'Checking router…' }).waitFor();
  assert.equal(await lastAnnounced(page, 'routerLive'), 'status: Checking router…');
  router.release();
  await page.locator('#routerCheckBtn').waitFor();
  assert.equal(await focused(page), 'summary Find my router and connect a data source');
  assert.equal(await lastAnnounced(page, 'routerLive'), 'status: Found a router.');

  // "Find my router" keeps the focus while it waits and after.
  answers.push({ body: { ...found, message: 'Found it again.' } });
  await tabTo(page, '#findRouterBtn');
  await page.keyboard.press('Enter');
  await page.locator('#findRouterBtn', { hasText: 'Checking router…' }).waitFor();
  assert.equal(await focused(page), 'findRouterBtn');
  router.release();
  await page.locator('.router-message', { hasText: 'Found it again.' }).waitFor();
  assert.equal(await focused(page), 'findRouterBtn');

  // "Check this address" keeps it too, and the typed address goes out.
  answers.push({ body: { ...found, message: 'Checked the address.' } });
  await type(page, '#routerAddress', '127.0.0.1');
  await tabTo(page, '#routerCheckBtn');
  await page.keyboard.press('Enter');
  router.release();
  await page.locator('.router-message', { hasText: 'Checked the address.' }).waitFor();
  assert.equal(await focused(page), 'routerCheckBtn');
  assert.equal(await lastAnnounced(page, 'routerLive'), 'status: Checked the address.');

  // A refusal leaves only its sentence, so "Find my router" takes the focus.
  const refusal = "Use the router's private IPv4 address, without a port or URL.";
  answers.push({ status: 400, body: { error: refusal } });
  await type(page, '#routerAddress', '127.0.0.1 ');
  await tabTo(page, '#routerCheckBtn');
  await page.keyboard.press('Enter');
  router.release();
  await page.locator('.router-error').waitFor();
  assert.equal(await focused(page), 'findRouterBtn');
  assert.equal(await lastAnnounced(page, 'routerLive'), `alert: ${refusal}`);
  assert.deepEqual(await page.evaluate(() => window.liveRegions.map((r) => r.isConnected)), [true, true]);
  await view.close(refused(400));
});

for (const [size, width] of [['wide', 1400], ['narrow', 800]]) {
  test(`${size}: "Dashboard offline" is announced by exactly one status region`, async () => {
    const view = await openPage(env.browser, env.demo, '/', { width });
    const { page } = view;
    await page.waitForFunction(() => STATE !== null);
    await page.route('**/api/state', (route) => route.abort());
    await page.evaluate(() => poll());
    const offline = page.getByRole('status').filter({ hasText: 'Dashboard offline' });
    await offline.first().waitFor();
    assert.equal(await offline.count(), 1);
    assert.equal(await offline.getAttribute('id'), width > 960 ? 'live' : 'liveTop');
    await view.close(/^console: Failed to load resource: net::ERR_FAILED$/);
  });
}
