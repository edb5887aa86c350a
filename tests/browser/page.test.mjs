// The dashboard page in headless Chromium against the real server in demo
// mode: it loads its scripts, styles, icon and fonts from the server alone,
// without console errors, page errors or requests to any other origin.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HANG_GUARD_MS, withServerAndBrowser } from './browser.mjs';

const env = withServerAndBrowser({ demo: true });

async function openPage(path) {
  const context = await env.browser.newContext();
  context.setDefaultTimeout(HANG_GUARD_MS);
  const page = await context.newPage();
  const problems = [];
  const origin = new URL(env.server.url).origin;
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) problems.push(`foreign request: ${r.url()}`);
  });
  const fonts = [];
  page.on('response', (r) => { if (r.url().includes('/fonts/')) fonts.push(r.status()); });
  const answer = await page.goto(new URL(path, env.server.url).href, { waitUntil: 'load' });
  // The fonts the page's text asks for once it is laid out.
  await page.evaluate(() => {
    document.body.getBoundingClientRect();
    return document.fonts.ready;
  });
  return { context, page, answer, problems, fonts };
}

test('the dashboard page loads from the server alone', async () => {
  const { context, page, answer, problems, fonts } = await openPage('/');
  assert.equal(answer.status(), 200);
  assert.equal(await page.title(), 'Ombrel · Pi-hole dashboard');
  assert.ok(fonts.length > 0 && fonts.every((s) => s === 200), `font answers ${fonts}`);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the router guide has a section for every catalogue entry', async () => {
  const { context, page, answer, problems } = await openPage('/guide/routers');
  assert.equal(answer.status(), 200);
  for (const id of ['google', 'openwrt', 'unifi', 'opnsense', 'other']) {
    assert.equal(await page.locator(`#${id}`).count(), 1, id);
  }
  assert.deepEqual(problems, []);
  await context.close();
});
