// Shared pieces of the browser tests: Debian's Chromium driven by
// playwright-core against the real ombrel-server, with the en-US locale and
// the UTC time zone, every page watched for console errors, page errors and
// requests to any other origin.
//
// Documents can be swapped for fixtures per page (`routeDocuments`), so that
// one edge case is one small fixture; screenshots land in build/screenshots/
// as artefacts for a person to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';

import { startServer, stopAll } from '../e2e/harness.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

export const screenshotDir = path.resolve(process.env.OMBREL_SCREENSHOTS ?? 'build/screenshots');

// How long a step of a page waits for the state it needs before the test
// fails as hung. Steps wait for states, never for a time, so this only
// guards against a page that never gets there; it stays far above what the
// slowest step (a full-page capture) takes on a machine under heavy load.
export const HANG_GUARD_MS = 5 * 60 * 1000;

// The only names the browser may look up: the servers under test are
// reached at 127.0.0.1 or localhost. Every other name is "not found" in the
// browser's own resolver, so its background services (autofill predictions,
// account checks, component updates, which its switches leave on) never ask
// a name server.
const resolverRules = 'MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost';

// Starts headless Chromium with the flags this closed machine needs, for the
// tests and the benchmarks alike.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=${resolverRules}`],
  });
}

// Registers the node:test hooks of a test file: before its tests, one
// ombrel-server per entry of `servers` (startServer options, keyed by the name
// the file uses; each may take up to the hang guard to be ready), the
// browser, then `setUp(env)` (the file's own preparation); after them,
// `beforeClose(env)` (the file's own clean-up, while the browser still runs),
// the browser closed and every server and fake stopped. Returns the object
// that the before hook fills: { browser, <name>: server, … }.
// A file registers no top-level before hook of its own: node:test starts
// those at once, side by side with this one.
export function withServersAndBrowser(servers, { setUp, beforeClose } = {}) {
  const env = {};
  before(async () => {
    const names = Object.keys(servers);
    const started = await Promise.all(names.map((name) => startServer({ readyMs: HANG_GUARD_MS, ...servers[name] })));
    names.forEach((name, i) => { env[name] = started[i]; });
    env.browser = await launchBrowser();
    await setUp?.(env);
  });
  after(async () => {
    try {
      await beforeClose?.(env);
    } finally {
      await env.browser?.close();
      await stopAll();
    }
  });
  return env;
}

// withServersAndBrowser with one server, `env.server`, started with `options`.
export function withServerAndBrowser(options = {}, hooks = {}) {
  return withServersAndBrowser({ server: options }, hooks);
}

// Opens `target` (a path of the server) in a new context. Options:
// width, height (viewport, 1400 × 900 by default), routes (see routeDocuments),
// contextOptions (merged into newContext's), beforeGoto (async (page) => …,
// called before navigation), waitUntil ('load'), allDrawn (drawSections once
// the page has loaded).
// Returns { context, page, problems, answer, close(expected) } where
// `problems` collects console errors, page errors and foreign requests, and
// close() closes the context, then asserts that there were none but lines
// matching `expected` (a RegExp such as refused() gives, for errors the test
// caused on purpose). The browser sends a console line at a time of its own,
// so lines are sorted out only once the page is gone and has sent them all.
export async function openPage(browser, server, target = '/', {
  width = 1400, height = 900, routes, contextOptions = {}, beforeGoto, waitUntil = 'load', allDrawn = false,
} = {}) {
  const context = await browser.newContext({
    locale: 'en-US',
    timezoneId: 'UTC',
    viewport: { width, height },
    ...contextOptions,
  });
  context.setDefaultTimeout(HANG_GUARD_MS);
  const page = await context.newPage();
  const problems = watch(page, server);
  if (routes) await routeDocuments(page, routes);
  if (beforeGoto) await beforeGoto(page);
  const answer = await page.goto(new URL(target, server.url).href, { waitUntil });
  if (allDrawn) await drawSections(page);
  return {
    context,
    page,
    problems,
    answer,
    async close(expected) {
      await context.close();
      const unexpected = expected ? problems.filter((p) => !expected.test(p)) : problems;
      assert.deepEqual(unexpected, [], 'console errors, page errors or foreign requests');
    },
  };
}

