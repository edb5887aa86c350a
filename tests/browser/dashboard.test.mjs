// The dashboard page as a whole: demo mode against the real server, the
// empty state of a fresh install, the refresh loop's timing, the themes and
// quitting. Documents are routed to fixtures where a case needs one; the
// non-demo server has no Pi-holes, so it polls nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fontsLoaded, openPage, refused, stillClock, withServersAndBrowser } from './browser.mjs';
import { drawn, fixture, makeHost, makeState, adminOf, noTraffic, recordPollDelays } from './fixtures.mjs';


const env = withServersAndBrowser({ demo: { demo: true }, plain: {} });

const text = (page, sel) => page.locator(sel).first().innerText();

test('demo mode draws every view from the server documents', async () => {
  const p = await openPage(env.browser, env.demo, '/');
  await drawn(p.page);
  const { page } = p;
  assert.equal(await page.locator('#demoChip').isVisible(), true);
  assert.match(await text(page, '#onlineChip'), /^4 of 4 online$/);
  assert.match(await text(page, '#live'), /^Demo · updated \d\d:\d\d [AP]M$/);
  assert.match(await text(page, '#heroSub'), /^4 Pi-holes · [\d,]+ DNS requests in the last 24 h$/);
  assert.equal(await page.locator('#sideHosts a').count(), 4);
  assert.equal(await page.locator('#tiles .tile').count(), 5);
  assert.equal(await page.locator('#hostGrid .host-card').count(), 4);
  assert.ok(await page.locator('#chartBox svg .bar').count() >= 4, 'bars of every host');
  assert.equal(await page.locator('#quitAppBtn').isVisible(), true, 'the demo server can quit');
  assert.equal(await text(page, '#orbitSourceTag'), 'Sample DNS data');
  assert.equal(await page.locator('body.empty').count(), 0);
  assert.equal(await page.locator('#appTable tbody tr').count(), 13);
  assert.equal(await page.locator('#reco .reco-card').count(), 4);
  const top = await page.locator('#topBlocked li').count();
  assert.ok(top > 0 && top <= 10, `${top} top blocked rows`);
  await p.close();
});

test('a fresh install shows the empty state with the guide open', async () => {
  const p = await openPage(env.browser, env.plain, '/');
  await drawn(p.page);
  const { page } = p;
  await page.waitForFunction(() => document.body.classList.contains('empty'));
  for (const id of ['overview', 'orbit', 'devices', 'start']) assert.equal(await page.locator(`#${id}`).isVisible(), true, id);
  assert.equal(await page.locator('.welcome').isVisible(), true);
  for (const id of ['tiles', 'traffic', 'hosts', 'apps', 'lists', 'updates', 'top', 'onlineChip']) {
    assert.equal(await page.locator(`#${id}`).isVisible(), false, id);
  }
  assert.equal(await page.locator('#startSteps').getAttribute('open'), '');
  assert.equal(await text(page, '#heroSub'), 'No Pi-hole connected. Start with the setup guide below.');
  assert.equal(await text(page, '#live'), 'Waiting for a Pi-hole');
  assert.equal(await page.locator('#live .dot.grey').count(), 1);
  await p.close();
});

test('demo mode with nothing configured is not the empty state', async () => {
  const p = await openPage(env.browser, env.plain, '/', {
    routes: { state: makeState([], { demo: true, configured: 0 }), admin: { hosts: {} }, traffic: noTraffic },
  });
  await drawn(p.page);
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('empty')), false);
  assert.equal(await text(p.page, '#heroSub'), 'Loading…');
  await p.close();
});

test('the next poll follows the state document', async (t) => {
  const cases = [
    ['poll_s of the state', makeState([makeHost('a')], { poll_s: 60 }), 60000],
    ['17 s without poll_s', makeState([makeHost('a')], { poll_s: undefined }), 17000],
    ['2 s while an entry is missing', makeState([makeHost('a')], { configured: 2 }), 2000],
    ['17 s after an error object', fixture('dash-state-error.json'), 17000],
  ];
  for (const [name, state, delay] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env.browser, env.plain, '/', {
        routes: { state, admin: adminOf({ a: {} }), traffic: noTraffic }, beforeGoto: recordPollDelays,
      });
      await p.page.waitForFunction(() => window.pollDelays.length > 0);
      assert.equal(await p.page.evaluate(() => window.pollDelays[0]), delay);
      await p.close();
    });
  }
});

