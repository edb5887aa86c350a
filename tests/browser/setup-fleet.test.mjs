// The setup dialog outside demo mode, against the real server and a fake
// Pi-hole on 127.0.0.2. The scan and router requests never reach the server:
// the page's scan is answered by a fixture that lists the fake, so nothing
// beyond loopback is ever tried. Adding and removing go to the server, which
// contacts only the fake, and change the hosts file in the settings folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { HANG_GUARD_MS, openPage, refused, screenshot, stillClock, withServerAndBrowser } from './browser.mjs';
import { eventually, post, startFakePihole } from '../e2e/harness.mjs';
import { formMessage as message } from './setup-common.mjs';

let kitchen; // a fake Pi-hole that needs the password "secret"
let hostsFile;

const env = withServerAndBrowser({ extraArgs: ['--poll', '1h'] }, {
  async setUp({ server }) {
    kitchen = await startFakePihole({ address: '127.0.0.2', password: 'secret' });
    hostsFile = path.join(server.configDir, 'hosts.json');
  },
});

const scanFixture = () => ({
  network: '127.0.0.0/24',
  checked: 254,
  seconds: 1.3,
  found: [{ address: kitchen.address, name: 'kitchen.home.arpa', needs_password: true, totp: false, added: false }],
});

// Opens the dashboard with the scan and the router finder answered in the
// browser, and records the change requests that reach the page's network.
// `scan` may give the answer ({ status, body }) of each scan in turn; with
// `still`, the page's clock stands still (see stillClock).
async function openDashboard({ scan = async () => ({ status: 200, body: scanFixture() }), routes, still = false } = {}) {
  const scans = [];
  const view = await openPage(env.browser, env.server, '/', {
    routes,
    beforeGoto: async (page) => {
      if (still) await stillClock(page);
      await page.route('**/api/setup/scan', async (route) => {
        scans.push(route.request().postData());
        const { status, body } = await scan(scans.length);
        return route.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
      });
      await page.route('**/api/setup/router', (route) => route.fulfill({
        status: 403, contentType: 'application/json; charset=utf-8', body: '{"error":"locked"}',
      }));
    },
  });
  const posts = [];
  view.page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
  });
  return { ...view, scans, posts };
}

function readHosts() {
  return fs.existsSync(hostsFile) ? JSON.parse(fs.readFileSync(hostsFile, 'utf8')).hosts : null;
}


test('adding a Pi-hole: an empty address sends nothing, a wrong password keeps the fields, the right one saves it', async () => {
  const view = await openDashboard();
  const { page, posts, scans } = view;
  await page.locator('#addBtn').click();
  await page.locator('#suForm').waitFor();
  // Nothing configured yet: no third step.
  assert.equal(await page.locator('.su-hosts').count(), 0);

  // An empty address (blanks only) is refused in the page.
  await page.locator('#suAddr').fill('   ');
  await page.locator('#suLabel').fill('Kitchen Pi');
  await page.locator('#suAdd').click();
  assert.equal(await message(page).textContent(), 'Pick a Pi-hole from the scan, or type its address.');
  assert.equal(await message(page).getAttribute('class'), 'su-msg bad');
  assert.equal(await page.locator('#suLabel').inputValue(), 'Kitchen Pi');
  assert.deepEqual(posts, []);

  // The scan (answered by the fixture) lists the fake; picking it focuses the password.
  await page.locator('#suScan').click();
  await page.locator('.su-entry').waitFor();
  assert.deepEqual(scans, ['{}']);
  assert.equal(await page.locator('.su-note').textContent(), 'Checked 254 addresses on 127.0.0.0/24 in 1.3 s.');
  assert.deepEqual(await page.locator('.su-entry').evaluate((b) => [b.querySelector('b').textContent, b.querySelector('small').textContent, b.querySelector('.flag').textContent]),
    ['kitchen.home.arpa', kitchen.address, 'Needs password']);
  await page.locator('.su-entry').click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'suPw');
  assert.equal(await page.locator('#suLabel').inputValue(), 'kitchen');

  // A wrong password: 401, the typed address and name stay, the password is empty and focused.
  await page.locator('#suLabel').fill('Kitchen Pi');
  await page.locator('#suPw').fill('wrong');
  await page.locator('#suPw').press('Enter');
  await page.locator('#suForm .su-msg.bad').waitFor();
  assert.equal(await message(page).textContent(),
    'Wrong password. You can also use an app password from Pi-hole Settings, Web interface / API.');
  assert.deepEqual(await page.evaluate(() => ({
    values: ['suAddr', 'suPw', 'suLabel'].map((id) => document.getElementById(id).value),
    focus: document.activeElement.id,
    button: document.getElementById('suAdd').getAttribute('aria-disabled'),
  })), { values: [kitchen.address, '', 'Kitchen Pi'], focus: 'suPw', button: null });
  assert.equal(readHosts(), null, 'nothing saved');
  await screenshot(page, 'setup-wrong-password', { fullPage: false });

  // The right password: saved, listed in the third step, the found entry marked.
  const stateAfterAdd = page.waitForRequest((r) => r.url().endsWith('/api/state') &&
    posts.some((p) => p.path === '/api/setup/add' && JSON.parse(p.body).password === 'secret'));
  await page.locator('#suPw').fill('secret');
  await page.locator('#suAdd').click();
  await page.locator('#suForm .su-msg.good').waitFor();
  assert.equal(await message(page).textContent(), 'Kitchen Pi is on the dashboard. Add another, or close this window.');
  assert.deepEqual(posts.filter((p) => p.path === '/api/setup/add').map((p) => JSON.parse(p.body)), [
    { address: kitchen.address, password: 'wrong', label: 'Kitchen Pi' },
    { address: kitchen.address, password: 'secret', label: 'Kitchen Pi' },
  ]);
  assert.deepEqual(await page.locator('.su-entry').evaluate((b) => [b.disabled, b.querySelector('.flag').textContent]),
    [true, 'On dashboard']);
  assert.deepEqual(await page.locator('.su-hosts li').evaluateAll((l) => l.map((li) => [li.querySelector('b').textContent, li.querySelector('small').textContent])),
    [['Kitchen Pi', kitchen.address]]);
  assert.equal(await page.locator('.su-file').textContent(), `Saved in ${hostsFile} (only your user can read it).`);
  // The form starts afresh for the next Pi-hole.
  assert.deepEqual(await page.evaluate(() => ['suAddr', 'suPw', 'suLabel'].map((id) => document.getElementById(id).value)), ['', '', '']);
  assert.deepEqual(readHosts().map((h) => [h.id, h.label, h.ip, h.auth]),
    [['kitchen-pi', 'Kitchen Pi', kitchen.address, { password: 'secret' }]]);
  // The page polls again soon after the add.
  await stateAfterAdd;
  await screenshot(page, 'setup-added', { fullPage: false });
  await view.close(refused(401));
});

