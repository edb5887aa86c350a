// The server's command line and start-up: option and environment messages
// with their streams and exit codes, the usage text, the version, the port
// error, handing over to a running copy, the app log, the settings folder,
// the setup link and the signals.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  eventually, exchange, holdPort, modeOf, ownNetwork, post, readyPattern, request, runServer, sandbox, startFakePihole,
  requestBytes, startServer, stopAll, version, waitExit,
} from './harness.mjs';

after(stopAll);

const entry = (name, kind, help, def) =>
  `  -${name}${kind ? ` ${kind}` : ''}\n    \t${help}${def === undefined ? '' : ` (default ${def})`}\n`;

// The usage text for the given defaults.
function usage({ bind = '"127.0.0.1"', demo, hosts, open = 'true', poll = '17s', port = '9999' } = {}) {
  return `Ombrel ${version} \u2014 a Pi-hole dashboard.\n` +
    '\n' +
    'Open the app to start, or use:\n' +
    '  ombrel --demo\n' +
    '  ombrel --open=false\n' +
    '\n' +
    entry('bind', 'string', 'Listen address (keep loopback for local use)', bind) +
    entry('config-dir', 'string', 'Folder for settings (defaults to your user app-data folder)') +
    entry('demo', '', 'Use synthetic data; do not contact Pi-holes or routers', demo) +
    entry('hosts', 'string', 'Optional existing hosts.json path', hosts) +
    entry('open', '', 'Open your browser when the app starts', open) +
    entry('poll', 'duration', 'Pi-hole refresh interval', poll) +
    entry('port', 'int', 'Listen port (0 chooses a free port)', port) +
    entry('traffic-file', 'string', 'Optional traffic snapshot path') +
    entry('version', '', 'Show the app version');
}

test('--help and its other spellings print the usage text on standard output and end with 0', () => {
  for (const flag of ['--help', '-help', '-h', '--h']) {
    const got = runServer([flag]);
    assert.equal(got.status, 0, flag);
    assert.equal(got.stdout, usage(), flag);
    assert.equal(got.stderr, '', flag);
  }
});

test('the usage text shows defaults taken from the environment', () => {
  const cases = [
    [{ TARVOLIN_DEMO: '1' }, { demo: 'true' }],
    [{ TARVOLIN_HOSTS: '/srv/my "hosts".json' }, { hosts: '"/srv/my \\"hosts\\".json"' }],
    [{ TARVOLIN_POLL_S: '60' }, { poll: '1m0s' }],
    [{ TARVOLIN_PORT: '8080' }, { port: '8080' }],
    [{ TARVOLIN_BIND: '0.0.0.0' }, { bind: '"0.0.0.0"' }],
    [{ TARVOLIN_BIND: '' }, {}],
    [{ TARVOLIN_DEMO: 'true' }, {}],
  ];
  for (const [env, defaults] of cases) {
    const got = runServer(['--help'], { env });
    assert.equal(got.status, 0, JSON.stringify(env));
    assert.equal(got.stdout, usage(defaults), JSON.stringify(env));
  }
});

test('--version prints the version and ends with 0', () => {
  for (const args of [['--version'], ['-version'], ['--version=true'], ['--demo', '--version']]) {
    const got = runServer(args);
    assert.equal(got.status, 0, args.join(' '));
    assert.equal(got.stdout, `Ombrel ${version}\n`);
    assert.equal(got.stderr, '');
  }
});

