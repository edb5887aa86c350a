// Outside demo mode with fake Pi-holes on loopback addresses: adding a
// Pi-hole by its address, the state and setup documents that follow, the
// hosts file as written, the refusals of adding, and removing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  assertError, eventually, modeOf, post, request, sandbox, startFakePihole, startServer, stopAll,
} from './harness.mjs';

let box;
let server;
let kitchen; // needs a password
let open; // no password set
let hostsFile;

before(async () => {
  box = sandbox();
  // The settings folder lies inside the home folder, so the setup view shows it with "~".
  const configDir = path.join(box.home, 'settings', 'ombrel');
  [kitchen, open] = await Promise.all([
    startFakePihole({ address: '127.0.0.2', password: 'secret' }),
    startFakePihole({ address: '127.0.0.3' }),
  ]);
  server = await startServer({ box, configDir, extraArgs: ['--poll', '1h'] });
  hostsFile = path.join(configDir, 'hosts.json');
});

after(stopAll);

async function state() {
  const got = await request(server.port, { target: '/api/state' });
  assert.equal(got.status, 200);
  return got.json();
}

test('a fresh settings folder starts with no Pi-holes and no hosts file', async () => {
  const first = await eventually(async () => {
    const s = await state();
    return s.updated_at !== null ? s : null;
  });
  assert.ok(first, 'the first poll was published');
  assert.equal(first.configured, 0);
  assert.deepEqual(first.hosts, []);
  assert.equal(first.demo, false);
  assert.equal(first.poll_s, 3600);
  assert.equal(fs.existsSync(hostsFile), false);
  const setup = (await request(server.port, { target: '/api/setup' })).json();
  assert.deepEqual(setup, {
    can_edit: true, demo: false, file: '~/settings/ombrel/hosts.json', hosts: [], log: '~/settings/ombrel/ombrel.log',
  });
});

test('adding a fake Pi-hole by its loopback address raises configured at once and lists it after the next poll', async () => {
  const got = await post(server.port, '/api/setup/add',
    { address: kitchen.address, password: 'secret', label: '  Kitchen Pi! ' });
  assert.equal(got.status, 200, got.text);
  assert.equal(got.text, '{"id":"kitchen-pi","label":"Kitchen Pi","ok":true}\n');

  const now = await state();
  assert.equal(now.configured, 1);

  const listed = await eventually(async () => {
    const s = await state();
    return s.hosts.length === 1 ? s : null;
  }, 30000);
  assert.ok(listed, 'the entry appeared');
  const [entry] = listed.hosts;
  assert.equal(entry.id, 'kitchen-pi');
  assert.equal(entry.ok, true, JSON.stringify(entry));

  const admin = (await request(server.port, { target: '/api/admin' })).json();
  assert.deepEqual(Object.keys(admin.hosts), ['kitchen-pi']);
  assert.ok('at' in admin.hosts['kitchen-pi']);
  assert.ok('version' in admin.hosts['kitchen-pi']);

  // The fake lists a switched-off rule beside each rule in force, as a real
  // Pi-hole does: only the rules in force reach the admin document.
  const refreshed = await eventually(async () => {
    const a = (await request(server.port, { target: '/api/admin' })).json().hosts['kitchen-pi'];
    return a.domains ? a : null;
  }, 30000);
  assert.ok(refreshed, 'the admin document was refreshed');
  assert.deepEqual(refreshed.domains, {
    'deny/exact': ['deny.example.com'], 'deny/regex': ['(^|\\.)example-deny\\.com$'],
    'allow/exact': ['allow.example.com'], 'allow/regex': ['(^|\\.)example-allow\\.com$'],
  });

  const setup = (await request(server.port, { target: '/api/setup' })).json();
  assert.deepEqual(setup.hosts, [{ address: kitchen.address, auth: 'password', id: 'kitchen-pi', label: 'Kitchen Pi' }]);
});

