// Change requests: the X-Tarvolin header, the edit right (loopback, or the
// setup token once forwarding headers are present), the body rules, quitting,
// and the demo-mode refusals, each answer with its exact sentence.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  assertError, assertNotFound, exchange, post, request, requestBytes, startServer, stopAll,
  waitExit,
} from './harness.mjs';

const setupLink = /Setup link for your other devices: (http:\/\/127\.0\.0\.1:\d+\/)#setup=([A-Za-z0-9_-]+)$/m;

let live; // outside demo mode, no Pi-holes
let token;
let demo;

before(async () => {
  [live, demo] = await Promise.all([startServer(), startServer({ demo: true })]);
  await live.waitStdout(setupLink);
  const m = live.stdout().match(setupLink);
  assert.ok(m, `setup link in\n${live.stdout()}`);
  token = m[2];
  assert.equal(token.length, 32);
});

after(stopAll);

const forbidden = 'Forbidden.';
const locked = 'locked';
const invalid = 'Invalid request body (maximum 8 KiB).';
const quitRefusal = 'Quit is available only on the computer running Ombrel.';
const demoRefusal = 'Demo mode. Nothing is saved.';
const noSuchHost = 'No Pi-hole with that id.';

test('a POST without X-Tarvolin exactly 1 is forbidden before anything else', async () => {
  const values = [undefined, 'true', '0', '01', 'yes', '1 1', '2', ''];
  for (const server of [live, demo]) {
    for (const value of values) {
      for (const target of ['/api/setup/remove', '/api/quit', '/api/nope']) {
        const headers = value === undefined ? {} : { 'X-Tarvolin': value };
        // Forwarding headers and a bad body too: X-Tarvolin is checked first.
        headers['X-Forwarded-For'] = '192.0.2.7';
        const got = await request(server.port, { method: 'POST', target, headers, body: '[' });
        assertError(got, 403, forbidden, `${target} with X-Tarvolin ${JSON.stringify(value)}`);
      }
    }
  }
  assert.equal(live.exit(), null, 'the server still runs');
});

