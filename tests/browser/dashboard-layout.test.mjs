// How long and mixed-direction texts lay out: at 1400, 900, 500 and 360
// pixels, with labels, domains and figures as long as documents can hold,
// the page is never wider than the window, no view grows past its column,
// and a text cut with an ellipsis keeps its whole text as hover title; a
// value holding a right-to-left override turns only itself around.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fontsLoaded, openPage, overflowPastWindow, withServerAndBrowser } from './browser.mjs';
import { IPV6_LABEL, adminOf, downHost, drawn, longDocuments, makeHost, makeState, noTraffic } from './fixtures.mjs';

const env = withServerAndBrowser();

// Boxes that must stay inside the column that holds them: [boxes, column].
const COLUMNS = [
  ['.content > *', '.content'], ['.tile', '#tiles'], ['.host-card', '#hostGrid'], ['.upd', '#updGrid'],
  ['.reco-card', '#reco'], ['.reco-card .flag', '.reco-card'], ['.orbit-side', '.orbit-layout'],
  ['.orbit-activity, .orbit-inspector', '.orbit-side'], ['.orbit-step', '.orbit-inspector'],
  ['.legend > span', '#chartLegend'], ['.card-head .pill', '.card-head'], ['.traffic-figure', '.traffic-figures'],
];

test('long texts keep every view inside its column at every width', async (t) => {
  for (const width of [1400, 900, 500, 360]) {
    await t.test(`${width} px`, async () => {
      const p = await openPage(env.browser, env.server, '/', {
        width, routes: longDocuments(), contextOptions: { reducedMotion: 'reduce' }, allDrawn: true,
      });
      await drawn(p.page);
      await fontsLoaded(p.page);
      await p.page.locator('#orbitInspector summary').click();
      const seen = await p.page.evaluate((columns) => {
        const inner = (el) => {
          const r = el.getBoundingClientRect();
          const s = getComputedStyle(el);
          return { left: r.left + parseFloat(s.paddingLeft) - 1, right: r.right - parseFloat(s.paddingRight) + 1 };
        };
        const spills = [];
        for (const [boxes, column] of columns) {
          for (const box of document.querySelectorAll(boxes)) {
            const r = box.getBoundingClientRect();
            const within = box.parentElement.closest(column);
            if (!r.width || !within) continue;
            const c = inner(within);
            if (r.left < c.left || r.right > c.right) spills.push(`${boxes} ${Math.round(r.right - c.right)} px: ${box.textContent.slice(0, 50)}`);
          }
        }
        // A text cut with an ellipsis, and the hover title over it (its own or its row's).
        const cut = [...document.querySelectorAll('.content *')].filter((el) => getComputedStyle(el).textOverflow === 'ellipsis' &&
          el.scrollWidth > el.clientWidth + 1 && el.getClientRects().length > 0);
        return {
          spills,
          untitled: cut.filter((el) => el.closest('[title]')?.title !== el.textContent).map((el) => `${el.className}: ${el.textContent.slice(0, 50)}`),
          cut: cut.length,
        };
      }, COLUMNS);
      const overflow = await overflowPastWindow(p.page);
      assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
      assert.deepEqual(seen.spills, [], 'boxes past their column');
      assert.deepEqual(seen.untitled, [], 'texts cut without their whole text as hover title');
      assert.ok(seen.cut > 0, 'some long text is cut');
      await p.close();
    });
  }
});

const RLO = '\u202E';

test('a value with a right-to-left override turns only itself around', async () => {
  const state = makeState([
    makeHost('a', {
      label: 'Kitchen', top_clients: [{ name: `tv${RLO}set`, ip: '192.0.2.5', count: 9 }],
      version: { core: 'v6.1', core_remote: 'v6.1', web: 'v6.2', web_remote: 'v6.2', ftl: 'v6.3', ftl_remote: 'v6.3' },
    }),
    downHost('b', { label: `Attic${RLO} Pi` }), downHost('c', { label: 'Cellar Pi' }),
  ]);
  const admin = adminOf({
    a: { domains: { 'deny/exact': [`ads${RLO}.example.com`, 'tracker.example'], 'deny/regex': [], 'allow/exact': [], 'allow/regex': [] },
      version: { core: `v6.1${RLO}-rc`, core_remote: 'v6.2', web: 'v6.2', web_remote: 'v6.2', ftl: 'v6.3', ftl_remote: 'v6.3' } },
    b: {}, c: {},
  });
  const p = await openPage(env.browser, env.server, '/', { routes: { state, admin, traffic: noTraffic }, allDrawn: true });
  await drawn(p.page);
  await fontsLoaded(p.page);
  // The box of each text in `texts`, found in `root`'s text, in order; each
  // must stand right of the one before, as the values are written.
  const order = (root, texts) => p.page.evaluate(([selector, list]) => {
    const el = document.querySelector(selector);
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const nodes = [];
    while (walker.nextNode()) nodes.push(walker.currentNode);
    return list.map((text) => {
      const node = nodes.find((n) => n.textContent.includes(text));
      const range = document.createRange();
      const at = node.textContent.indexOf(text);
      range.setStart(node, at);
      range.setEnd(node, at + text.length);
      const r = range.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.right)];
    });
  }, [root, texts]);
  const cases = [
    ['own deny rules', '#denyBox p', [`deny ads${RLO}.example.com`, 'deny tracker.example']],
    ['top devices', '#topClients li', [`tv${RLO}set`, '192.0.2.5']],
    ['the labels of Pi-holes that do not answer', '#banners .banner', [`Attic${RLO} Pi`, 'Cellar Pi']],
    ['a version newer upstream', '#updGrid .upd .fig .value.hot', [`v6.1${RLO}-rc`, 'v6.2']],
  ];
  for (const [name, root, texts] of cases) {
    const boxes = await order(root, texts);
    for (let i = 1; i < boxes.length; i++) {
      assert.ok(boxes[i][0] >= boxes[i - 1][1] - 1, `${name}: "${texts[i]}" at ${boxes[i]} stands left of "${texts[i - 1]}" at ${boxes[i - 1]}`);
    }
  }
  await p.close();
});

test('the label the server gives a Pi-hole added by IPv6 address and port fits the orbit inspector', async () => {
  const p = await openPage(env.browser, env.server, '/', {
    routes: { state: makeState([makeHost('v6', { label: IPV6_LABEL, ip: IPV6_LABEL })]), admin: adminOf({ v6: {} }), traffic: noTraffic },
  });
  await drawn(p.page);
  await fontsLoaded(p.page);
  await p.page.locator('#orbitInspector summary').click();
  const [label, next, orbit] = await p.page.evaluate(() => [
    document.querySelector('.orbit-by-host li span'), document.querySelector('.orbit-step[data-kind="next"]'), document.getElementById('orbit'),
  ].map((el) => ({ right: Math.round(el.getBoundingClientRect().right), title: el.title })));
  assert.equal(label.title, IPV6_LABEL);
  assert.ok(next.right <= orbit.right, `"Next →" ends at ${next.right} px, the section at ${orbit.right} px`);
  await p.close();
});