// Arguments, environment, the message after "Ombrel: " on standard error.
// These start no server: each fails before listening.
const optionErrors = [
  [['--port', '8080'], { TARVOLIN_PORT: 'word' }, 'TARVOLIN_PORT must be a number'],
  [['--help'], { TARVOLIN_PORT: 'word' }, 'TARVOLIN_PORT must be a number'],
  [['--version'], { TARVOLIN_PORT: 'word' }, 'TARVOLIN_PORT must be a number'],
  [[], { TARVOLIN_PORT: '0x270F' }, 'TARVOLIN_PORT must be a number'],
  [[], { TARVOLIN_PORT: '9_999' }, 'TARVOLIN_PORT must be a number'],
  [['--version'], { TARVOLIN_PORT: '70000' }, 'port must be between 0 and 65535'],
  [['--help'], { TARVOLIN_POLL_S: '0' }, 'TARVOLIN_POLL_S must be a positive number of seconds'],
  [[], { TARVOLIN_POLL_S: '-5' }, 'TARVOLIN_POLL_S must be a positive number of seconds'],
  [['--poll', '5s'], { TARVOLIN_POLL_S: '2.5' }, 'TARVOLIN_POLL_S must be a positive number of seconds'],
  [['--version'], { TARVOLIN_POLL_S: 'x', TARVOLIN_PORT: 'y' }, 'TARVOLIN_PORT must be a number'],
  [['--port', '-1'], {}, 'port must be between 0 and 65535'],
  [['--port', '65536'], {}, 'port must be between 0 and 65535'],
  [['--port=70000', '--version'], {}, 'port must be between 0 and 65535'],
  [['--poll', '500ms'], {}, 'poll interval must be at least one second'],
  [['--poll', '0s'], {}, 'poll interval must be at least one second'],
  [['--bind', 'LOCALHOST'], {}, 'bind must be an IP address or localhost'],
  [['--bind', 'nas.lan'], {}, 'bind must be an IP address or localhost'],
  [['--bind', '[::1]'], {}, 'bind must be an IP address or localhost'],
  [['--bind='], {}, 'bind must be an IP address or localhost'],
  [['--bind', 'fe80::1%lo'], {}, 'bind must be an IP address or localhost'],
  [[], { TARVOLIN_BIND: 'nas.lan' }, 'bind must be an IP address or localhost'],
  [['word'], {}, 'unexpected argument; use --help for options'],
  [['--open', 'false'], {}, 'unexpected argument; use --help for options'],
  [['--version', 'word'], {}, 'unexpected argument; use --help for options'],
  [['--demo', 'import-nlbwmon'], {}, 'unexpected argument; use --help for options'],
  [['--', '--demo'], {}, 'unexpected argument; use --help for options'],
  [['-'], {}, 'unexpected argument; use --help for options'],
];

test('option and environment errors: the message on standard error, nothing on standard output, exit 1', () => {
  for (const [args, env, message] of optionErrors) {
    const what = `${args.join(' ')} ${JSON.stringify(env)}`;
    const got = runServer(args, { env });
    assert.equal(got.status, 1, what);
    assert.equal(got.stderr, `Ombrel: ${message}\n`, what);
    assert.equal(got.stdout, '', what);
  }
});

// Arguments and the option parser's message, which goes to standard output
// before the usage text and again to standard error after "Ombrel: ".
const parserErrors = [
  [['--colour'], 'flag provided but not defined: -colour'],
  [['-colour=red'], 'flag provided but not defined: -colour'],
  [['---port', '1'], 'bad flag syntax: ---port'],
  [['-=x'], 'bad flag syntax: -=x'],
  [['--port'], 'flag needs an argument: -port'],
  [['--port', 'abc'], 'invalid value "abc" for flag -port: parse error'],
  [['--port', '99999999999999999999'], 'invalid value "99999999999999999999" for flag -port: value out of range'],
  [['--poll', '17'], 'invalid value "17" for flag -poll: parse error'],
  [['--demo=yes'], 'invalid boolean value "yes" for -demo: parse error'],
  [['--open=nein'], 'invalid boolean value "nein" for -open: parse error'],
];

test('option parser errors: message and usage on standard output, the message on standard error, exit 1', () => {
  for (const [args, message] of parserErrors) {
    const what = args.join(' ');
    const got = runServer(args);
    assert.equal(got.status, 1, what);
    assert.equal(got.stdout, `${message}\n${usage()}`, what);
    assert.equal(got.stderr, `Ombrel: ${message}\n`, what);
  }
});