test('removing a Pi-hole: the button is armed for 4 seconds, then a second click removes it', async () => {
  // Runs on its own too: the fake is added first.
  if (!readHosts()?.length) {
    const added = await post(env.server.port, '/api/setup/add', { address: kitchen.address, password: 'secret', label: 'Kitchen Pi' });
    assert.equal(added.status, 200, added.text);
  }
  // The page opens once the server's state lists the host, so that its first
  // poll has it; its clock then stands still and moves only when told to.
  const listed = await eventually(async () => (await env.server.request({ target: '/api/state' })).json().hosts
    .some((x) => x.id === 'kitchen-pi'), HANG_GUARD_MS);
  assert.ok(listed, 'the server lists the Pi-hole');
  const { page, posts, close } = await openDashboard({ still: true });
  // The host's swatch takes the host's colour slot.
  await page.waitForFunction(() => COLOR['kitchen-pi']);
  await page.locator('#addBtn').click();
  await page.locator('.su-hosts li').waitFor();
  await page.locator('#suScan').click();
  await page.locator('.su-entry').waitFor();
  posts.length = 0;
  assert.deepEqual(await page.locator('.su-hosts .swatch').evaluate((s) => [s.style.getPropertyValue('--c'), css('--s1')]),
    await page.evaluate(() => [css('--s1'), css('--s1')]));

  const remove = page.locator('.su-hosts li button');
  await remove.click();
  assert.equal(await remove.textContent(), 'Remove Kitchen Pi?');
  await page.clock.runFor(3900);
  assert.equal(await remove.textContent(), 'Remove Kitchen Pi?');
  await page.clock.runFor(200);
  assert.equal(await remove.textContent(), 'Remove');
  assert.equal(await remove.evaluate((b) => b.classList.contains('armed')), false);
  assert.deepEqual(posts, [], 'an expired arming sends nothing');
  assert.equal(readHosts().length, 1);

  await remove.click();
  await remove.click();
  await page.locator('#suForm .su-msg.good').waitFor();
  assert.equal(await message(page).textContent(), 'Kitchen Pi removed.');
  assert.deepEqual(posts.map((p) => [p.path, JSON.parse(p.body)]), [['/api/setup/remove', { id: 'kitchen-pi' }]]);
  assert.equal(await page.locator('.su-hosts').count(), 0);
  assert.deepEqual(await page.locator('.su-entry').evaluate((b) => [b.disabled, b.querySelector('.flag').textContent]),
    [false, 'Needs password']);
  assert.deepEqual(readHosts(), []);
  await close();
});