test('an error object as state shows the dashboard offline', async () => {
  const p = await openPage(env.browser, env.plain, '/', { routes: { state: fixture('dash-state-error.json'), admin: { error: 'x' } } });
  await p.page.waitForFunction(() => document.getElementById('live').innerText === 'Dashboard offline');
  assert.equal(await p.page.locator('#live .dot.bad').count(), 1);
  await p.close();
});

test('a dashboard that loses its server says so in the narrow top bar too', async () => {
  let states = 0;
  const state = () => (states++ ? { error: 'server stopped' } : makeState([makeHost('a')], { poll_s: 1 }));
  const p = await openPage(env.browser, env.plain, '/', { width: 500, routes: { state, admin: adminOf({ a: {} }), traffic: noTraffic } });
  await p.page.waitForFunction(() => document.getElementById('liveTop').innerText === 'Dashboard offline');
  assert.equal(await p.page.locator('#liveTop .dot.bad').count(), 1);
  assert.equal(await p.page.locator('#liveTop').isVisible(), true);
  await p.close();
});

test('with an entry missing the page polls again until it is there', async () => {
  let states = 0;
  const p = await openPage(env.browser, env.plain, '/', {
    routes: {
      state: () => (++states === 1 ? makeState([makeHost('a')], { configured: 2 }) : makeState([makeHost('a'), makeHost('b')])),
      admin: adminOf({ a: {}, b: {} }),
      traffic: noTraffic,
    },
  });
  await p.page.waitForFunction(() => document.querySelectorAll('#hostGrid .host-card').length === 2);
  assert.equal(states, 2);
  await p.close();
});

test('a poll that answers after a newer one is dropped: the newer documents stay, and only the newer poll schedules the next', async () => {
  // A Pi-hole is added while a poll is under way; that poll's state request,
  // made before the add, is answered only once the poll that the add's
  // refresh starts has been drawn.
  const before = makeState([makeHost('a')]);
  const added = makeState([makeHost('a'), makeHost('b')]);
  let current = before;
  let hold = null;
  let release;
  const state = async () => {
    const answer = current;
    if (hold) {
      hold();
      hold = null;
      await new Promise((resolve) => { release = resolve; });
    }
    return answer;
  };
  const p = await openPage(env.browser, env.plain, '/', {
    routes: { state, admin: adminOf({ a: {}, b: {} }), traffic: noTraffic }, beforeGoto: recordPollDelays,
  });
  const { page } = p;
  await drawn(page);
  await page.evaluate(() => clearTimeout(pollT));
  const requested = new Promise((resolve) => { hold = resolve; });
  await page.evaluate(() => { window.older = poll(); });
  await requested;
  current = added;
  await page.evaluate(() => refresh());
  await page.waitForFunction(() => document.querySelectorAll('#hostGrid .host-card').length === 2);
  release();
  await page.evaluate(() => window.older);
  assert.deepEqual(await page.evaluate(() => ({
    cards: document.querySelectorAll('#hostGrid .host-card').length,
    hosts: STATE.hosts.map((x) => x.id),
    delays: window.pollDelays,
  })), { cards: 2, hosts: ['a', 'b'], delays: [17000, 400, 17000] });
  await p.close();
});