test('a start-up error is also shown on a page opened in the browser', async () => {
  const box = sandbox();
  const got = runServer(['--bind', '<b>'], { box });
  assert.equal(got.status, 1);
  const [call] = await box.waitBrowserCalls(1);
  assert.ok(call, 'the browser was opened');
  assert.match(call, /^file:\/\/.*\/ombrel-startup-\d+\.html$/);
  const pages = fs.readdirSync(box.tmp).filter((f) => /^ombrel-startup-.*\.html$/.test(f));
  assert.equal(pages.length, 1);
  const page = path.join(box.tmp, pages[0]);
  assert.equal(modeOf(page), 0o600);
  const text = fs.readFileSync(page, 'utf8');
  assert.ok(text.includes('<p>bind must be an IP address or localhost</p>'), text);
  assert.ok(text.startsWith('<!doctype html>'));
  assert.ok(!text.includes('\n'));
});

test('a help request or the version opens no page', async () => {
  const box = sandbox();
  runServer(['--help'], { box });
  runServer(['--version'], { box });
  await sleep(300);
  assert.deepEqual(box.browserCalls(), []);
  assert.deepEqual(fs.readdirSync(box.tmp), []);
});

test('a taken port gives the port error with --open=false, also for a copy of the dashboard', async () => {
  const held = await holdPort();
  try {
    const got = runServer(['--open=false', '--port', String(held.port), '--config-dir', sandbox().configDir]);
    assert.equal(got.status, 1);
    assert.equal(got.stderr,
      `Ombrel: cannot open port ${held.port}; another app may be using it. Try --port 9998\n`);
    assert.equal(got.stdout, '');
  } finally {
    await held.close();
  }
  const running = await startServer({ demo: true });
  const got = runServer(['--open=false', '--port', String(running.port), '--config-dir', sandbox().configDir]);
  assert.equal(got.status, 1);
  assert.equal(got.stderr,
    `Ombrel: cannot open port ${running.port}; another app may be using it. Try --port 9998\n`);
  await running.stop();
});

test('with --open on, a taken port that is no dashboard still gives the port error', async () => {
  const answers = [undefined, 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok',
    'HTTP/1.1 404 Not Found\r\nX-Ombrel: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'];
  for (const answer of answers) {
    const held = await holdPort({ answer });
    try {
      const box = sandbox();
      const got = runServer(['--port', String(held.port), '--config-dir', box.configDir], { box });
      assert.equal(got.status, 1, JSON.stringify(answer));
      assert.equal(got.stderr,
        `Ombrel: cannot open port ${held.port}; another app may be using it. Try --port 9998\n`);
      assert.ok(!fs.existsSync(box.configDir), 'no settings folder made');
    } finally {
      await held.close();
    }
  }
});

test('a second start with --open on hands over to the running copy and leaves its log alone', async () => {
  const box = sandbox();
  const first = await startServer({ box, demo: true });
  const log = path.join(first.configDir, 'ombrel.log');
  assert.ok(await first.waitLog('Open-file limit: '), 'the start-up lines are in the log');
  const logBefore = fs.readFileSync(log, 'utf8');
  const statBefore = fs.statSync(log);
  const got = runServer(['--port', String(first.port), '--config-dir', first.configDir], { box });
  assert.equal(got.status, 0, got.stderr);
  assert.equal(got.stdout, '');
  assert.equal(got.stderr, '');
  const calls = await box.waitBrowserCalls(1);
  assert.deepEqual(calls, [`http://127.0.0.1:${first.port}/`]);
  assert.equal(fs.readFileSync(log, 'utf8'), logBefore);
  assert.equal(fs.statSync(log).mtimeMs, statBefore.mtimeMs);
  assert.equal(first.exit(), null, 'the first copy runs on');
  await first.stop();
});

