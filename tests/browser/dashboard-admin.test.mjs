// Admin views with routed documents: banners and the App check badge, the
// App check table, the blocklist table and its flags, the blocklist options
// and the updates panels, one fixture per edge case.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage, withServerAndBrowser } from './browser.mjs';
import { adminOf, apps, blockList, drawn, makeHost, makeState, noTraffic } from './fixtures.mjs';

const env = withServerAndBrowser();

const two = (overA = {}, overB = {}) => makeState([makeHost('a', { label: 'Alpha', ...overA }), makeHost('b', { label: 'Beta', ...overB })]);

// Every section drawn: the tests read views off screen as drawn text.
async function show(state, admin) {
  const p = await openPage(env.browser, env.server, '/', { routes: { state, admin, traffic: noTraffic }, allDrawn: true });
  await drawn(p.page);
  return p;
}

const texts = (page, sel) => page.locator(sel).allInnerTexts();
const listRow = (page, name) => page.locator('#listTable tbody tr', { hasText: name });
const appCell = (page, domain, host) => page.locator('#appTable tbody tr', { hasText: domain }).locator('td').nth(2 + host);

test('an app-critical domain blocked on two hosts gives one banner and the badge 1', async () => {
  const blocked = { 'i.ytimg.com': true, 'www.googleadservices.com': true };
  const p = await show(two(), adminOf({ a: { apps: apps(blocked) }, b: { apps: apps(blocked) } }));
  const { page } = p;
  assert.deepEqual(await texts(page, '#banners .banner'),
    ['YouTube images (i.ytimg.com) is blocked on Alpha, Beta. Apps that need it may fail. See App check.']);
  assert.equal(await page.locator('#appBadge').innerText(), '1');
  assert.equal(await page.locator('#appBadge').isVisible(), true);
  assert.equal(await appCell(page, 'i.ytimg.com', 0).locator('.cell.bad').innerText(), 'Blocked');
  assert.equal(await appCell(page, 'googleadservices', 1).locator('.cell.faint').innerText(), 'Blocked');
  assert.equal(await appCell(page, 'googleadservices', 1).getAttribute('title'), '0.0.0.0');
  assert.match(await page.locator('#appTable tbody tr', { hasText: 'googleadservices' }).locator('td').first().innerText(), /ad link/);
  await p.close();
});

test('two hosts that share a label are each named in the banner', async () => {
  const blocked = { 'i.ytimg.com': true };
  const p = await show(two({ label: 'Same' }, { label: 'Same' }), adminOf({ a: { apps: apps(blocked) }, b: { apps: apps(blocked) } }));
  assert.deepEqual(await texts(p.page, '#banners .banner'),
    ['YouTube images (i.ytimg.com) is blocked on Same, Same. Apps that need it may fail. See App check.']);
  await p.close();
});

test('a host id that is also a name of every JavaScript object has no admin entry of its own', async () => {
  const state = makeState([makeHost('a', { label: 'Alpha' }), makeHost('constructor', { label: 'Constructor' })]);
  const p = await show(state, adminOf({ a: { apps: apps(), lists: [blockList('https://big.oisd.nl/')] } }));
  const { page } = p;
  assert.equal(await appCell(page, 'www.youtube.com', 1).innerText(), '—');
  const cells = page.locator('#listTable tbody tr').first().locator('td');
  assert.deepEqual((await cells.allInnerTexts()).slice(1), ['1.0k', '—']);
  assert.match(await cells.nth(2).getAttribute('class'), /faint/);
  assert.match(await page.locator('#updGrid .upd').nth(1).innerText(), /Version status unavailable/);
  await p.close();
});

test('App check cells: OK, no result and a host without the row', async () => {
  const withoutYoutube = apps().filter((r) => r.domain !== 'www.youtube.com');
  const p = await show(two(), adminOf({ a: { apps: apps({ 'x.com': null }) }, b: { apps: withoutYoutube } }));
  const { page } = p;
  assert.equal(await appCell(page, 'api.x.com', 0).innerText(), 'OK');
  assert.equal(await appCell(page, 'api.x.com', 0).getAttribute('title'), '(normal answer)');
  const nullCell = page.locator('#appTable tbody tr').filter({ has: page.locator('td', { hasText: /^x\.com$/ }) }).locator('td').nth(2);
  assert.equal(await nullCell.innerText(), '—');
  assert.equal(await nullCell.getAttribute('title'), 'no answer');
  assert.equal(await appCell(page, 'www.youtube.com', 1).innerText(), '—');
  assert.equal(await page.locator('#appBadge').isVisible(), false);
  assert.equal(await page.locator('#banners .banner').count(), 0);
  await p.close();
});