test('the hosts file is written with mode 0600, two-space indentation and the fields in order', () => {
  assert.equal(modeOf(hostsFile), 0o600);
  assert.equal(modeOf(path.dirname(hostsFile)), 0o700);
  const text = fs.readFileSync(hostsFile, 'utf8');
  const expected = {
    hosts: [{
      id: 'kitchen-pi',
      label: 'Kitchen Pi',
      ip: kitchen.address,
      kind: 'Pi-hole',
      ssh: null,
      auth: { password: 'secret' },
      os_upgrade: true,
      scheme: 'http',
    }],
  };
  assert.equal(text, `${JSON.stringify(expected, null, 2)}\n`);
  const leftovers = fs.readdirSync(path.dirname(hostsFile)).filter((f) => f.endsWith('.tmp'));
  assert.deepEqual(leftovers, []);
});

test('a Pi-hole without a password is stored with auth none and the address as its label', async () => {
  const got = await post(server.port, '/api/setup/add', { address: open.address, password: 'typed anyway' });
  assert.equal(got.status, 200, got.text);
  const id = open.address.replace(/[^a-z0-9]+/g, '-');
  assert.deepEqual(got.json(), { id, label: open.address, ok: true });
  assert.equal((await state()).configured, 2);
  const saved = JSON.parse(fs.readFileSync(hostsFile, 'utf8'));
  assert.deepEqual(saved.hosts.map((h) => h.id), ['kitchen-pi', id]);
  assert.deepEqual(saved.hosts[1].auth, { none: true });
  const listed = await eventually(async () => {
    const s = await state();
    return s.hosts.length === 2 ? s : null;
  }, 30000);
  assert.ok(listed, 'both entries are listed');
  assert.deepEqual(listed.hosts.map((h) => h.id), ['kitchen-pi', id]);
});

test('adding refuses with the sentence of each case and leaves the hosts file alone', async () => {
  const before = fs.readFileSync(hostsFile, 'utf8');
  const cases = [
    [{ address: kitchen.address, password: 'secret' }, 409,
      'That Pi-hole is already on the dashboard. Remove it first to change its password.'],
    [{ address: kitchen.address.replace('127.0.0.2', '127.0.0.4') }, 400,
      'No Pi-hole v6 answers at that address. Check the address and port. Ombrel needs Pi-hole v6 or newer.'],
    [{ address: '127.0.0.2:1' }, 400,
      'No Pi-hole v6 answers at that address. Check the address and port. Ombrel needs Pi-hole v6 or newer.'],
    [{ address: 'http://user:pw@127.0.0.2/' }, 400, 'Type the Pi-hole address without a user name or password.'],
    [{ address: '127.0.0.2:99999' }, 400, 'Type a valid Pi-hole IP address or host name, with an optional port.'],
    [{ address: '8.8.8.8' }, 400,
      'Cannot find a Pi-hole address on your local network. Check the name or use its private IP address.'],
    [{ address: '127.0.0.5', password: 5 }, 400, 'Enter a valid password.'],
    [{ address: '127.0.0.5', password: 'x'.repeat(4097) }, 400, 'Enter a valid password.'],
    [{ address: '127.0.0.5', label: 5 }, 400, 'Enter a valid label.'],
  ];
  for (const [body, status, message] of cases) {
    assertError(await post(server.port, '/api/setup/add', body), status, message, JSON.stringify(body).slice(0, 80));
  }
  assert.equal(fs.readFileSync(hostsFile, 'utf8'), before);
  assert.equal((await state()).configured, 2);
});

test('a wrong password and a missing password are refused', async () => {
  const other = await startFakePihole({ address: '127.0.0.6', password: 'right' });
  assertError(await post(server.port, '/api/setup/add', { address: other.address }), 401,
    'This Pi-hole needs its password.');
  assertError(await post(server.port, '/api/setup/add', { address: other.address, password: 'wrong' }), 401,
    'Wrong password. You can also use an app password from Pi-hole Settings, Web interface / API.');
  assert.equal((await state()).configured, 2);
  await other.stop();
});