test('with --open on the browser is opened on the address of the ready line', async () => {
  const box = sandbox();
  const server = await startServer({ box, demo: true, args: ['--port', '0', '--demo'] });
  const calls = await box.waitBrowserCalls(1);
  assert.deepEqual(calls, [server.url]);
  await server.stop();
});

const setupLine = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Setup link for your other devices: (http:\/\/127\.0\.0\.1:(\d+)\/)#setup=([A-Za-z0-9_-]{32})$/;

function lines(text) {
  return text.split('\n').filter((l) => l !== '');
}

test('the start-up lines: ready line, settings folder, outside demo mode the setup link, and the open-file limit', async () => {
  const server = await startServer();
  assert.ok(await server.waitStdout('Open-file limit'), server.stdout());
  const out = lines(server.stdout());
  assert.equal(out.length, 4, server.stdout());
  assert.match(out[0], readyPattern);
  assert.match(out[1], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Settings: (.*)$/);
  assert.equal(out[1].slice(20), `Settings: ${server.configDir}`);
  const link = out[2].match(setupLine);
  assert.ok(link, out[2]);
  assert.equal(link[1], server.url);
  assert.equal(Number(link[2]), server.port);
  assert.match(out[3], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Open-file limit: \d+$/);
  // The date and time are the local ones.
  const [, y, mo, d, h] = out[0].match(readyPattern);
  const now = new Date();
  assert.ok(Math.abs(new Date(+y, +mo - 1, +d, +h) - now) < 2 * 3600 * 1000, out[0]);
  await server.stop();

  // Once the server has ended, everything it logged has arrived.
  const demo = await startServer({ demo: true });
  await demo.stop();
  assert.ok(!demo.stdout().includes('Setup link'), demo.stdout());
  assert.match(lines(demo.stdout())[1], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Settings: /);
  assert.match(lines(demo.stdout())[2], /Open-file limit: \d+$/);

  const envDemo = await startServer({ env: { TARVOLIN_DEMO: '1' } });
  assert.equal((await request(envDemo.port, { target: '/api/state' })).json().demo, true);
  await envDemo.stop();
  assert.ok(!envDemo.stdout().includes('Setup link'));
});

test('each start makes a new setup token', async () => {
  const box = sandbox();
  const tokens = [];
  for (let i = 0; i < 2; i++) {
    const server = await startServer({ box });
    await server.waitStdout('Setup link');
    tokens.push(lines(server.stdout())[2].match(setupLine)[3]);
    await server.stop();
  }
  assert.notEqual(tokens[0], tokens[1]);
});

test('the app log: mode 0600, emptied at each start, the lines of standard output, setup link included', async () => {
  const box = sandbox();
  const server = await startServer({ box });
  await server.waitStdout('Open-file limit');
  assert.ok(await server.waitLog('Open-file limit'), 'the last start-up line is in the log');
  const log = path.join(server.configDir, 'ombrel.log');
  assert.equal(modeOf(log), 0o600);
  const out = lines(server.stdout());
  const logged = fs.readFileSync(log, 'utf8');
  assert.ok(logged.endsWith('\n'));
  assert.deepEqual(lines(logged), out);
  // A detached start has the null device as its standard output: the file is
  // where the user finds the setup link then.
  assert.match(lines(logged)[2], setupLine);
  await server.stop();

  fs.writeFileSync(log, 'an old line that must go\n'.repeat(100));
  const again = await startServer({ box });
  await again.waitStdout('Open-file limit');
  assert.ok(await again.waitLog('Open-file limit'), 'the last start-up line is in the log');
  const fresh = fs.readFileSync(log, 'utf8');
  assert.ok(!fresh.includes('an old line'), 'emptied at start');
  assert.deepEqual(lines(fresh), lines(again.stdout()));
  assert.notEqual(lines(fresh)[2].match(setupLine)[3], out[2].match(setupLine)[3], 'a new token at every start');
  await again.stop();
});

