// Screenshots of the dashboard for a person to look at: demo data, the empty
// state, texts and figures as long as documents can hold them, and a Pi-hole
// that sent odd answers; dark and light, 1400, 900, 500 and 360 pixels wide,
// written to build/screenshots/. Each one also checks that nothing spills
// sideways.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage, overflowPastWindow, screenshot, withServersAndBrowser } from './browser.mjs';
import { drawn, longDocuments, oddDocuments } from './fixtures.mjs';

const env = withServersAndBrowser({ demo: { demo: true }, empty: {} });

// Each mode: the server and the documents routed in place of its own.
const MODES = {
  demo: ['demo', null],
  empty: ['empty', null],
  long: ['empty', longDocuments],
  odd: ['empty', oddDocuments],
};

test('dashboard screenshots', async (t) => {
  for (const [mode, [server, documents]] of Object.entries(MODES)) {
    for (const theme of ['dark', 'light']) {
      for (const width of [1400, 900, 500, 360]) {
        await t.test(`${mode} ${theme} ${width}`, async () => {
          const p = await openPage(env.browser, env[server], `/?theme=${theme}`, {
            width, height: 900, contextOptions: { reducedMotion: 'reduce' }, routes: documents?.(),
          });
          await drawn(p.page);
          // The orbit inspector's lines per Pi-hole, with their labels, are shown too.
          const byHost = p.page.locator('#orbitInspector summary');
          if (await byHost.count()) await byHost.click();
          const overflow = await overflowPastWindow(p.page);
          assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
          await screenshot(p.page, `dashboard-${mode}-${theme}-${width}`);
          await p.close();
        });
      }
    }
  }
});
