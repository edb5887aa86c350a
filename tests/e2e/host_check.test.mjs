// The Host check in front of every request: which Host headers (and which
// hosts of absolute-form request targets) reach the routes, and the refusal
// that every other one gets, whatever the path and method.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';

import {
  assertError, assertSecurityHeaders, exchange, hostRefusal, request, requestBytes,
  startServer, stopAll,
} from './harness.mjs';

let server;

before(async () => {
  server = await startServer({
    demo: true,
    env: { TARVOLIN_ALLOWED_HOSTS: ' NAS.lan ,,Other.Example:9999,*.wild.lan,dash.home' },
  });
});

after(stopAll);

const machine = os.hostname();

// Host header, and whether the request reaches the routes.
const hostCases = [
  ['127.0.0.1', true],
  ['127.0.0.1:9999', true],
  ['127.9.8.7:1', true],
  ['192.168.1.20:9999', true],
  ['8.8.8.8', true], // any IP literal passes
  ['[::1]:9999', true],
  ['[::1]', true],
  ['::1', true],
  ['[2001:db8::5]:80', true],
  ['localhost', true],
  ['localhost:9999', true],
  ['LOCALHOST:9999', true],
  ['LocalHost', true],
  ['nas.lan', true], // listed as " NAS.lan " (blanks and capitals ignored)
  ['nas.lan:9999', true],
  ['NAS.LAN:8080', true],
  ['dash.home', true],
  [machine, true], // the machine's host name
  [`${machine.toUpperCase()}:9999`, true],
  ['', false],
  [':9999', false],
  ['evil.example', false],
  ['evil.example:9999', false],
  ['localhost.evil.example', false],
  ['nas.lan.evil.example', false],
  ['other.example:9999', false], // an entry with a port never matches
  ['other.example', false],
  ['x.wild.lan', false], // no wildcards
  ['*.wild.lan', true], // only the literal entry
  ['[fe80::1%en0]:9999', false], // a zone makes it no IP literal
  ['fe80::1%en0', false],
  ['127.0.0.1.nip.io', false],
  ['127.0.0.1:', true], // the port may be empty
  ['localhost:', true],
  ['[127.0.0.1]:80', true],
  ['[localhost]:80', true],
  ['[::1]x', false],
  ['localhost.', false],
  ['1.2.3.4.5', false],
  ['dash', false],
];

test('the Host check passes IP literals, localhost, allowed names and the machine name, and refuses the rest', async () => {
  for (const [host, passes] of hostCases) {
    const got = await request(server.port, { target: '/api/state', host });
    if (passes) {
      assert.equal(got.status, 200, `Host ${JSON.stringify(host)}: ${got.text}`);
      assert.equal(got.json().demo, true, `Host ${JSON.stringify(host)}`);
    } else {
      assertError(got, 403, hostRefusal, `Host ${JSON.stringify(host)}`);
      assertSecurityHeaders(got, { what: `Host ${JSON.stringify(host)}` });
    }
  }
});

test('a foreign Host is refused on every path and with every method', async () => {
  const paths = ['/healthz', '/', '/index.html', '/api/state', '/api/admin', '/api/setup',
    '/api/traffic', '/fonts/Geist-Variable.woff2', '/guide/routers', '/no/such/path',
    '/api/quit', '/api/setup/add', '/api/setup/scan', '/api/setup/router'];
  const methods = ['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH', 'get'];
  for (const target of paths) {
    for (const method of methods) {
      const what = `${method} ${target}`;
      const got = await request(server.port, {
        method,
        target,
        host: 'evil.example',
        headers: method === 'POST' ? { 'X-Tarvolin': '1' } : {},
        body: method === 'POST' ? '{}' : undefined,
      });
      assert.equal(got.status, 403, what);
      assertSecurityHeaders(got, { what });
      if (method === 'HEAD') {
        assert.equal(got.body.length, 0, what);
      } else {
        assertError(got, 403, hostRefusal, what);
      }
    }
  }
});

test('a foreign Host is refused before a quit request can stop the server', async () => {
  const got = await request(server.port, {
    method: 'POST', target: '/api/quit', host: 'evil.example', headers: { 'X-Tarvolin': '1' }, body: '{}',
  });
  assertError(got, 403, hostRefusal, 'quit');
  const still = await request(server.port, { target: '/healthz' });
  assert.equal(still.status, 200);
});

test('an empty Host header is refused', async () => {
  const got = await request(server.port, { target: '/healthz', host: '' });
  assertError(got, 403, hostRefusal);
});

test('for an absolute-form target the host of the URL decides, not the Host header', async () => {
  const cases = [
    ['http://evil.example/api/state', '127.0.0.1', false],
    ['http://evil.example:9999/healthz', 'localhost', false],
    ['http://127.0.0.1/api/state', 'evil.example', true],
    ['http://localhost:9999/api/state', 'evil.example', true],
    ['http://NAS.lan/api/state', 'evil.example', true],
  ];
  for (const [target, host, passes] of cases) {
    const got = await request(server.port, { target, host });
    const what = `${target} with Host ${host}`;
    if (passes) {
      assert.equal(got.status, 200, `${what}: ${got.text}`);
      assert.equal(got.header('content-type'), 'application/json; charset=utf-8', what);
    } else {
      assertError(got, 403, hostRefusal, what);
    }
  }
});

test('without TARVOLIN_ALLOWED_HOSTS only IP literals, localhost and the machine name pass', async () => {
  const plain = await startServer({ demo: true });
  const cases = [['127.0.0.1', 200], ['localhost:1', 200], [machine, 200], ['nas.lan', 403],
    ['', 403]];
  for (const [host, status] of cases) {
    const got = await request(plain.port, { target: '/healthz', host });
    assert.equal(got.status, status, `Host ${JSON.stringify(host)}`);
  }
  await plain.stop();
});

test('a request without any Host header does not reach the routes', async () => {
  const got = await exchange(server.port, requestBytes({ target: '/api/state', host: null }),
    { methods: ['GET'] });
  assert.ok(got.answers.length > 0, 'an answer');
  assert.ok([400, 403].includes(got.answers[0].status), `status ${got.answers[0].status}`);
});

test('two Host headers are refused with 400, whatever their values', async () => {
  for (const hosts of [['127.0.0.1', 'evil.example'], ['evil.example', '127.0.0.1'], ['127.0.0.1', '127.0.0.1']]) {
    const got = await exchange(server.port, requestBytes({
      target: '/healthz', host: hosts[0], headers: [['Host', hosts[1]]], close: false,
    }), { methods: ['GET'], ms: 5000 });
    const what = `Host ${hosts.join(' and ')}`;
    assert.equal(got.answers.length, 1, what);
    assert.equal(got.answers[0].status, 400, `${what}: ${got.answers[0].text}`);
    assertSecurityHeaders(got.answers[0], { what });
    assert.ok(got.closed, `${what}: closed`);
  }
});

test('the HTTP layer\'s own refusals carry the security headers', async () => {
  const cases = [
    ['a malformed head', Buffer.from('GET /healthz HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n'), 400],
    ['a head over the cap', requestBytes({ target: '/healthz', headers: { 'X-Big': 'a'.repeat(17000) } }), 431],
  ];
  for (const [what, bytes, status] of cases) {
    const got = await exchange(server.port, bytes, { methods: ['GET'], ms: 5000 });
    assert.equal(got.answers[0]?.status, status, what);
    assertSecurityHeaders(got.answers[0], { what });
  }
});