test('an existing log file keeps its mode', async () => {
  const box = sandbox();
  fs.mkdirSync(box.configDir, { recursive: true, mode: 0o700 });
  const log = path.join(box.configDir, 'ombrel.log');
  fs.writeFileSync(log, 'old\n');
  fs.chmodSync(log, 0o640);
  const server = await startServer({ box, demo: true });
  assert.equal(modeOf(log), 0o640);
  assert.ok(!fs.readFileSync(log, 'utf8').includes('old'));
  await server.stop();
});

test('the settings folder is created with mode 0700 and its missing parents', async () => {
  const box = sandbox();
  const configDir = path.join(box.root, 'a', 'b', 'settings');
  const server = await startServer({ box, configDir, demo: true });
  assert.equal(modeOf(configDir), 0o700);
  assert.ok(fs.existsSync(path.join(configDir, 'ombrel.log')));
  await server.stop();
});

test('a relative settings folder is made absolute against the working folder', async () => {
  const box = sandbox();
  const server = await startServer({ box, demo: true, configDir: 'rel/settings' });
  assert.ok(await server.waitStdout(`Settings: ${path.join(box.root, 'rel', 'settings')}\n`), server.stdout());
  assert.equal(modeOf(path.join(box.root, 'rel', 'settings')), 0o700);
  await server.stop();
});

test('without --config-dir the settings folder lies in the user configuration folder', async () => {
  const box = sandbox();
  const server = await startServer({ box, demo: true, configDir: null });
  const expected = path.join(box.env.XDG_CONFIG_HOME, 'ombrel');
  assert.ok(await server.waitStdout(`Settings: ${expected}\n`), server.stdout());
  assert.equal(modeOf(expected), 0o700);
  assert.ok(fs.existsSync(path.join(expected, 'ombrel.log')));
  assert.equal((await request(server.port, { target: '/api/setup' })).json().log, '~/.config/ombrel/ombrel.log');
  await server.stop();
});

test('an older tarvolin folder with a hosts file takes the place of the settings folder', async () => {
  const box = sandbox();
  const older = path.join(box.env.XDG_CONFIG_HOME, 'tarvolin');
  fs.mkdirSync(older, { recursive: true });
  fs.writeFileSync(path.join(older, 'hosts.json'), '{"hosts":[]}\n');
  const server = await startServer({ box, configDir: null });
  assert.ok(await server.waitStdout(`Settings: ${older}\n`), server.stdout());
  assert.ok(fs.existsSync(path.join(older, 'ombrel.log')));
  const setup = (await request(server.port, { target: '/api/setup' })).json();
  assert.equal(setup.file, '~/.config/tarvolin/hosts.json');
  assert.equal(setup.log, '~/.config/tarvolin/ombrel.log');
  await server.stop();
});

