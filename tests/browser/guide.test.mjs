// The router guide page and the icon, in headless Chromium against the real
// server in demo mode: the page's fixed texts, its styles and fonts from the
// server alone, every guide link of the server's router catalogue landing on
// the guide section of the same id, and the icon as drawn.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import fs from 'node:fs';
import path from 'node:path';

import { fontsLoaded, openPage, screenshot, screenshotDir, withServerAndBrowser } from './browser.mjs';
import { post, request } from '../e2e/harness.mjs';

const env = withServerAndBrowser({ demo: true });

// The catalogue as the server hands it out with every discovery result.
async function catalogue() {
  const got = await post(env.server.port, '/api/setup/router', {});
  assert.equal(got.status, 200, got.text);
  const { catalog } = got.json();
  assert.ok(Array.isArray(catalog) && catalog.length > 0, got.text);
  return catalog;
}

test('the guide page shows its fixed texts with its own dark styles and the served fonts', async () => {
  const fonts = [];
  const view = await openPage(env.browser, env.server, '/guide/routers', {
    beforeGoto: (page) => page.on('response', (r) => {
      if (r.url().includes('/fonts/')) fonts.push([new URL(r.url()).pathname, r.status()]);
    }),
  });
  const { page, answer } = view;
  assert.equal(answer.status(), 200);
  assert.equal(answer.headers()['content-type'], 'text/html; charset=utf-8');
  assert.equal(await page.title(), 'Router guide · Ombrel');
  // The fonts the page's text asks for once it is laid out, and no others:
  // the check below is of what the page itself loads.
  await page.evaluate(() => {
    document.body.getBoundingClientRect();
    return document.fonts.ready;
  });

  const back = page.locator('a', { hasText: '← Back to the dashboard' });
  assert.equal(await back.getAttribute('href'), '/#devices');
  assert.equal(await page.locator('.kicker').innerText(), 'OMBREL · ROUTER GUIDE');
  assert.equal(await page.locator('.kicker').textContent(), 'Ombrel · Router guide');
  assert.equal(await page.locator('h1').innerText(), 'See how much data\neach device uses.');
  const heads = await page.locator('thead th').allTextContents();
  assert.deepEqual(heads, ['Router or source', 'Where to see device usage', 'Support in this release']);
  const rows = await page.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => ({
    href: tr.querySelector('a').getAttribute('href'),
    cells: [...tr.cells].map((c) => c.textContent),
  })));
  assert.deepEqual(rows, [
    { href: '#google', cells: ['Google Nest Wifi Pro / Google Wifi', 'Google Home → Home → Wi-Fi → Devices', 'May identify the router. Cannot read device data totals automatically.'] },
    { href: '#openwrt', cells: ['OpenWrt + nlbwmon', 'nlbwmon accounting on the router', 'Import tool included. Set up an export to refresh the data.'] },
    { href: '#unifi', cells: ['UniFi Gateway', 'UniFi Network client statistics; flows on supported gateways', 'Can read a file made by another tool. No built-in connection yet.'] },
    { href: '#opnsense', cells: ['OPNsense / pfSense', 'Insight or a separately configured flow collector', 'Can read a file made by another tool. Set up traffic measurement separately.'] },
    { href: '#other', cells: ['Other routers / managed switches', 'Vendor usage screen or supported export', 'Check the units, period, and upload/download direction first.'] },
  ]);
  const sections = await page.locator('section').evaluateAll((list) => list.map((s) => [s.id, s.querySelector('h2').textContent]));
  assert.deepEqual(sections, [
    ['google', 'Google Nest Wifi Pro'],
    ['openwrt', 'OpenWrt with nlbwmon'],
    ['unifi', 'UniFi Gateway'],
    ['opnsense', 'OPNsense and pfSense'],
    ['other', 'Other routers and sources'],
  ]);
  assert.equal(await page.locator('#openwrt pre').textContent(), [
    "ssh your-router-alias 'nlbw -c json -g mac,ip' > nlbw.json",
    'ombrel import-nlbwmon \\',
    '  --input nlbw.json \\',
    '  --period-start YOUR_PERIOD_START \\',
    '  --period-end YOUR_OBSERVATION_TIME \\',
    '  --observed-at YOUR_OBSERVATION_TIME \\',
    '  --output /path/to/your/ombrel/traffic.json',
  ].join('\n'));
  const body = await page.locator('body').textContent();
  for (const text of ['What can I connect?', 'How router detection works', '"Find my router and connect a data source"',
    '"Not connected."', '"Old data."', 'Checked October 13, 2026.']) {
    assert.ok(body.includes(text), text);
  }

  const look = await page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      background: style('body').backgroundColor,
      color: style('body').color,
      font: style('body').fontFamily,
      size: style('body').fontSize,
      line: style('body').lineHeight,
      link: style('#other a, .note a').color,
      kicker: style('.kicker').color,
      head: style('th').color,
      rule: style('.note').borderLeftColor,
      h1: style('h1').fontSize,
      h2: style('h2').fontSize,
      width: document.querySelector('main').getBoundingClientRect().width,
      geist: document.fonts.check('16px Geist'),
      loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
    };
  });
  assert.deepEqual(
    { ...look, loaded: [...new Set(look.loaded)].sort() },
    {
      background: 'rgb(10, 12, 15)', color: 'rgb(233, 236, 240)', font: look.font, size: '16px', line: '28px',
      link: 'rgb(121, 217, 196)', kicker: 'rgb(240, 176, 58)', head: 'rgb(240, 176, 58)', rule: 'rgb(240, 176, 58)',
      h1: '48px', h2: '26px', width: 1000, geist: true, loaded: ['Geist', 'Geist Mono'],
    },
  );
  assert.match(look.font, /^Geist,/);
  assert.deepEqual(fonts.sort(), [['/fonts/Geist-Variable.woff2', 200], ['/fonts/GeistMono-Variable.woff2', 200]]);

  // Outside links leave no referrer and open nothing by themselves.
  const outside = await page.locator('a[href^="http"]').evaluateAll((list) => list.map((a) => [a.protocol, a.rel]));
  assert.ok(outside.length >= 5);
  for (const [protocol, rel] of outside) {
    assert.equal(protocol, 'https:');
    assert.equal(rel, 'noopener noreferrer');
  }
  await screenshot(page, 'guide-routers');
  await view.close();
});

