// Screenshots of the dashboard for a person to look at: demo data and the
// empty state, dark and light, 1400, 900 and 500 pixels wide, written to
// build/screenshots/. Each one also checks that nothing spills sideways.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage, overflowPastWindow, screenshot, withServersAndBrowser } from './browser.mjs';
import { drawn } from './fixtures.mjs';

const env = withServersAndBrowser({ demo: { demo: true }, empty: {} });

test('dashboard screenshots', async (t) => {
  for (const mode of ['demo', 'empty']) {
    for (const theme of ['dark', 'light']) {
      for (const width of [1400, 900, 500]) {
        await t.test(`${mode} ${theme} ${width}`, async () => {
          const p = await openPage(env.browser, env[mode], `/?theme=${theme}`, {
            width, height: 900, contextOptions: { reducedMotion: 'reduce' },
          });
          p.page.setDefaultTimeout(120000); // full-page captures are slow on a busy machine
          await drawn(p.page);
          await p.page.evaluate(() => document.fonts.ready);
          const overflow = await overflowPastWindow(p.page);
          assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
          await screenshot(p.page, `dashboard-${mode}-${theme}-${width}`);
          await p.close();
        });
      }
    }
  }
});