test('an invalid hosts file stops the start with exit 1 and its message', () => {
  const host = (fields) => ({ id: 'a', ip: '127.0.0.2', ...fields });
  const many = { hosts: Array.from({ length: 129 }, (_, i) => host({ id: `h${i}` })) };
  const notValid = 'Pi-hole configuration is not valid; expected an object with a hosts list';
  const cases = [
    ['not json', notValid],
    ['', notValid],
    ['[]', notValid],
    ['null', notValid],
    ['{"hosts":null}', notValid],
    ['{}', notValid],
    ['{"hosts":[]} x', notValid],
    [JSON.stringify(many), 'Pi-hole configuration has more than 128 hosts'],
    [JSON.stringify({ hosts: [host({ id: '' })] }), 'each configured Pi-hole needs a unique id and an address'],
    [JSON.stringify({ hosts: [host({}), host({})] }), 'each configured Pi-hole needs a unique id and an address'],
    [JSON.stringify({ hosts: [host({ ip: 'bad address!' })] }), 'Pi-hole "a" has an invalid address'],
    [JSON.stringify({ hosts: [host({ scheme: 'HTTPS' })] }), 'Pi-hole scheme must be http or https'],
    [JSON.stringify({ hosts: [host({ auth: { Password: 'x' } })] }), 'Pi-hole "a": unknown authentication mode'],
    [JSON.stringify({ hosts: [host({ auth: { password: null } })] }),
      'Pi-hole "a": password and env authentication values must be strings'],
    [JSON.stringify({ hosts: [host({ tls_server_name: 'pi.lan:443' })] }), 'Pi-hole "a": TLS server name is not valid'],
    [JSON.stringify({ hosts: [host({ id: 5 })] }), notValid],
  ];
  for (const [text, message] of cases) {
    const box = sandbox();
    fs.mkdirSync(box.configDir, { recursive: true });
    fs.writeFileSync(path.join(box.configDir, 'hosts.json'), text);
    const got = runServer(['--open=false', '--port', '0', '--config-dir', box.configDir], { box });
    assert.equal(got.status, 1, text.slice(0, 60));
    assert.equal(got.stderr, `Ombrel: load Pi-hole settings: ${message}\n`, text.slice(0, 60));
    assert.equal(fs.readFileSync(path.join(box.configDir, 'hosts.json'), 'utf8'), text, 'the file is unchanged');
  }
  const box = sandbox();
  fs.mkdirSync(path.join(box.configDir, 'hosts.json'), { recursive: true });
  const got = runServer(['--open=false', '--port', '0', '--config-dir', box.configDir], { box });
  assert.equal(got.status, 1);
  assert.equal(got.stderr,
    'Ombrel: load Pi-hole settings: read Pi-hole configuration: configuration must be a regular file\n');
});

test('integer forms of the port option: 0x0, 0o0, 0b0 and 00 all choose a free port', async () => {
  for (const port of ['0x0', '0o0', '0b0', '00', '-0']) {
    const server = await startServer({ demo: true, args: ['--open=false', '--demo', `--port=${port}`] });
    assert.ok(server.port > 0, port);
    await server.stop();
  }
});

test('the poll interval from the option and from TARVOLIN_POLL_S shows as poll_s', async () => {
  const cases = [
    [['--poll', '1m30s'], {}, 90],
    [['--poll=1.5s'], {}, 1.5],
    [[], { TARVOLIN_POLL_S: '60' }, 60],
    [['--poll', '2s'], { TARVOLIN_POLL_S: '60' }, 2],
    [[], {}, 17],
  ];
  for (const [extraArgs, env, pollS] of cases) {
    const server = await startServer({ extraArgs, env });
    const state = (await request(server.port, { target: '/api/state' })).json();
    assert.equal(state.poll_s, pollS, `${extraArgs.join(' ')} ${JSON.stringify(env)}`);
    await server.stop();
  }
});

test('without a browser program the server logs the address to open and runs on', async () => {
  const box = sandbox();
  const empty = path.join(box.root, 'empty-bin');
  fs.mkdirSync(empty);
  const server = await startServer({ box, demo: true, args: ['--port', '0', '--demo'], env: { PATH: empty } });
  const line = `Open ${server.url} in your browser. Automatic browser launch was unavailable.`;
  assert.ok(await server.waitStdout(line), server.stdout());
  assert.ok(await server.waitLog(line), fs.readFileSync(path.join(server.configDir, 'ombrel.log'), 'utf8'));
  assert.equal((await request(server.port, { target: '/healthz' })).status, 200);
  await server.stop();
});

test('handing over to a running copy fails with exit 1 when no browser can be started', async () => {
  const box = sandbox();
  const first = await startServer({ box, demo: true });
  const empty = path.join(box.root, 'empty-bin');
  fs.mkdirSync(empty);
  const log = path.join(first.configDir, 'ombrel.log');
  assert.ok(await first.waitLog('Open-file limit: '), 'the start-up lines are in the log');
  const before = fs.readFileSync(log, 'utf8');
  const got = runServer(['--port', String(first.port), '--config-dir', first.configDir],
    { box, env: { PATH: empty } });
  assert.equal(got.status, 1);
  assert.match(got.stderr, /^Ombrel: .+\n$/);
  assert.equal(got.stdout, '');
  assert.equal(fs.readFileSync(log, 'utf8'), before);
  await first.stop();
});