test("every guide link of the server's router catalogue lands on the guide section of the same id", async () => {
  const rows = await catalogue();
  const view = await openPage(env.browser, env.server, '/guide/routers', { height: 700 });
  const { page } = view;
  for (const row of rows) {
    const url = new URL(row.guide, env.server.url);
    assert.equal(url.pathname, '/guide/routers', row.guide);
    assert.equal(url.hash, `#${row.id}`, row.guide);
    await page.goto(url.href);
    const landed = await page.evaluate((id) => {
      const target = document.getElementById(id);
      return target && {
        tag: target.tagName,
        hash: location.hash,
        top: Math.round(target.getBoundingClientRect().top),
        sections: document.querySelectorAll(`section#${CSS.escape(id)}`).length,
      };
    }, row.id);
    assert.ok(landed, `no element with the id ${row.id}`);
    assert.equal(landed.tag, 'SECTION', row.id);
    assert.equal(landed.sections, 1, row.id);
    assert.equal(landed.hash, `#${row.id}`);
    // The section was scrolled to the top of the window, or, near the end of
    // the page, as far as the page reaches with the section in view.
    const { end, height } = await page.evaluate(() => ({
      end: scrollY >= document.documentElement.scrollHeight - innerHeight - 1,
      height: innerHeight,
    }));
    assert.ok(landed.top >= 0 && (landed.top <= 20 || (end && landed.top < height / 2)),
      `${row.id}: top ${landed.top}`);
  }
  // The page holds no section of its own beyond the catalogue's.
  const ids = await page.locator('section').evaluateAll((list) => list.map((s) => s.id));
  assert.deepEqual(ids, rows.map((r) => r.id));
  await view.close();
});

