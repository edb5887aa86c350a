// The setup dialog against the real server in demo mode: the demo scan comes
// from the demo fixture (nothing on the network is contacted), the found list
// with its flags, picking an entry, and the server's refusal of adding and
// removing. Also the ways of opening and closing the dialog.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fontsLoaded, openPage, refused, screenshot, stillClock, withServerAndBrowser } from './browser.mjs';
import { recordPosts } from './setup-common.mjs';

const env = withServerAndBrowser({ demo: true });

const texts = (locator) => locator.evaluateAll((list) => list.map((e) => e.textContent.trim()));

test('demo mode: the scan answers from the demo data and an entry can be picked', async () => {
  const view = await openPage(env.browser, env.server, '/');
  const { page } = view;
  const posts = recordPosts(page);
  // Opened after the first full render, so that every host has its colour slot.
  await page.waitForFunction(() => Object.keys(COLOR).length > 0);
  await page.locator('#addBtn').click();
  const dialog = page.locator('#setup');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#suTitle').textContent(), 'Add a Pi-hole');
  assert.equal(await dialog.evaluate((d) => d.open && d.matches(':modal')), true);

  const body = page.locator('#suBody');
  await body.locator('.su-msg').first().waitFor();
  assert.deepEqual(await texts(body.locator('.su-msg')), ['Demo mode. You can try the scan, but nothing is saved.']);
  assert.deepEqual(await texts(body.locator('.su-step h3')), ['Find your Pi-hole', 'Sign in', 'On the dashboard']);
  const scan = page.locator('#suScan');
  assert.equal(await scan.textContent(), 'Scan my network');
  assert.equal(await body.locator('.su-note').textContent(), 'Looks for Pi-hole v6 on your home network.');
  assert.equal(await body.locator('.su-or').textContent(), 'or type the address');
  // The demo fleet's Pi-holes, each with its colour swatch and a Remove button.
  const hosts = await body.locator('.su-hosts li').evaluateAll((list) => list.map((li, i) => ({
    label: li.querySelector('b').textContent,
    color: li.querySelector('.swatch').style.getPropertyValue('--c'),
    slot: css(SERIES[i % 4]),
    button: li.querySelector('button').textContent,
  })));
  assert.ok(hosts.length >= 2, JSON.stringify(hosts));
  for (const host of hosts) assert.deepEqual({ color: host.color, button: host.button }, { color: host.slot, button: 'Remove' });
  assert.match(await body.locator('.su-file').textContent(), /^Saved in .*hosts\.json \(only your user can read it\)\.$/);
  await screenshot(page, 'setup-demo-start', { fullPage: false });

  await scan.click();
  await page.locator('#suFound').waitFor();
  assert.equal(await scan.textContent(), 'Scan again');
  assert.equal(await body.locator('.su-note').textContent(), 'Checked 254 addresses on the demo home network in 2.4 s.');
  const found = await body.locator('.su-entry').evaluateAll((list) => list.map((b) => ({
    first: b.querySelector('b').textContent,
    second: b.querySelector('small').textContent,
    flag: b.querySelector('.flag').textContent,
    kind: b.querySelector('.flag').className,
    disabled: b.disabled,
  })));
  assert.deepEqual(found, [
    { first: 'pihole-attic.home.arpa', second: 'Pi-hole v6', flag: 'Needs password', kind: 'flag warning', disabled: false },
    { first: 'pihole-den.home.arpa', second: 'Pi-hole v6', flag: 'On dashboard', kind: 'flag success', disabled: true },
    { first: 'pihole-office.home.arpa', second: 'Pi-hole v6', flag: 'On dashboard', kind: 'flag success', disabled: true },
  ]);
  assert.deepEqual(posts.map((p) => [p.path, p.body, p.headers['x-tarvolin'], p.headers['content-type']]),
    [['/api/setup/scan', '{}', '1', 'application/json']]);

  // Picking the entry that needs a password: marked, its address and the
  // first part of its name in the form, the focus on the password field.
  await body.locator('.su-entry').first().click();
  const form = await page.evaluate(() => ({
    picked: [...document.querySelectorAll('.su-entry')].map((b) => b.getAttribute('aria-pressed')),
    address: document.getElementById('suAddr').value,
    name: document.getElementById('suLabel').value,
    placeholder: document.getElementById('suPw').placeholder,
    focus: document.activeElement.id,
  }));
  assert.deepEqual(form, {
    picked: ['true', 'false', 'false'],
    address: 'pihole-attic.home.arpa',
    name: 'pihole-attic',
    placeholder: 'Pi-hole password or app password',
    focus: 'suPw',
  });
  await screenshot(page, 'setup-demo-found', { fullPage: false });

  // Typing in the address field forgets the pick.
  await page.locator('#suAddr').press('End');
  await page.locator('#suAddr').type('x');
  assert.deepEqual(await page.locator('.su-entry').evaluateAll((l) => l.map((b) => b.getAttribute('aria-pressed'))),
    ['false', 'false', 'false']);
  await view.close();
});