test('a wildcard bind shows 127.0.0.1 in the ready line and the setup link', async () => {
  for (const bind of ['0.0.0.0', '::']) {
    const server = await startServer({
      args: ['--open=false', '--port', '0', '--bind', bind], wrap: ownNetwork,
    });
    assert.ok(await server.waitStdout('Setup link'), server.stdout());
    const link = lines(server.stdout())[2].match(setupLine);
    assert.ok(link, server.stdout());
    assert.equal(link[1], server.url, bind);
    const end = await server.stop();
    assert.deepEqual(end, { code: 0, signal: null }, `${bind}: ${server.stderr()}`);
  }
});

test('an interrupt or a terminate signal ends the server with exit 0', async () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const server = await startServer({ demo: true });
    const end = await server.stop(signal);
    assert.deepEqual(end, { code: 0, signal: null }, `${signal}: ${server.stderr()}`);
  }
});

// Waits until the fake Pi-hole has read the request, whose answer it holds:
// the add is running in the server then.
async function reachedFake(fake, method, target) {
  const reached = async () => (await fake.requests()).requests.some((r) => r.method === method && r.path === target);
  assert.ok(await eventually(reached), `the add reached ${method} ${target} of the Pi-hole`);
}

// A fake Pi-hole that holds its answer to the add's first read until the
// test lets it go (or the fake stops), so that the add runs while the server
// shuts down.
function holdingPihole(address) {
  return startFakePihole({ address, config: { address, rules: [{ method: 'GET', path: '/api/auth', hold: true }] } });
}

test('a second interrupt during the shut-down is ignored', async () => {
  const fake = await holdingPihole('127.0.0.7');
  const server = await startServer();
  const adding = post(server.port, '/api/setup/add', { address: fake.address }, {}, { ms: 30000 })
    .catch((e) => e);
  await reachedFake(fake, 'GET', '/api/auth');
  // The pauses keep the two signals apart, so that the second one comes
  // while the first one's shut-down runs.
  server.child.kill('SIGINT');
  await sleep(300);
  server.child.kill('SIGINT');
  await sleep(300);
  assert.equal(server.exit(), null, 'still shutting down after the second interrupt');
  // The add ends well within the shut-down's 5 seconds once it is answered.
  await fake.release();
  const end = await waitExit(server, 20000);
  assert.deepEqual(end, { code: 0, signal: null }, server.stderr());
  await adding;
});

test('a request still running 5 seconds into the shut-down ends the run with exit 1', async () => {
  const fake = await holdingPihole('127.0.0.8');
  const server = await startServer();
  const adding = post(server.port, '/api/setup/add', { address: fake.address }, {}, { ms: 30000 })
    .catch((e) => e);
  await reachedFake(fake, 'GET', '/api/auth');
  const started = Date.now();
  server.child.kill('SIGINT');
  const end = await waitExit(server, 30000);
  const took = Date.now() - started;
  assert.deepEqual(end, { code: 1, signal: null }, server.stderr());
  assert.ok(took >= 4500, `ended ${took} ms after the interrupt`);
  assert.match(server.stderr(), /^Ombrel: .+\n$/);
  await adding;
});

test('--bind ::1 shows the address in square brackets', async () => {
  const server = await startServer({
    demo: true,
    args: ['--open=false', '--port', '0', '--demo', '--bind', '::1'],
    ready: /Ombrel 0\.2\.0-preview\.3 is ready at (?<url>http:\/\/\[::1\]:(?<port>\d+)\/)$/m,
  });
  const got = await exchange(server.port, requestBytes({ target: '/healthz', host: `[::1]:${server.port}` }),
    { methods: ['GET'], address: '::1' });
  assert.equal(got.answers[0].status, 200);
  assert.equal(got.answers[0].text, 'ok');
  await server.stop();
});