test('removing drops the entry at once and rewrites the hosts file', async () => {
  const got = await post(server.port, '/api/setup/remove', { id: 'kitchen-pi' });
  assert.equal(got.status, 200, got.text);
  assert.equal(got.text, '{"ok":true}\n');
  const s = await state();
  assert.equal(s.configured, 1);
  assert.ok(!s.hosts.some((h) => h.id === 'kitchen-pi'), 'the entry is gone at once');
  const saved = JSON.parse(fs.readFileSync(hostsFile, 'utf8'));
  assert.equal(saved.hosts.length, 1);
  assert.equal(modeOf(hostsFile), 0o600);
  assertError(await post(server.port, '/api/setup/remove', { id: 'kitchen-pi' }), 404, 'No Pi-hole with that id.');
  const admin = (await request(server.port, { target: '/api/admin' })).json();
  assert.ok(!('kitchen-pi' in admin.hosts));
});

test('removing the last Pi-hole leaves an empty hosts list', async () => {
  const { hosts } = JSON.parse(fs.readFileSync(hostsFile, 'utf8'));
  const got = await post(server.port, '/api/setup/remove', { id: hosts[0].id });
  assert.equal(got.status, 200, got.text);
  assert.equal(fs.readFileSync(hostsFile, 'utf8'), '{\n  "hosts": []\n}\n');
  const s = await state();
  assert.equal(s.configured, 0);
  assert.deepEqual(s.hosts, []);
});

test('a hosts file given at start is loaded and polled', async () => {
  const own = sandbox();
  fs.mkdirSync(own.configDir, { recursive: true });
  fs.writeFileSync(path.join(own.configDir, 'hosts.json'), JSON.stringify({
    hosts: [{ id: 'den', label: 'Den', ip: kitchen.address, auth: { password: 'secret' } }],
  }));
  const second = await startServer({ box: own });
  const listed = await eventually(async () => {
    const got = (await request(second.port, { target: '/api/state' })).json();
    return got.hosts.length === 1 ? got : null;
  }, 30000);
  assert.ok(listed, 'the loaded Pi-hole was polled');
  assert.equal(listed.configured, 1);
  assert.equal(listed.hosts[0].id, 'den');
  assert.equal(listed.hosts[0].ok, true, JSON.stringify(listed.hosts[0]));
  await second.stop();
});

test('a hosts path from TARVOLIN_HOSTS is used as given and saving creates its folder', async () => {
  const own = sandbox();
  const hosts = path.join(own.root, 'elsewhere', 'deeper', 'my-hosts.json');
  const second = await startServer({ box: own, env: { TARVOLIN_HOSTS: hosts } });
  const setup = (await request(second.port, { target: '/api/setup' })).json();
  assert.equal(setup.file, hosts);
  assert.equal(setup.log, path.join(second.configDir, 'ombrel.log'), 'the log stays in the settings folder');
  const got = await post(second.port, '/api/setup/add', { address: open.address, label: 'Attic' });
  assert.equal(got.status, 200, got.text);
  assert.equal(modeOf(path.dirname(hosts)), 0o700);
  assert.equal(modeOf(hosts), 0o600);
  assert.deepEqual(JSON.parse(fs.readFileSync(hosts, 'utf8')).hosts.map((h) => h.id), ['attic']);
  assert.equal(fs.existsSync(path.join(own.configDir, 'hosts.json')), false);
  await second.stop();
});

test('a relative --hosts path counts from the working folder', async () => {
  const own = sandbox();
  const second = await startServer({ box: own, extraArgs: ['--hosts', 'rel/hosts.json'] });
  const got = await post(second.port, '/api/setup/add', { address: open.address, label: 'Shed' });
  assert.equal(got.status, 200, got.text);
  assert.ok(fs.existsSync(path.join(own.root, 'rel', 'hosts.json')));
  await second.stop();
});