// The console lines of requests that the server (or a route) refused with one
// of `statuses`, which Chromium logs as errors (not always once per request):
// for close() of a page whose test asked for refusals.
export function refused(...statuses) {
  return new RegExp(`^console: Failed to load resource: the server responded with a status of (${statuses.join('|')}) `);
}

// Stops the page's clock at the present moment, before the page loads: its
// timers (the next poll, a Remove button's 4-second arming, a count's
// frames) then run only when the test moves the clock (page.clock.runFor).
// A clock that runs and is stopped later cannot be stopped exactly: the
// moment ahead of it that pauseAt takes may have passed on a slow machine.
export function stillClock(page) {
  return page.clock.pauseAt(Date.now());
}

// Collects what must never happen on a page of ours.
export function watch(page, server) {
  const problems = [];
  const origin = new URL(server.url).origin;
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith('data:') && !url.startsWith('blob:')) {
      problems.push(`foreign request: ${url}`);
    }
  });
  return problems;
}

// Answers GET /api/state, /api/admin, /api/traffic and /api/setup from
// fixtures instead of the server. Each entry of `routes` is keyed by the
// document name (state, admin, traffic, setup) and is either a JSON value,
// { status, body } with a JSON body or a raw text body, or a function
// (route, request) => that returns one of those (null lets the server
// answer). The answers carry the server's JSON content type and no-store.
export async function routeDocuments(page, routes) {
  for (const [name, fixture] of Object.entries(routes)) {
    await page.route(`**/api/${name}`, async (route, request) => {
      if (request.method() !== 'GET' && request.method() !== 'HEAD' && name !== 'setup/router') {
        return route.fallback();
      }
      let value = typeof fixture === 'function' ? await fixture(route, request) : fixture;
      if (value === null || value === undefined) return route.fallback();
      const wrapped = value && typeof value === 'object' && 'status' in value && 'body' in value;
      const status = wrapped ? value.status : 200;
      const body = wrapped ? value.body : value;
      return route.fulfill({
        status,
        headers: { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store' },
        body: typeof body === 'string' ? body : `${JSON.stringify(body)}\n`,
      });
    });
  }
}

// The dashboard's sections skip their drawing while off screen
// (content-visibility: auto): a section not drawn has no rendered text
// (innerText reads "") and a capture beyond the window shows it blank. This
// draws each of them, for the rest of the page's life, as it is drawn when
// scrolled to: with the same containment, only never skipped. For tests that
// read views off screen as drawn text, and for captures of whole pages.
export function drawSections(page) {
  return page.evaluate(() => {
    for (const el of document.querySelectorAll('.content > section')) {
      Object.assign(el.style, { contentVisibility: 'visible', contain: 'layout style paint' });
    }
  });
}

// Loads every font the page declares and waits until they are in use, so
// that what a test measures or captures next is laid out in the page's own
// fonts: the browser asks for a font only once some text it lays out needs
// it, and until the font has come it lays that text out in a fallback font
// of other widths.
export function fontsLoaded(page) {
  return page.evaluate(async () => {
    await Promise.all([...document.fonts].map((face) => face.load()));
    await document.fonts.ready;
  });
}

// How many pixels the widest thing on the page reaches past the window:
// the page itself, or a view inside a section, which clips what its views
// draw beyond it (0 or less when nothing does). Draws every section and
// loads the fonts first.
export async function overflowPastWindow(page) {
  await drawSections(page);
  await fontsLoaded(page);
  return page.evaluate(() => Math.max(document.documentElement.scrollWidth - window.innerWidth,
    ...[...document.querySelectorAll('.content > section')].map((el) => el.scrollWidth - el.clientWidth)));
}

// Writes a screenshot to build/screenshots/<name>.png, of the whole page with
// every section drawn unless fullPage is false, in the page's fonts, and
// returns its path.
export async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  if (fullPage) await drawSections(page);
  await fontsLoaded(page);
  await page.screenshot({ path: file, fullPage, animations: 'disabled' });
  return file;
}
