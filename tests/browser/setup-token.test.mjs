// The setup link on another device. A browser context whose every request
// carries a forwarding header counts, for the server, as not on the same
// machine: without the token it sees the view without editing; the setup link
// printed at start gives its tab the edit right, the token staying in the
// tab's session storage only and leaving the address bar at once. The command
// that the view without editing offers finds that link in the log of the
// running server, wherever its settings folder lies.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { sandbox } from '../e2e/harness.mjs';
import { HANG_GUARD_MS, openPage, refused, screenshot, withServersAndBrowser } from './browser.mjs';

let token;

// A second server whose settings folder lies in the home folder under a name
// that a shell must have quoted.
const quotedBox = sandbox();
const quotedFolder = path.join(quotedBox.home, "it's my conf", 'ombrel');

const env = withServersAndBrowser({
  server: { extraArgs: ['--poll', '1h'] },
  quoted: { box: quotedBox, configDir: quotedFolder, extraArgs: ['--poll', '1h'] },
}, {
  async setUp({ server }) {
    await server.waitStdout('#setup=', HANG_GUARD_MS);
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
async function otherDevice(target, server = env.server) {
  const seen = [];
  return {
    seen,
    ...(await openPage(env.browser, server, target, {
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
  // The settings folder lies outside the home folder, under a name that needs no quotes.
  const log = path.join(env.server.configDir, 'ombrel.log');
  assert.match(log, /^[\w/.-]+$/);
  assert.equal(await body.locator('code').textContent(), `grep setup= ${log}`);
  const button = body.getByRole('button', { name: 'Copy command' });
  assert.equal(await button.getAttribute('title'), 'Copy command');
  await button.click();
  await eventuallyText(page, '#toast', 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `grep setup= ${log}`);
  assert.deepEqual(seen, [['GET', '/api/setup', null]]);
  await screenshot(page, 'setup-no-edit-right', { fullPage: false });
  await close();
});

// What a POSIX shell makes of `command` for a user whose home folder is `home`.
function shell(command, home) {
  return spawnSync('sh', ['-c', command], { env: { HOME: home, PATH: process.env.PATH }, encoding: 'utf8' });
}

test('the command names the log of the running server, quoted for the shell, and finds the setup link', async () => {
  const { page, close } = await otherDevice('/#add', env.quoted);
  const code = page.locator('#suBody code');
  await code.waitFor();
  const command = await code.textContent();
  assert.equal(command, String.raw`grep setup= ~/'it'\''s my conf/ombrel/ombrel.log'`);
  const found = shell(command, quotedBox.home);
  assert.equal(found.status, 0, found.stderr);
  const link = found.stdout.match(/Setup link for your other devices: (\S+)#setup=[A-Za-z0-9_-]{32}$/m);
  assert.ok(link, found.stdout);
  assert.equal(link[1], env.quoted.url);
  await screenshot(page, 'setup-no-edit-right-quoted-log', { fullPage: false });
  await close();
});

test('a log path becomes one shell word that reads back as the path', async () => {
  const { page, close } = await otherDevice('/');
  const cases = [
    ['~/.config/ombrel/ombrel.log', '~/.config/ombrel/ombrel.log'],
    ['/var/lib/ombrel_2/ombrel.log', '/var/lib/ombrel_2/ombrel.log'],
    ['~', '~'],
    ['~/my conf/ombrel.log', "~/'my conf/ombrel.log'"],
    ["~/it's/ombrel.log", String.raw`~/'it'\''s/ombrel.log'`],
    ["/srv/it's/ombrel.log", String.raw`'/srv/it'\''s/ombrel.log'`],
    ["/srv/''/ombrel.log", String.raw`'/srv/'\'''\''/ombrel.log'`],
    ['/a b/~c', "'/a b/~c'"],
    ['~other/x y', "'~other/x y'"],
    [String.raw`/a$b${'`'}c"d\e*?[x];&|<>(){}!#%`, String.raw`'/a$b${'`'}c"d\e*?[x];&|<>(){}!#%'`],
    ['/tmp/Küche/ombrel.log', "'/tmp/Küche/ombrel.log'"],
    ['/a\nb\tc', "'/a\nb\tc'"],
    ['', "''"],
  ];
  const words = await page.evaluate((paths) => paths.map((p) => shellWord(p)), cases.map(([p]) => p));
  const home = '/home/some user';
  cases.forEach(([p, word], i) => {
    assert.equal(words[i], word, p);
    // printf gets exactly one argument: the path, with a leading ~ as the home folder.
    const printed = shell(`printf '%s|' ${words[i]}`, home);
    assert.equal(printed.stdout, `${p === '~' || p.startsWith('~/') ? home + p.slice(1) : p}|`, p);
  });
  // A view without a log path of its own names the default folder's log.
  assert.deepEqual(await page.evaluate(() => [{}, { log: 5 }, { log: '' }, { log: null }].map((v) => setupCommand(v))),
    Array(4).fill('grep setup= ~/.config/ombrel/ombrel.log'));
  await close();
});

async function eventuallyText(page, selector, text) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.includes(t), [selector, text]);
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
    await view.close(refused(404));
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
  await view.close(refused(403));
});
