// The setup link on another device. A browser context whose every request
// carries a forwarding header counts, for the server, as not on the same
// machine: without the token it sees the view without editing; the setup link
// printed at start gives its tab the edit right, the token staying in the
// tab's session storage only and leaving the address bar at once.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage, screenshot, withServerAndBrowser } from './browser.mjs';
import { closeExpectingRefusals } from './setup-common.mjs';

let token;

const env = withServerAndBrowser({ extraArgs: ['--poll', '1h'] }, {
  async setUp({ server }) {
    await server.waitStdout('#setup=');
    const link = server.stdout().match(/Setup link for your other devices: (\S+)$/m);
    assert.ok(link, server.stdout());
    const url = new URL(link[1]);
    assert.equal(url.origin, new URL(server.url).origin);
    token = url.hash.slice('#setup='.length);
    assert.match(token, /^[A-Za-z0-9_-]{32}$/);
  },
});

// A context of "another device": a forwarding header on every request, the
// scan answered in the browser, and the setup-view and scan requests recorded.
async function otherDevice(target) {
  const seen = [];
  return {
    seen,
    ...(await openPage(env.browser, env.server, target, {
      contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] },
      beforeGoto: async (page) => {
        await page.context().route('**/*', (route) => {
          const request = route.request();
          const { pathname } = new URL(request.url());
          if (pathname.startsWith('/api/setup')) seen.push([request.method(), pathname, request.headers()['x-setup-token'] ?? null]);
          if (pathname === '/api/setup/scan' || pathname === '/api/setup/router') {
            return route.fulfill({
              status: 200,
              contentType: 'application/json; charset=utf-8',
              body: JSON.stringify({ network: '127.0.0.0/24', checked: 254, seconds: 0.4, found: [] }),
            });
          }
          return route.continue({ headers: { ...request.headers(), 'x-forwarded-for': '192.0.2.44' } });
        });
      },
    })),
  };
}

const stored = (page) => page.evaluate((key) => ({
  session: sessionStorage.getItem(key),
  local: Object.keys(localStorage).map((k) => localStorage.getItem(k)),
  address: location.pathname + location.search + location.hash,
}), 'qrv-setup');

test('without the token another device sees the view without editing and can copy the command', async () => {
  const { page, seen, close } = await otherDevice('/#add');
  const body = page.locator('#suBody');
  await body.locator('.su-msg').waitFor();
  assert.deepEqual(await body.locator('.su-msg').evaluateAll((l) => l.map((m) => [m.textContent, m.className])), [[
    'Open this page on the computer that runs Ombrel to add or remove Pi-holes. You can also use the setup link shown when Ombrel starts.',
    'su-msg info',
  ]]);
  assert.equal(await body.locator('#suForm, #suScan').count(), 0);
  assert.equal(await body.locator('code').textContent(), 'grep setup= ~/.config/ombrel/ombrel.log');
  const button = body.getByRole('button', { name: 'Copy command' });
  assert.equal(await button.getAttribute('title'), 'Copy command');
  await button.click();
  await eventuallyText(page, '#toast', 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'grep setup= ~/.config/ombrel/ombrel.log');
  assert.deepEqual(seen, [['GET', '/api/setup', null]]);
  await screenshot(page, 'setup-no-edit-right', { fullPage: false });
  await close();
});

async function eventuallyText(page, selector, text) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.includes(t), [selector, text], { timeout: 5000 });
}

test('the setup link gives the tab the edit right and leaves the address bar at once', async () => {
  for (const [target, left] of [
    [`/#setup=${token}`, '/'],
    [`/?theme=light#setup=${token}`, '/?theme=light'],
  ]) {
    const view = await otherDevice(target);
    const { page, seen } = view;
    const kept = await stored(page);
    assert.deepEqual({ session: kept.session, local: kept.local, address: kept.address }, { session: token, local: [], address: left }, target);
    assert.ok(!(await page.evaluate(() => location.href)).includes(token));

    await page.locator('#addBtn').click();
    await page.locator('#suForm').waitFor();
    await page.locator('#suScan').click();
    await page.locator('.su-msg.info').waitFor();
    assert.equal(await page.locator('.su-msg.info').textContent(), 'No Pi-hole answered on 127.0.0.0/24. Type its address below.');
    assert.deepEqual(seen, [['GET', '/api/setup', token], ['POST', '/api/setup/scan', token]], target);
    // A change request that reaches the server carries the token too: a remove of
    // an unknown id passes the edit-right check and fails only on the id.
    const answer = await page.evaluate(() => api('/api/setup/remove', { id: 'nobody' }).then(() => 'ok', (e) => [e.status, e.message]));
    assert.deepEqual(answer, [404, 'No Pi-hole with that id.']);
    if (target === `/#setup=${token}`) await screenshot(page, 'setup-with-token', { fullPage: false });

    // Another tab of the same browser, opened without the link, has no token.
    const second = await page.context().newPage();
    await second.goto(new URL('/#add', env.server.url).href);
    await second.locator('#suBody .codebox').waitFor();
    assert.equal((await stored(second)).session, null);
    await second.close();
    // The address was replaced, not pushed: one step back leaves the dashboard.
    await page.goBack();
    assert.equal(page.url(), 'about:blank');
    await closeExpectingRefusals(view, [404]);
  }
});

test('a fragment that is not exactly a token stores nothing and stays in the address', async () => {
  for (const fragment of [
    `#setup=${token.slice(0, 10)}.${token.slice(11)}`,
    `#setup=${token}%20`,
    `#setup=${token}&x=1`,
    '#setup=',
    `#SETUP=${token}`,
    `#add#setup=${token}`,
  ]) {
    const { page, close } = await otherDevice(`/${fragment}`);
    await page.waitForFunction(() => document.readyState === 'complete');
    const kept = await stored(page);
    assert.deepEqual({ session: kept.session, local: kept.local, address: kept.address },
      { session: null, local: [], address: `/${fragment}` }, fragment);
    await close();
  }
});

test('a locked change request shows the server\'s text as it comes', async () => {
  const view = await otherDevice(`/#setup=${token}`);
  const { page } = view;
  await page.locator('#addBtn').click();
  await page.locator('#suForm').waitFor();
  // The tab loses its token (as after a restart of the server with a new one).
  await page.evaluate(() => sessionStorage.setItem('qrv-setup', 'x'.repeat(32)));
  await page.locator('#suAddr').fill('127.0.0.9');
  await page.locator('#suAdd').click();
  await page.locator('#suForm .su-msg.bad').waitFor();
  assert.equal(await page.locator('#suForm .su-msg.bad').textContent(), 'locked');
  assert.equal(await page.locator('#suAddr').inputValue(), '127.0.0.9');
  await closeExpectingRefusals(view, [403]);
});