test('the edit right: loopback without forwarding headers, else only the exact setup token', async () => {
  // The remove of an id that does not exist shows that the request passed the edit right.
  const cases = [
    ['loopback', {}, noSuchHost],
    ['X-Forwarded-For without token', { 'X-Forwarded-For': '127.0.0.1' }, locked],
    ['Forwarded without token', { Forwarded: 'for=127.0.0.1' }, locked],
    ['X-Real-IP without token', { 'X-Real-IP': '127.0.0.1' }, locked],
    ['X-Forwarded-For with the token', { 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': token }, noSuchHost],
    ['Forwarded with the token', { Forwarded: 'for=192.0.2.1', 'X-Setup-Token': token }, noSuchHost],
    ['the token in upper case', { 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': token.toUpperCase() }, locked],
    ['the token in lower case', { 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': token.toLowerCase() }, locked],
    ['one character missing', { 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': token.slice(0, -1) }, locked],
    ['one character more', { 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': `${token}x` }, locked],
    ['last character changed', {
      'X-Forwarded-For': '127.0.0.1',
      'X-Setup-Token': token.slice(0, -1) + (token.endsWith('A') ? 'B' : 'A'),
    }, locked],
    ['an empty token', { 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': '' }, locked],
  ];
  // Tokens that differ only in case are impossible to build when the token
  // has no letters; the random token has letters with near certainty.
  for (const [what, headers, message] of cases) {
    if (what.includes('case') && headers['X-Setup-Token'] === token) continue;
    const got = await post(live.port, '/api/setup/remove', { id: 'nope' }, headers);
    assertError(got, message === noSuchHost ? 404 : 403, message, what);
  }
});

test('the setup view reports the edit right of the request', async () => {
  const cases = [
    [{}, true],
    [{ 'X-Forwarded-For': '127.0.0.1' }, false],
    [{ 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': token }, true],
    [{ 'X-Real-IP': '127.0.0.1', 'X-Setup-Token': token.slice(1) }, false],
  ];
  for (const [headers, canEdit] of cases) {
    const got = await request(live.port, { target: '/api/setup', headers });
    assert.equal(got.status, 200);
    const setup = got.json();
    assert.equal(setup.can_edit, canEdit, JSON.stringify(headers));
    assert.equal(setup.demo, false);
    assert.deepEqual(setup.hosts, []);
  }
});

test('the body rules, each with its sentence', async () => {
  const choose = 'Choose a Pi-hole to remove.';
  const cases = [
    ['empty', '', 400, choose],
    ['white space', ' \r\n\t ', 400, choose],
    ['an empty object', '{}', 400, choose],
    ['an object then white space', '{"id":"nope"}  \n', 404, noSuchHost],
    ['null', 'null', 400, 'Expected a JSON object.'],
    ['null in blanks', '  null  ', 400, 'Expected a JSON object.'],
    ['a list', '[]', 400, invalid],
    ['a list of an object', '[{"id":"nope"}]', 400, invalid],
    ['a number', '5', 400, invalid],
    ['a string', '"nope"', 400, invalid],
    ['true', 'true', 400, invalid],
    ['not JSON', 'id=nope', 400, invalid],
    ['cut short', '{"id":', 400, invalid],
    ['two objects', '{}{}', 400, 'Expected one JSON object.'],
    ['two objects on two lines', '{"id":"nope"}\n{"id":"x"}', 400, 'Expected one JSON object.'],
    ['an object and a word', '{"id":"nope"} x', 400, 'Expected one JSON object.'],
    ['a repeated member keeps the last value', '{"id":5,"id":"nope"}', 404, noSuchHost],
  ];
  for (const [what, body, status, message] of cases) {
    const got = await post(live.port, '/api/setup/remove', body);
    assertError(got, status, message, what);
  }
});

function bodyOfSize(bytes) {
  const start = '{"id":"nope","pad":"';
  return `${start}${'x'.repeat(bytes - start.length - 2)}"}`;
}

test('an object of 8192 bytes is read; one byte more is refused and the connection closed', async () => {
  const exact = bodyOfSize(8192);
  assert.equal(exact.length, 8192);
  const read = await post(live.port, '/api/setup/remove', exact);
  assertError(read, 404, noSuchHost, '8192 bytes');

  const over = bodyOfSize(8193);
  const got = await exchange(live.port, requestBytes({
    method: 'POST', target: '/api/setup/remove', headers: { 'X-Tarvolin': '1' }, body: over, close: false,
  }), { methods: ['POST'], ms: 10000 });
  assert.equal(got.answers.length, 1, got.raw.toString('latin1').slice(0, 300));
  assertError(got.answers[0], 400, invalid, '8193 bytes');
  assert.ok(got.closed, 'the server closed the kept-alive connection');
});

test('a chunked body follows the same rules', async () => {
  const chunked = (parts) => Buffer.concat([
    Buffer.from('POST /api/setup/remove HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvolin: 1\r\n' +
      'Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n'),
    ...parts.map((p) => Buffer.from(`${p.length.toString(16)}\r\n${p}\r\n`)),
    Buffer.from('0\r\n\r\n'),
  ]);
  const read = await exchange(live.port, chunked(['{"id":', '"nope"}']), { methods: ['POST'] });
  assertError(read.answers[0], 404, noSuchHost, 'two chunks');
  const big = bodyOfSize(8193);
  const over = await exchange(live.port, chunked([big.slice(0, 5000), big.slice(5000)]), { methods: ['POST'] });
  assertError(over.answers[0], 400, invalid, 'over the cap in chunks');
});

test('the first value of a repeated header counts', async () => {
  const cases = [
    [[['X-Tarvolin', '1'], ['X-Tarvolin', '0']], 404, noSuchHost],
    [[['X-Tarvolin', '0'], ['X-Tarvolin', '1']], 403, forbidden],
    [[['X-Tarvolin', '1'], ['X-Forwarded-For', '192.0.2.7'], ['X-Setup-Token', 'wrong'], ['X-Setup-Token', token]],
      403, locked],
    [[['X-Tarvolin', '1'], ['X-Forwarded-For', '192.0.2.7'], ['X-Setup-Token', token], ['X-Setup-Token', 'wrong']],
      404, noSuchHost],
  ];
  for (const [headers, status, message] of cases) {
    const got = await request(live.port, { method: 'POST', target: '/api/setup/remove', headers, body: '{"id":"nope"}' });
    assertError(got, status, message, JSON.stringify(headers));
  }
});

test('an empty forwarding header is no forwarding header', async () => {
  const got = await post(live.port, '/api/setup/remove', { id: 'nope' }, { 'X-Forwarded-For': '' });
  assertError(got, 404, noSuchHost);
  const state = (await request(live.port, { target: '/api/state', headers: { 'X-Real-IP': '' } })).json();
  assert.equal(state.can_quit, true);
});

test('the query plays no part in choosing the POST route', async () => {
  assertError(await post(live.port, '/api/setup/remove?id=x', { id: 'nope' }), 404, noSuchHost);
  assertError(await post(demo.port, '/api/setup/router?x=1', { address: 5 }), 400,
    'Type a private router IPv4 address.');
});

test('the setup token appears in no answer', async () => {
  for (const target of ['/api/state', '/api/setup', '/api/admin', '/api/traffic', '/', '/healthz']) {
    const got = await request(live.port, { target });
    assert.ok(!got.raw.toString('latin1').includes(token), target);
  }
});

test('unknown POST paths outside demo mode get the not-found text', async () => {
  for (const target of ['/api/nope', '/api/setup', '/api/state', '/api/setup/add/', '/API/QUIT', '/']) {
    assertNotFound(await post(live.port, target, {}), target);
  }
});

test('requests that stop before the fleet outside demo mode', async () => {
  // Refused before any Pi-hole, network or router is contacted.
  const cases = [
    ['/api/setup/add', { address: 5 }, 400, 'Type an IP address or a host name.'],
    ['/api/setup/add', {}, 400, 'Type an IP address or a host name.'],
    ['/api/setup/remove', { id: 5 }, 400, 'Choose a Pi-hole to remove.'],
    ['/api/setup/remove', { id: '' }, 404, noSuchHost],
    ['/api/setup/router', { address: 5 }, 400, 'Type a private router IPv4 address.'],
    ['/api/setup/router', { address: true }, 400, 'Type a private router IPv4 address.'],
    ['/api/setup/scan', { cidr: 5 }, 400, 'Type a network in a.b.c.0/24 form.'],
    ['/api/setup/scan', { cidr: '8.8.8.0/24' }, 400, 'Ombrel only scans your local network.'],
    ['/api/setup/scan', { cidr: '192.168.0.0/21' }, 400,
      'Scan one home IPv4 network of up to 1024 addresses (a /22 or smaller).'],
  ];
  for (const [target, body, status, message] of cases) {
    assertError(await post(live.port, target, body), status, message, `${target} ${JSON.stringify(body)}`);
  }
});

test('demo mode refuses add, remove and unknown paths, even from another machine', async () => {
  for (const headers of [{}, { 'X-Forwarded-For': '192.0.2.7' }]) {
    for (const target of ['/api/setup/add', '/api/setup/remove', '/api/nope', '/api/state', '/']) {
      const got = await post(demo.port, target, { address: '127.0.0.2', id: 'x' }, headers);
      assertError(got, 403, demoRefusal, `${target} ${JSON.stringify(headers)}`);
    }
  }
});

test('demo mode still reads the body before it refuses', async () => {
  assertError(await post(demo.port, '/api/setup/add', 'null'), 400, 'Expected a JSON object.');
  assertError(await post(demo.port, '/api/nope', '[]'), 400, invalid);
});

test('demo mode answers scan and router discovery without the edit right', async () => {
  for (const headers of [{}, { 'X-Forwarded-For': '192.0.2.7' }]) {
    const scan = await post(demo.port, '/api/setup/scan', {}, headers);
    assert.equal(scan.status, 200, scan.text);
    assert.equal(typeof scan.json(), 'object');
    const scanOther = await post(demo.port, '/api/setup/scan', { cidr: 5 }, headers);
    assert.equal(scanOther.status, 200, `the demo scan ignores its input: ${scanOther.text}`);
    assert.equal(scanOther.text, scan.text);

    const router = await post(demo.port, '/api/setup/router', {}, headers);
    assert.equal(router.status, 200, router.text);
    const found = router.json();
    assert.equal(found.demo, true);
    assert.equal(found.message, 'Demo discovery. No network is scanned.');
    assert.equal(found.candidates.length, 1);
    assert.equal(found.candidates[0].address, '192.0.2.1');
    assert.equal(found.candidates[0].family, 'google');
    assert.deepEqual(found.catalog.map((c) => c.id), ['google', 'openwrt', 'unifi', 'opnsense', 'other']);
  }
  assertError(await post(demo.port, '/api/setup/router', { address: 5 }), 400,
    'Type a private router IPv4 address.');
});

test('quit through a proxy is refused, also with the setup token', async () => {
  const cases = [
    [live, { 'X-Forwarded-For': '127.0.0.1' }, locked],
    [live, { 'X-Forwarded-For': '127.0.0.1', 'X-Setup-Token': token }, quitRefusal],
    [live, { 'X-Real-IP': '127.0.0.1', 'X-Setup-Token': token }, quitRefusal],
    [demo, { 'X-Forwarded-For': '127.0.0.1' }, quitRefusal],
    [demo, { Forwarded: 'for=127.0.0.1' }, quitRefusal],
  ];
  for (const [server, headers, message] of cases) {
    assertError(await post(server.port, '/api/quit', {}, headers), 403, message, JSON.stringify(headers));
  }
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(live.exit(), null, 'still running');
  assert.equal(demo.exit(), null, 'still running');
});

test('quit from the local browser answers ok and the process ends with 0 shortly after', async () => {
  for (const options of [{}, { demo: true }]) {
    const server = await startServer(options);
    const got = await post(server.port, '/api/quit', '');
    assert.equal(got.status, 200);
    assert.equal(got.header('content-type'), 'application/json; charset=utf-8');
    assert.equal(got.text, '{"ok":true}\n');
    const end = await waitExit(server, 15000);
    assert.deepEqual(end, { code: 0, signal: null }, server.stderr());
  }
});