test('a picked name is cut to the name field\'s 40 characters, and stays picked after a second scan', async () => {
  const long = 'averyveryveryverylonglonglonglonghostname-abcdefgh';
  const view = await openDashboard({
    scan: async () => ({ status: 200, body: { ...scanFixture(), found: [{ ...scanFixture().found[0], name: `${long}.lan` }] } }),
  });
  const { page, scans } = view;
  await page.locator('#addBtn').click();
  await page.locator('#suScan').click();
  await page.locator('.su-entry').click();
  assert.equal(await page.locator('#suLabel').inputValue(), long.slice(0, 40));
  // A second scan that finds the same address keeps it picked. While it
  // runs, the dialog still shows the first scan's entries, the pick among
  // them: the checks wait for the button that the second scan's end draws.
  await page.locator('#suScan').click();
  await page.locator('#suScan:not([aria-disabled="true"])', { hasText: 'Scan again' }).waitFor();
  assert.equal(scans.length, 2);
  assert.deepEqual(await page.locator('.su-entry').evaluateAll((list) => list.map((b) => b.getAttribute('aria-pressed'))), ['true']);
  assert.equal(await page.locator('#suAddr').inputValue(), kitchen.address);
  await view.close();
});

test('a scan that ends while an add is under way leaves the add button waiting', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const view = await openDashboard();
  const { page } = view;
  let adds = 0;
  await page.route('**/api/setup/add', async (route) => {
    adds++;
    await held;
    return route.fulfill({ status: 400, contentType: 'application/json; charset=utf-8', body: '{"error":"refused"}' });
  });
  await page.locator('#addBtn').click();
  await page.locator('#suAddr').fill('127.0.0.9');
  await page.locator('#suAdd').click();
  await page.locator('#suScan').click();
  await page.locator('.su-entry').waitFor();
  assert.deepEqual(await page.locator('#suAdd').evaluate((b) => [b.getAttribute('aria-disabled'), b.textContent]), ['true', 'Connecting…']);
  await page.locator('#suForm').evaluate((f) => f.requestSubmit());
  release();
  await page.locator('#suForm .su-msg.bad').waitFor();
  assert.equal(adds, 1, 'one add request');
  assert.deepEqual(await page.locator('#suAdd').evaluate((b) => [b.getAttribute('aria-disabled'), b.textContent]), [null, 'Connect and add']);
  await view.close(refused(400));
});

test('a scan under way, a refused scan, and a setup view that cannot be read', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const view = await openDashboard({
    scan: async (n) => (n === 1 ? (await held, { status: 200, body: scanFixture() })
      : { status: 429, body: { error: 'A scan is already running.' } }),
  });
  const { page } = view;
  await page.locator('#addBtn').click();
  await page.locator('#suForm').waitFor();
  await page.locator('#suAddr').fill('10.0.0.5');
  await page.locator('#suScan').click();
  // While the scan runs: the button is busy and says so, the bar moves, and
  // the form is rebuilt from the (absent) pick, so the typed address is gone.
  assert.deepEqual(await page.evaluate(() => ({
    button: [document.getElementById('suScan').textContent, document.getElementById('suScan').getAttribute('aria-disabled')],
    bar: !!document.querySelector('.su-bar'),
    address: document.getElementById('suAddr').value,
  })), { button: ['Scanning…', 'true'], bar: true, address: '' });
  await screenshot(page, 'setup-scanning', { fullPage: false });
  release();
  await page.locator('.su-entry').waitFor();
  assert.equal(await page.locator('.su-bar').count(), 0);

  await page.locator('#suScan').click();
  await page.locator('#suForm .su-msg.bad').waitFor();
  assert.equal(await page.locator('#suForm .su-msg.bad').textContent(), 'A scan is already running.');
  assert.equal(await page.locator('.su-entry').count(), 0, 'the earlier result is forgotten');
  assert.deepEqual(await page.locator('#suScan').evaluate((b) => [b.textContent, b.getAttribute('aria-disabled')]), ['Scan my network', null]);
  assert.equal(await page.locator('.su-note').textContent(), 'Looks for Pi-hole v6 on your home network.');
  await view.close(refused(429));

  for (const answer of ['not json', { status: 502, body: '<html>' }]) {
    const broken = await openDashboard({ routes: { setup: answer } });
    await broken.page.locator('#addBtn').click();
    await broken.page.locator('#suBody .su-msg').waitFor();
    assert.deepEqual(await broken.page.locator('#suBody').evaluate((b) => [...b.children].map((c) => [c.className, c.textContent])),
      [['su-msg bad', 'The dashboard did not answer.']]);
    if (answer === 'not json') await screenshot(broken.page, 'setup-no-answer', { fullPage: false });
    await broken.close(refused(502));
  }
});