test('themes: query parameter, stored choice and the buttons', async (t) => {
  const cases = [
    ['light parameter', '/?theme=light', null, 'light', null],
    ['other parameter keeps dark over a stored light', '/?theme=blue', 'light', 'dark', 'light'],
    ['stored light', '/', 'light', 'light', 'light'],
    ['stored nonsense', '/', 'pink', 'dark', 'pink'],
    ['nothing', '/', null, 'dark', null],
  ];
  for (const [name, target, stored, theme, after] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env.browser, env.demo, target, {
        beforeGoto: (page) => stored && page.addInitScript((v) => localStorage.setItem('qrv-theme', v), stored),
      });
      await drawn(p.page);
      assert.equal(await p.page.getAttribute('html', 'data-theme'), theme);
      assert.equal(await p.page.evaluate(() => localStorage.getItem('qrv-theme')), after);
      const iconName = theme === 'light' ? '#i-sun' : '#i-moon';
      assert.equal(await p.page.locator('#themeBtn use').getAttribute('href'), iconName);
      assert.equal(await p.page.locator('#themeBtn2 use').getAttribute('href'), iconName);
      await p.close();
    });
  }
  await t.test('the button switches, stores and redraws in the new colours', async () => {
    const p = await openPage(env.browser, env.demo, '/');
    await drawn(p.page);
    // The first host's colour slot as drawn by the chart, its card and its sidebar link.
    const drawnColours = () => p.page.evaluate(() => [
      document.querySelector('#chartBox svg path.bar').getAttribute('fill'),
      document.querySelector('#hostGrid .host-card').style.getPropertyValue('--c'),
      document.querySelector('#sideHosts .side-host').style.getPropertyValue('--c'),
    ]);
    assert.deepEqual(await drawnColours(), ['#3987e5', '#3987e5', '#3987e5']);
    for (const [theme, colour, iconName] of [['light', '#2a78d6', '#i-sun'], ['dark', '#3987e5', '#i-moon']]) {
      await p.page.click('#themeBtn');
      assert.equal(await p.page.getAttribute('html', 'data-theme'), theme);
      assert.equal(await p.page.evaluate(() => localStorage.getItem('qrv-theme')), theme);
      assert.equal(await p.page.locator('#themeBtn2 use').getAttribute('href'), iconName);
      assert.deepEqual(await drawnColours(), [colour, colour, colour], theme);
    }
    await p.close();
  });
});

test('the sidebar marks the link of the section that crosses the band at 15-25 % of the viewport', async () => {
  const p = await openPage(env.browser, env.demo, '/');
  await drawn(p.page);
  const { page } = p;
  await fontsLoaded(page);
  const marked = async (id) => {
    // The section's top at 20 % of the viewport height, then two frames for the observer.
    await page.evaluate((target) => {
      const el = document.getElementById(target);
      window.scrollTo({ top: window.scrollY + el.getBoundingClientRect().top - innerHeight * 0.2, behavior: 'instant' });
    }, id);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return page.locator('#sideNav a.active').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  };
  for (const [id, want] of [['hosts', ['#hosts']], ['tiles', []], ['devices', ['#devices']], ['orbit', ['#orbit']],
    ['updates', ['#updates']], ['tiles', []]]) {
    assert.deepEqual(await marked(id), want, `with ${id} in the band`);
  }
  await p.close();
});

test('panels rise in once: hiding and showing them again starts no animation', async () => {
  const p = await openPage(env.browser, env.demo, '/');
  await drawn(p.page);
  const { page } = p;
  const running = () => page.evaluate(() => document.getAnimations()
    .filter((a) => a.animationName === 'rise' && a.playState === 'running').length);
  await page.waitForFunction(() => !document.getAnimations().some((a) => a.animationName === 'rise' && a.playState === 'running'));
  await page.locator('#privacyBtn').click();
  await page.locator('#privacyBtn').click();
  assert.equal(await running(), 0);
  await p.close();
});