test('demo mode: adding and removing show the server\'s refusal', async () => {
  // The page's clock stands still, so that the 4-second arming of a Remove
  // button holds however slow this machine is.
  const view = await openPage(env.browser, env.server, '/?add=1', { beforeGoto: stillClock });
  const { page } = view;
  const posts = recordPosts(page);
  await page.locator('#suForm').waitFor();
  await page.locator('#suAddr').fill('192.168.1.40');
  await page.locator('#suPw').fill('secret');
  await page.locator('#suLabel').fill('Kitchen');
  await page.locator('#suAdd').click();
  await page.locator('#suForm .su-msg.bad').waitFor();
  assert.equal(await page.locator('#suForm .su-msg.bad').textContent(), 'Demo mode. Nothing is saved.');
  assert.deepEqual(await page.evaluate(() => ['suAddr', 'suPw', 'suLabel'].map((id) => document.getElementById(id).value)),
    ['192.168.1.40', '', 'Kitchen']);
  assert.deepEqual(JSON.parse(posts.at(-1).body), { address: '192.168.1.40', password: 'secret', label: 'Kitchen' });
  await screenshot(page, 'setup-demo-refused', { fullPage: false });

  const first = page.locator('.su-hosts li').first();
  const label = await first.locator('b').textContent();
  const remove = first.locator('button');
  await remove.click();
  assert.equal(await remove.textContent(), `Remove ${label}?`);
  assert.equal(await remove.evaluate((b) => b.classList.contains('armed')), true);
  // The add's message stands until the dialog is redrawn with the remove's.
  const addMessage = await page.locator('#suForm .su-msg.bad').elementHandle();
  await remove.click();
  await addMessage.waitForElementState('hidden');
  assert.equal(await page.locator('#suForm .su-msg.bad').textContent(), 'Demo mode. Nothing is saved.');
  assert.deepEqual(posts.map((p) => p.path), ['/api/setup/add', '/api/setup/remove']);
  const id = JSON.parse(posts[1].body).id;
  assert.ok(typeof id === 'string' && id !== '');
  // The host stays listed: nothing was removed.
  assert.equal(await page.locator('.su-hosts li b').first().textContent(), label);
  // Armed once more for the picture only (a slow screenshot may outlast the arming).
  await page.locator('.su-hosts li').first().locator('button').click();
  await screenshot(page, 'setup-demo-armed', { fullPage: false });
  await view.close(refused(403));
});