test('blocklist edge cases', async (t) => {
  const stevenBlack = 'https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts';
  const cases = [
    ['the same list twice, once with a trailing slash', {
      a: { lists: [blockList(stevenBlack), blockList(stevenBlack + '/', { number: 1200 })] },
    }, async (page) => {
      assert.equal(await page.locator('#listTable tbody tr').count(), 1);
      const row = listRow(page, 'StevenBlack');
      assert.deepEqual(await row.locator('.flag').allInnerTexts(), ['Duplicate']);
      assert.equal(await row.locator('td').nth(1).innerText(), '1.2k', 'the later duplicate replaces the earlier');
      assert.deepEqual(await problemChips(page), ['On Alpha']);
      assert.equal(await page.locator('#listSub').innerText(), '1 distinct lists across 2 Pi-holes');
    }],
    ['a repository page', { a: { lists: [blockList('https://github.com/someone/blocklists')] } }, async (page) => {
      assert.deepEqual(await listRow(page, 'github.com').locator('.flag').allInnerTexts(), ['Web page, not a list']);
      assert.equal(await listRow(page, 'github.com').locator('.list-name').innerText(), 'github.com/someone');
      assert.deepEqual(await problemChips(page), ['On Alpha']);
    }],
    ['a failed download with a cached copy', {
      a: { lists: [blockList(stevenBlack, { status: 3 })] }, b: { lists: [blockList(stevenBlack)] },
    }, async (page) => {
      const row = listRow(page, 'StevenBlack');
      assert.deepEqual(await row.locator('.flag').allInnerTexts(), ['Download failed; old list']);
      const cell = row.locator('td').nth(1);
      assert.match(await cell.getAttribute('class'), /\bbad\b/);
      assert.equal(await cell.getAttribute('title'), 'download failed · cached copy');
      assert.equal(await row.locator('td').nth(2).getAttribute('title'), 'unchanged');
      const chips = await page.locator('#reco .reco-card', { hasText: 'StevenBlack' }).locator('.flag').allInnerTexts();
      assert.deepEqual(chips, ['Failing on Alpha', 'On Beta']);
      assert.deepEqual(await problemChips(page), ['On Alpha']);
    }],
    ['a failed download without a copy, a disabled list, sorting by hosts then name', {
      a: { lists: [blockList('https://big.oisd.nl', { status: 4 }), blockList('https://adaway.org/hosts.txt', { enabled: false }),
        blockList(stevenBlack)] },
      b: { lists: [blockList(stevenBlack)] },
    }, async (page) => {
      assert.deepEqual(await page.locator('#listTable tbody .list-name').allInnerTexts(), ['StevenBlack Unified hosts', 'AdAway', 'OISD']);
      assert.deepEqual(await listRow(page, 'OISD').locator('.flag').allInnerTexts(), ['Download failed; list empty']);
      assert.deepEqual(await listRow(page, 'AdAway').locator('.flag').allInnerTexts(), ['Disabled']);
      assert.equal(await listRow(page, 'OISD').locator('td').nth(2).innerText(), '—');
    }],
    ['no problems and the rules lines', {
      a: { domains: { 'deny/exact': ['bad.example'], 'deny/regex': ['^ads'], 'allow/exact': ['ok.example'], 'allow/regex': ['good$'] } },
    }, async (page) => {
      assert.deepEqual(await problemChips(page), []);
      assert.deepEqual(await texts(page, '#denyBox p'), [
        'Alpha deny bad.example · deny regex ^ads · allow ok.example · allow regex good$ (4)', 'Beta none (0)']);
      const chips = await page.locator('#reco .reco-card', { hasText: 'HaGeZi Multi PRO' }).locator('.flag').allInnerTexts();
      assert.deepEqual(chips, ['Not used on Alpha', 'Not used on Beta']);
    }],
  ];
  for (const [name, admin, check] of cases) {
    await t.test(name, async () => {
      const p = await show(two(), adminOf({ a: {}, b: {}, ...admin }));
      await check(p.page);
      await p.close();
    });
  }
});

