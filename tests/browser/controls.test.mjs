// Controls as a user reads and reaches them, in demo mode: a text put
// together from pieces reads as one phrase, in the page and by its
// accessible name; and the focused state of each control differs from its
// unfocused state by at least 3:1 in both themes, measured on the pixels of
// the two screenshots.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fontsLoaded, openPage, stillClock, withServerAndBrowser } from './browser.mjs';

const env = withServerAndBrowser({ demo: true });

// The demo page with every section drawn, the router finder opened and its
// demo answer shown, and the setup dialog's scan done; the dialog is closed
// again unless `dialog`. The page's clock stands still, so that the
// 4-second arming of a Remove button holds however slow this machine is in
// reading the texts.
async function demoPage(theme, { dialog = false } = {}) {
  const view = await openPage(env.browser, env.server, `/?theme=${theme}`, { allDrawn: true, beforeGoto: stillClock });
  const { page } = view;
  await page.waitForFunction(() => Object.keys(COLOR).length > 0);
  await page.locator('#routerSetup summary').click();
  await page.locator('#routerAddress').waitFor();
  await page.locator('#addBtn').click();
  await page.locator('#suScan').click();
  await page.locator('.su-entry').first().waitFor();
  if (!dialog) await page.locator('#suClose').click();
  // The two captures of a control's focus must differ by its focus alone.
  await fontsLoaded(page);
  return view;
}

// The rendered text of an element, runs of blanks made one, lines kept.
const rendered = (locator) => locator.evaluate((el) => el.innerText.replace(/[ \t]+/g, ' ').trim());

// Whether `locator` is the element that the accessibility tree gives `role` and `name`.
async function hasName(page, locator, role, name) {
  const el = await locator.elementHandle();
  return page.getByRole(role, { name, exact: true }).evaluateAll((all, el) => all.includes(el), el);
}

test('texts put together from pieces read as one phrase', async () => {
  const view = await demoPage('dark', { dialog: true });
  const { page } = view;
  const remove = page.locator('.su-remove').first();
  const label = await page.locator('.su-hosts li b').first().textContent();
  await remove.click();
  const cases = [
    ['the armed Remove button', remove, 'button', `Remove ${label}?`],
    ['the scan button', page.locator('#suScan'), 'button', 'Scan again'],
    ['the add button', page.locator('#suAdd'), 'button', 'Connect and add'],
    ['a found entry', page.locator('.su-entry').first(), 'button', 'pihole-attic.home.arpa\nPi-hole v6\nNeeds password'],
  ];
  for (const [what, locator, role, text] of cases) {
    assert.equal(await rendered(locator), text, what);
    assert.ok(await hasName(page, locator, role, text.replace(/\n/g, ' ')), `${what}: accessible name`);
  }
  await page.locator('#suClose').click();
  const onPage = [
    ['the install guide', page.locator('#startSteps summary'), null, 'Install Pi-hole · Setup guide'],
    ['the setup button', page.locator('#addBtn'), 'button', 'Add or remove Pi-holes'],
    ['the router finder button', page.locator('#findRouterBtn'), 'button', 'Find my router'],
    ['a card\'s status pill', page.locator('.host-card .pill').first(), null, 'Blocking'],
    ['the online chip', page.locator('#onlineChip'), null, await page.evaluate(() => `${STATE.hosts.filter((x) => x.ok).length} of ${STATE.hosts.length} online`)],
  ];
  for (const [what, locator, role, text] of onPage) {
    assert.equal(await rendered(locator), text, what);
    if (role) assert.ok(await hasName(page, locator, role, text), `${what}: accessible name`);
  }
  await view.close();
});

// Of the pixels around `locator` (its box and 6 pixels beyond), how many
// differ by at least 3:1 between the unfocused and the focused state, and the
// length of the element's outline, which a 1-pixel ring covers.
async function focusChange(page, locator) {
  await locator.scrollIntoViewIfNeeded();
  await page.evaluate(() => document.activeElement?.blur());
  const box = await locator.boundingBox();
  const clip = { x: Math.max(0, box.x - 6), y: Math.max(0, box.y - 6), width: box.width + 12, height: box.height + 12 };
  const shot = async () => (await page.screenshot({ clip, animations: 'disabled' })).toString('base64');
  const before = await shot();
  // A key first, so that the browser shows the focus as for a keyboard user.
  await page.keyboard.press('Shift');
  await locator.focus();
  const after = await shot();
  await page.evaluate(() => document.activeElement?.blur());
  const changed = await page.evaluate(async ([a, b]) => {
    const decode = async (data) => {
      const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
      const canvas = new OffscreenCanvas(image.width, image.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(image, 0, 0);
      return ctx.getImageData(0, 0, image.width, image.height).data;
    };
    const [p, q] = [await decode(a), await decode(b)];
    const channel = (v) => (v <= 10.31475 ? v / 3294.6 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    const luminance = (d, i) => 0.2126 * channel(d[i]) + 0.7152 * channel(d[i + 1]) + 0.0722 * channel(d[i + 2]);
    let count = 0;
    for (let i = 0; i < p.length; i += 4) {
      const [l1, l2] = [luminance(p, i), luminance(q, i)];
      if ((Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05) >= 3) count++;
    }
    return count;
  }, [before, after]);
  return { changed, outline: Math.round(2 * (box.width + box.height)) };
}

// The controls whose focus is measured, on the page and in the setup dialog.
const PAGE_CONTROLS = [
  ['device filter', '#deviceSearch'], ['device sort', '#deviceSort'],
  ['router address', '#routerAddress'], ['router type', '#routerType'], ['check address', '#routerCheckBtn'],
  ['find router', '#findRouterBtn'], ['router finder block', '#routerSetup summary'],
  ['setup button', '#addBtn'], ['theme button', '#themeBtn'], ['section link', '#sideNav a[href="#traffic"]'],
  ['chart metric', '#traffic [data-metric="blocked"]'], ['chart table', '#tblBtn'],
  ['orbit peak', '.orbit-peak'], ['orbit step', '.orbit-step'], ['copy button', '.copy-btn'],
  ['install guide', '#startSteps summary'],
];
const DIALOG_CONTROLS = [
  ['setup address', '#suAddr'], ['setup password', '#suPw'], ['setup name', '#suLabel'],
  ['scan button', '#suScan'], ['found entry', '.su-entry'], ['remove button', '.su-remove'], ['dialog close', '#suClose'],
];

// The controls whose focused state changes fewer pixels at 3:1 than a
// 1-pixel ring around them would.
async function faintFocus(page, controls) {
  const faint = [];
  for (const [what, selector] of controls) {
    const { changed, outline } = await focusChange(page, page.locator(selector).first());
    if (changed < outline) faint.push(`${what}: ${changed} pixels changed at 3:1, outline ${outline}`);
  }
  return faint;
}

for (const theme of ['dark', 'light']) {
  test(`${theme}: every control shows its focus at 3:1 or more`, async () => {
    const view = await demoPage(theme);
    const { page } = view;
    const faint = await faintFocus(page, PAGE_CONTROLS);
    await page.locator('#addBtn').click();
    await page.locator('#suAddr').waitFor();
    faint.push(...await faintFocus(page, DIALOG_CONTROLS));
    assert.deepEqual(faint, []);
    await view.close();
  });
}