test('an add whose success answer is no JSON object counts as no answer', async (t) => {
  for (const [name, body] of [['not JSON', 'Added.'], ['JSON null', 'null'], ['a JSON list', '[{"label":"Kitchen"}]']]) {
    await t.test(name, async () => {
      const view = await openPage(env.browser, env.server, '/?add=1', {
        beforeGoto: (page) => page.route('**/api/setup/add', (route) => route.fulfill({
          status: 200, contentType: 'application/json; charset=utf-8', body })),
      });
      const { page } = view;
      await page.locator('#suForm').waitFor();
      await page.locator('#suAddr').fill('192.168.1.40');
      await page.locator('#suLabel').fill('Kitchen');
      await page.locator('#suAdd').click();
      await page.locator('#suForm .su-msg').waitFor();
      assert.deepEqual(await page.locator('#suForm .su-msg').evaluate((m) => [m.className, m.textContent]),
        ['su-msg bad', 'No answer from the dashboard.']);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('suAddr').value, document.getElementById('suLabel').value]),
        ['192.168.1.40', 'Kitchen']);
      await view.close();
    });
  }
});

test('the dialog opens from the sidebar button and closes by its button, the backdrop and Escape', async () => {
  const view = await openPage(env.browser, env.server, '/');
  const { page } = view;
  const dialog = page.locator('#setup');
  const isOpen = () => dialog.evaluate((d) => d.open);
  const open = async () => {
    await page.locator('#addBtn').click();
    await page.locator('#suForm').waitFor();
    assert.equal(await isOpen(), true);
  };

  await open();
  assert.equal(await page.locator('#setup').getByRole('button', { name: 'Close' }).getAttribute('id'), 'suClose');
  await page.locator('#suClose').click();
  assert.equal(await isOpen(), false);

  await open();
  // A click inside the dialog's box leaves it open; one on the backdrop closes it.
  await page.locator('#suTitle').click();
  assert.equal(await isOpen(), true);
  await page.mouse.click(5, 5);
  assert.equal(await isOpen(), false);

  await open();
  await page.keyboard.press('Escape');
  assert.equal(await isOpen(), false);
  await view.close();
});

test('the password field is never filled from a saved password', async () => {
  const view = await openPage(env.browser, env.server, '/?theme=light#add');
  const { page } = view;
  await page.locator('#suForm').waitFor();
  await screenshot(page, 'setup-demo-light', { fullPage: false });
  const fields = await page.evaluate(() => {
    const get = (id) => document.getElementById(id);
    return {
      type: get('suPw').type,
      autocomplete: get('suPw').getAttribute('autocomplete'),
      value: get('suPw').value,
      max: get('suLabel').maxLength,
      placeholders: ['suAddr', 'suPw', 'suLabel'].map((id) => get(id).placeholder),
      labels: [...document.querySelectorAll('#suForm label')].map((l) => [l.textContent, l.htmlFor]),
      hint: document.querySelector('.su-hint').textContent,
      submit: get('suAdd').textContent,
    };
  });
  assert.deepEqual(fields, {
    type: 'password',
    autocomplete: 'new-password',
    value: '',
    max: 40,
    placeholders: ['IP address or host name', 'Pi-hole password or app password', 'Optional, for example Kitchen Pi'],
    labels: [['Address', 'suAddr'], ['Password', 'suPw'], ['Name on the dashboard', 'suLabel']],
    hint: 'Use an app password if possible. In Pi-hole, open Settings → Web interface / API → Configure app password. You can remove this password later.',
    submit: 'Connect and add',
  });
  await view.close();
});

test('on a narrow screen the top bar\'s button opens the dialog, which fits the screen', async () => {
  const view = await openPage(env.browser, env.server, '/', { width: 390, height: 844 });
  const { page } = view;
  await page.locator('#addBtn2').click();
  await page.locator('#suForm').waitFor();
  await page.locator('#suScan').click();
  await page.locator('#suFound').waitFor();
  await fontsLoaded(page);
  const fits = await page.evaluate(() => {
    const box = document.getElementById('setup').getBoundingClientRect();
    const inner = document.getElementById('suBody');
    return box.left >= 0 && box.right <= innerWidth && inner.scrollWidth <= inner.clientWidth;
  });
  assert.equal(fits, true);
  await screenshot(page, 'setup-demo-narrow', { fullPage: false });
  await view.close();
});