function problemChips(page) {
  return page.locator('#reco .reco-card', { hasText: 'Duplicates and download failures' }).locator('.flag').allInnerTexts();
}

test('updates: command targets, OS upgrades and version status', async (t) => {
  const cmds = (panel) => panel.locator('.cmd code').allInnerTexts();
  const cases = [
    ['an ip with a port and no ssh', { ip: '192.168.1.10:8080', ssh: null }, {}, async (panel) => {
      assert.deepEqual(await cmds(panel), ["ssh 192.168.1.10 'sudo pihole -up'", "ssh 192.168.1.10 'sudo pihole -g'",
        "ssh 192.168.1.10 'sudo apt update && sudo apt upgrade'"]);
    }],
    ['an IPv6 ip with a port and no ssh', { ip: '[fd00::5]:8080', ssh: null }, {}, async (panel) => {
      assert.equal((await cmds(panel))[0], "ssh fd00::5 'sudo pihole -up'");
    }],
    ['an IPv6 ip without a port', { ip: '[fd00::5]', ssh: null }, {}, async (panel) => {
      assert.equal((await cmds(panel))[0], "ssh fd00::5 'sudo pihole -up'");
    }],
    ['ssh wins over the ip; os_upgrade false', { ip: '192.0.2.5', ssh: 'pi@den', os_upgrade: false }, {}, async (panel) => {
      assert.deepEqual(await cmds(panel), ["ssh pi@den 'sudo pihole -up'", "ssh pi@den 'sudo pihole -g'"]);
      assert.match(await panel.innerText(), /Package lists refreshed .+ ago\. OS upgrades for this host are managed separately\./);
    }],
    ['versions without _remote', {}, { version: { core: 'v6.1', web: 'v6.2', ftl: 'v6.3' } }, async (panel) => {
      assert.equal(await panel.locator('.pill').innerText(), 'Version status unavailable');
    }],
    ['a newer FTL upstream and pending OS updates', {}, {
      version: { core: 'v6.1', core_remote: 'v6.1', web: 'v6.2', web_remote: 'v6.2', ftl: 'v6.3', ftl_remote: 'v6.4' },
      apt: { pending: 4, lists_at: 0 },
    }, async (panel) => {
      assert.equal(await panel.locator('.pill').innerText(), 'Version differs from upstream');
      assert.equal(await panel.locator('.fig', { hasText: 'FTL' }).locator('.value').innerText(), 'v6.3 → v6.4');
      assert.match(await panel.locator('.fig', { hasText: 'OS updates' }).locator('.value').getAttribute('class'), /hot/);
      assert.match(await panel.innerText(), /Package lists refreshed —\./);
    }],
    ['up to date without apt', {}, { apt: null }, async (panel) => {
      assert.equal(await panel.locator('.pill').innerText(), 'Pi-hole up to date');
      assert.equal(await panel.locator('.fig', { hasText: 'OS updates' }).locator('.value').innerText(), '—');
      assert.doesNotMatch(await panel.innerText(), /Package lists/);
    }],
  ];
  for (const [name, host, admin, check] of cases) {
    await t.test(name, async () => {
      const p = await show(two(host), adminOf({ a: admin, b: {} }));
      await check(p.page.locator('#updGrid .upd').first());
      await p.close();
    });
  }
});

test('admin views read Loading… before the admin document', async () => {
  const p = await show(two(), { error: 'not yet' });
  for (const id of ['appTable', 'listTable', 'updGrid']) assert.equal(await p.page.locator(`#${id}`).innerText(), 'Loading…', id);
  // Nothing is known yet of which lists each host uses.
  assert.equal(await p.page.locator('#reco .reco-card').count(), 4);
  assert.equal(await p.page.locator('#reco .flag').count(), 0);
  assert.match(await p.page.locator('#host-a .chips').innerText(), /… lists/);
  await p.close();
});