test('the tiles count up from 0 and never show a value below it', async () => {
  // The page's clock stands still until the test moves it, so that the count
  // runs through all its frames however busy the machine is.
  const p = await openPage(env.browser, env.demo, '/', {
    beforeGoto: async (page) => {
      await stillClock(page);
      await page.addInitScript(() => {
        // Frame time stamps that lie before the moment each frame was asked
        // for, as those of a busy browser do.
        const ask = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (step) => ask((now) => step(now - 100));
        window.tileTexts = [];
        new MutationObserver((changes) => {
          for (const c of changes) {
            const node = c.target.nodeType === Node.TEXT_NODE ? c.target.parentElement : c.target;
            const tile = node instanceof Element && node.closest('.tile-value');
            if (tile) window.tileTexts.push(tile.textContent);
          }
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
    },
  });
  await drawn(p.page);
  const { page } = p;
  // Past the count's 700 ms and the 900 ms after which it stops whatever
  // frames it had.
  await page.clock.runFor(1000);
  await page.waitForFunction(() => [...document.querySelectorAll('#tiles .tile-value')]
    .every((el) => el.textContent === el.dataset.value));
  const texts = await page.evaluate(() => window.tileTexts);
  // Some 40 frames of the count, each writing every tile.
  assert.ok(texts.length > 100, `the count ran (${texts.length} texts)`);
  assert.deepEqual(texts.filter((t) => t.startsWith('-')), [], 'values below 0');
  await p.close();
});

test('#start opens the install guide, at load and from a link', async () => {
  const p = await openPage(env.browser, env.demo, '/#start');
  await drawn(p.page);
  assert.equal(await p.page.locator('#startSteps').getAttribute('open'), '');
  await p.page.evaluate(() => { document.getElementById('startSteps').open = false; });
  await p.page.click('#sideNav a[href="#start"]');
  assert.equal(await p.page.locator('#startSteps').getAttribute('open'), '');
  await p.close();
});

// Resolves once the page has not scrolled for 20 frames in a row.
const scrollSettled = (page) => page.evaluate(() => new Promise((resolve) => {
  let still = 0;
  let last = scrollY;
  const frame = () => {
    still = scrollY === last ? still + 1 : 0;
    last = scrollY;
    if (still >= 20) resolve();
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}));

test('landing on a section shows it at the top once the page is drawn, with and without smooth scrolling', async (t) => {
  const landings = [['/#devices', 'devices'], ['/#apps', 'apps'], ['/#hosts', 'hosts'], ['back link of the router guide', 'devices']];
  for (const motion of ['no-preference', 'reduce']) {
    for (const [how, id] of landings) {
      await t.test(`${how}, ${motion}`, async () => {
        const guide = !how.startsWith('/');
        const p = await openPage(env.browser, env.demo, guide ? '/guide/routers' : how, {
          height: 1000, contextOptions: { reducedMotion: motion },
        });
        if (guide) await p.page.getByRole('link', { name: '← Back to the dashboard' }).click();
        await drawn(p.page);
        await scrollSettled(p.page);
        const top = await p.page.evaluate((section) => Math.round(document.getElementById(section).getBoundingClientRect().top), id);
        assert.ok(top >= 0 && top <= 20, `#${id} stands ${top} px below the top of the window`);
        await p.close();
      });
    }
  }
  await t.test('a fragment that names no section, with a stray "%"', async () => {
    const p = await openPage(env.browser, env.demo, '/#%zz');
    await drawn(p.page);
    assert.match(await text(p.page, '#live'), /^Demo · updated/);
    await p.close();
  });
});

test('quit replaces the page and stops every request', async () => {
  // The page's clock moves only when the test moves it, so that no poll of
  // the page's own comes due while the test watches.
  const p = await openPage(env.browser, env.demo, '/', {
    beforeGoto: async (page) => {
      await stillClock(page);
      await page.route('**/api/quit', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: '{"ok":true}' }));
    },
  });
  await drawn(p.page);
  // The browser fetches a font once some text needs it (the stopped page's,
  // in Geist Mono, may be the first), and the page's icon on a schedule of
  // its own: neither is a request of the page's.
  await fontsLoaded(p.page);
  const requests = [];
  p.page.on('request', (r) => requests.push(r.url()));
  await p.page.click('#quitAppBtn');
  await p.page.waitForFunction(() => document.body.innerText.includes('Ombrel has stopped.'));
  assert.match(await p.page.innerText('body'), /You can close this tab\. Open the app again to start it\./);
  const pageRequests = () => requests.filter((u) => !u.endsWith('/favicon.svg'));
  const count = pageRequests().length;
  // A poll and a refresh asked for, then the clock past the refresh's delay
  // and a poll interval: a timer that fetched would fetch within runFor.
  await p.page.evaluate(() => { poll(); refresh(); });
  await p.page.clock.runFor(await p.page.evaluate(() => REFRESH_MS + STATE.poll_s * 1000));
  // A request of the test's, made after any the page could have made, is
  // reported after theirs.
  const marker = new URL('/favicon.svg?after-quit', env.demo.url).href;
  const seen = p.page.waitForRequest(marker);
  await p.page.evaluate((url) => fetch(url), marker);
  await seen;
  const after = pageRequests().filter((u) => u !== marker);
  assert.deepEqual(after.slice(count), []);
  assert.deepEqual(after.filter((u) => !u.endsWith('/api/quit')), []);
  await p.close();
});

test('a refused quit enables the button again and shows the error', async () => {
  const p = await openPage(env.browser, env.demo, '/', {
    beforeGoto: (page) => page.route('**/api/quit', (route) => route.fulfill({
      status: 403, contentType: 'application/json', body: '{"error":"locked"}' })),
  });
  await drawn(p.page);
  await p.page.click('#quitAppBtn');
  await p.page.waitForFunction(() => document.getElementById('toast').textContent === 'locked');
  assert.equal(await p.page.locator('#quitAppBtn').isEnabled(), true);
  await p.close(refused(403));
});