test('on a narrow screen the table scrolls sideways, the page does not, and the headings keep their sizes', async () => {
  const view = await openPage(env.browser, env.server, '/guide/routers', { width: 360, height: 800 });
  const { page } = view;
  await fontsLoaded(page);
  const sizes = await page.evaluate(() => {
    const box = document.querySelector('.table');
    const heads = [...document.querySelectorAll('h1, h2')];
    return {
      table: box.scrollWidth > box.clientWidth,
      page: document.documentElement.scrollWidth <= innerWidth,
      sizes: [...new Set(heads.map((el) => el.tagName + ' ' + getComputedStyle(el).fontSize))],
      overflowing: heads.filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent),
    };
  });
  assert.deepEqual(sizes, { table: true, page: true, sizes: ['H1 48px', 'H2 26px'], overflowing: [] });
  await screenshot(page, 'guide-routers-narrow');
  await view.close();
});

test('the icon is a 64 × 64 rounded square with the accent ring, the mint pi and the accent stroke', async () => {
  const got = await request(env.server.port, { target: '/favicon.svg' });
  assert.equal(got.status, 200);
  assert.equal(got.header('content-type'), 'image/svg+xml');
  // Drawn inside the guide page (which links it as its icon), so that the
  // browser measures the shapes as it paints them.
  const view = await openPage(env.browser, env.server, '/guide/routers');
  const { page } = view;
  const drawing = await page.evaluate(async () => {
    const text = await (await fetch('/favicon.svg')).text();
    const parsed = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
    const svg = document.importNode(parsed, true);
    document.body.prepend(svg);
    const attrs = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
    const painted = (el) => {
      const s = getComputedStyle(el);
      return { stroke: s.stroke, width: s.strokeWidth, cap: s.strokeLinecap, fill: s.fill };
    };
    const rect = svg.querySelector('rect');
    const ring = svg.querySelector('circle');
    const pi = [...svg.querySelectorAll('path')].filter((p) => painted(p).stroke === 'rgb(121, 217, 196)');
    const slash = [...svg.querySelectorAll('path')].filter((p) => painted(p).stroke === 'rgb(240, 176, 58)');
    return {
      size: [svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('viewBox')],
      rect: { ...attrs(rect), fill: painted(rect).fill },
      ring: { r: ring.getAttribute('r'), cx: ring.getAttribute('cx'), cy: ring.getAttribute('cy'), ...painted(ring) },
      pi: pi.map((p) => [painted(p).width, painted(p).cap]),
      slash: slash.map((p) => {
        const box = p.getBBox();
        const point = (at) => {
          const { x, y } = p.getPointAtLength(at);
          return { x, y };
        };
        return { start: point(0), end: point(p.getTotalLength()) };
      }),
    };
  });
  assert.deepEqual(drawing.size, ['64', '64', '0 0 64 64']);
  assert.equal(drawing.rect.rx, '16');
  assert.equal(drawing.rect.width, '64');
  assert.equal(drawing.rect.fill, 'rgb(18, 21, 26)');
  assert.deepEqual(drawing.ring, { r: '23', cx: '32', cy: '32', stroke: 'rgb(240, 176, 58)', width: '3px', cap: 'butt', fill: 'none' });
  assert.ok(drawing.pi.length > 0);
  for (const [width, cap] of drawing.pi) assert.deepEqual([width, cap], ['4px', 'round']);
  assert.equal(drawing.slash.length, 1);
  const [{ start, end }] = drawing.slash;
  assert.ok(start.x < end.x && start.y > end.y, 'the stroke runs from the lower left to the upper right');
  assert.ok(start.x < 24 && start.y > 40 && end.x > 40 && end.y < 24, 'the stroke crosses the whole pi');
  await page.evaluate(() => {
    const svg = document.querySelector('body > svg');
    svg.setAttribute('width', '256');
    svg.setAttribute('height', '256');
  });
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.locator('body > svg').screenshot({ path: path.join(screenshotDir, 'favicon.png') });
  await view.close();
});
