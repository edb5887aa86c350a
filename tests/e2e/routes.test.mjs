// The route table of the dashboard server in demo mode: the JSON documents,
// the static files with their content types, HEAD answers, exact path
// matching, the not-found and method answers, and the security headers that
// every answer carries.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  assertError, assertNotFound, assertSecurityHeaders, exchange, post, request, requestBytes,
  startServer, stopAll, version,
} from './harness.mjs';

let server;

before(async () => {
  server = await startServer({ demo: true });
});

after(stopAll);

const html = 'text/html; charset=utf-8';
const jsonType = 'application/json; charset=utf-8';
const fontCache = 'public, max-age=604800';

// path, content type, Cache-Control
const staticRoutes = [
  ['/', html, 'no-store'],
  ['/index.html', html, 'no-store'],
  ['/guide/routers', html, 'no-store'],
  ['/orbit.css', 'text/css; charset=utf-8', 'no-store'],
  ['/orbit.js', 'text/javascript; charset=utf-8', 'no-store'],
  ['/orbit-view.js', 'text/javascript; charset=utf-8', 'no-store'],
  ['/favicon.svg', 'image/svg+xml', 'no-store'],
  ['/fonts/Geist-Variable.woff2', 'font/woff2', fontCache],
  ['/fonts/GeistMono-Variable.woff2', 'font/woff2', fontCache],
];

test('the static files are served with their content types and caching', async () => {
  const index = await request(server.port, { target: '/' });
  for (const [target, type, cache] of staticRoutes) {
    const got = await request(server.port, { target });
    assert.equal(got.status, 200, target);
    assert.equal(got.header('content-type'), type, target);
    assertSecurityHeaders(got, { cacheControl: cache, what: target });
    assert.ok(got.body.length > 0, `${target} has a body`);
    assert.equal(got.header('etag'), undefined, `${target}: no validators`);
    assert.equal(got.header('last-modified'), undefined, `${target}: no validators`);
    assert.equal(got.header('content-encoding'), undefined, `${target}: no compression`);
  }
  assert.match(index.text, /<html|<!doctype html/i);
  const page = await request(server.port, { target: '/index.html' });
  assert.equal(page.text, index.text, '/ and /index.html are the same file');
  const font = await request(server.port, { target: '/fonts/Geist-Variable.woff2' });
  assert.equal(font.body.subarray(0, 4).toString('latin1'), 'wOF2');
});

test('a range request still gets the whole file', async () => {
  const whole = await request(server.port, { target: '/orbit.js' });
  const got = await request(server.port, { target: '/orbit.js', headers: { Range: 'bytes=0-9' } });
  assert.equal(got.status, 200);
  assert.equal(got.body.length, whole.body.length);
});

test('GET /healthz answers ok as two bytes of plain text', async () => {
  const got = await request(server.port, { target: '/healthz' });
  assert.equal(got.status, 200);
  assert.equal(got.header('content-type'), 'text/plain; charset=utf-8');
  assert.equal(got.text, 'ok');
  assertSecurityHeaders(got, { what: '/healthz' });
});

test('the demo state document lists the four demo hosts with the version and can_quit for the local browser', async () => {
  const got = await request(server.port, { target: '/api/state' });
  assert.equal(got.status, 200);
  assert.equal(got.header('content-type'), jsonType);
  assert.ok(got.text.endsWith('}\n'), 'one line feed at the end');
  assert.ok(!got.text.slice(0, -1).includes('\n'), 'compact JSON');
  const state = got.json();
  assert.equal(state.demo, true);
  assert.equal(state.configured, 4);
  assert.equal(state.hosts.length, 4);
  assert.equal(state.poll_s, 17);
  assert.equal(typeof state.updated_at, 'number');
  assert.equal(state.native_version, version);
  assert.equal(state.can_quit, true);
  for (const host of state.hosts) assert.equal(typeof host.id, 'string');
  assert.deepEqual(Object.keys(state), [...Object.keys(state)].sort(), 'members in sorted order');
});

test('can_quit is false as soon as a forwarding header is present', async () => {
  for (const [name, value] of [['X-Forwarded-For', '127.0.0.1'], ['Forwarded', 'for=127.0.0.1'],
    ['X-Real-IP', '127.0.0.1']]) {
    const got = await request(server.port, { target: '/api/state', headers: { [name]: value } });
    assert.equal(got.status, 200, name);
    assert.equal(got.json().can_quit, false, name);
    assert.equal(got.json().native_version, version, name);
  }
});

test('the query is no part of the route: /api/state?x=1 answers like /api/state', async () => {
  const got = await request(server.port, { target: '/api/state?x=1' });
  assert.equal(got.status, 200);
  const state = got.json();
  assert.equal(state.configured, 4);
  assert.equal(state.native_version, version);
});

test('the path is matched after percent-decoding', async () => {
  const got = await request(server.port, { target: '/api/st%61te' });
  assert.equal(got.status, 200);
  assert.equal(got.json().native_version, version);
});

test('the admin document has one member per demo host', async () => {
  const state = (await request(server.port, { target: '/api/state' })).json();
  const got = await request(server.port, { target: '/api/admin' });
  assert.equal(got.status, 200);
  assert.equal(got.header('content-type'), jsonType);
  const admin = got.json();
  assert.deepEqual(Object.keys(admin.hosts).sort(), state.hosts.map((h) => h.id).sort());
});

test('the setup view in demo mode cannot edit and lists the demo hosts without secrets', async () => {
  for (const headers of [{}, { 'X-Forwarded-For': '10.0.0.9' }]) {
    const got = await request(server.port, { target: '/api/setup', headers });
    assert.equal(got.status, 200);
    const setup = got.json();
    assert.equal(setup.can_edit, false);
    assert.equal(setup.demo, true);
    assert.equal(typeof setup.file, 'string');
    assert.equal(setup.hosts.length, 4);
    for (const host of setup.hosts) {
      assert.deepEqual(Object.keys(host).sort(), ['address', 'auth', 'id', 'label']);
      assert.ok(['password', 'env', 'ssh_cli_pw', 'none'].includes(host.auth), host.auth);
    }
  }
});

test('the demo traffic result lists the ten made-up devices without their ids', async () => {
  const got = await request(server.port, { target: '/api/traffic' });
  assert.equal(got.status, 200);
  assert.equal(got.header('content-type'), jsonType);
  const traffic = got.json();
  assert.equal(traffic.status, 'demo');
  assert.equal(traffic.message, 'Demo data. These devices are made up.');
  assert.equal(traffic.source, 'demo');
  assert.equal(traffic.scope, 'last 24 hours');
  assert.equal(traffic.observed_at, traffic.period_end);
  assert.equal(Date.parse(traffic.period_end) - Date.parse(traffic.period_start), 24 * 3600 * 1000);
  assert.match(traffic.observed_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
  assert.deepEqual(traffic.totals, { rx_bytes: 39624000000, tx_bytes: 9810500000 });
  assert.deepEqual(traffic.devices.map((d) => d.label), ['Living room TV', 'Work laptop',
    'Phone A', 'Game console', 'Backup NAS', 'Tablet', 'Phone B', 'Door camera',
    'Kitchen speaker', 'Thermostat']);
  for (const device of traffic.devices) {
    assert.deepEqual(Object.keys(device).sort(), ['address', 'label', 'rx_bytes', 'tx_bytes']);
  }
  assert.deepEqual(traffic.devices[0],
    { address: '192.0.2.10', label: 'Living room TV', rx_bytes: 18400000000, tx_bytes: 610000000 });
  assert.ok(!got.text.includes('"id"'), 'no device id anywhere');
});

test('HEAD answers carry the headers of GET and no body', async () => {
  const cases = [
    ['/healthz', 'text/plain; charset=utf-8'],
    ['/', html],
    ['/api/state', jsonType],
    ['/api/traffic', jsonType],
    ['/fonts/Geist-Variable.woff2', 'font/woff2'],
  ];
  for (const [target, type] of cases) {
    // A HEAD and then a GET on one connection: any body bytes sent after the
    // HEAD answer would spoil the second answer.
    const got = await exchange(server.port, [
      requestBytes({ method: 'HEAD', target, close: false }),
      requestBytes({ method: 'GET', target: '/healthz' }),
    ], { methods: ['HEAD', 'GET'] });
    assert.equal(got.answers.length, 2, `${target}: two answers (${got.raw.toString('latin1').slice(0, 300)})`);
    const [head, next] = got.answers;
    assert.equal(head.status, 200, target);
    assert.equal(head.header('content-type'), type, target);
    assertSecurityHeaders(head, {
      cacheControl: target.startsWith('/fonts/') ? fontCache : 'no-store', what: `HEAD ${target}`,
    });
    assert.equal(next.status, 200, `${target}: the next answer`);
    assert.equal(next.text, 'ok', `${target}: the next answer`);
  }
});

test('paths outside the table get the plain-text not-found answer with the security headers', async () => {
  const paths = ['/API/STATE', '/api/state/', '//api/state', '/api/./state', '/api/x/../state',
    '/static/index.html', '/static/orbit.js', '/fonts/OFL.txt', '/fonts/', '/guide/routers/',
    '/guide/', '/routers.html', '/index.htm', '/HEALTHZ', '/healthz/', '/api', '/api/',
    '/api/setup/add', '/api/quit', '/favicon.ico', '/nope', '/api/state%3Fx=1', '/%2Fapi/state',
    '/api/state%2F', '/api%2Fstate/'];
  for (const target of paths) {
    const got = await request(server.port, { target });
    assertNotFound(got, target);
    assertSecurityHeaders(got, { what: target });
  }
});

test('methods other than GET, HEAD and POST get 405 with Allow, names being case-sensitive', async () => {
  for (const [method, target] of [['PUT', '/'], ['OPTIONS', '/'], ['DELETE', '/api/state'],
    ['PATCH', '/api/setup'], ['get', '/'], ['Get', '/healthz'], ['head', '/'], ['post', '/api/quit'],
    ['PUT', '/no/such/path'], ['TRACE', '/']]) {
    const what = `${method} ${target}`;
    const got = await request(server.port, { method, target });
    assertError(got, 405, 'Method not allowed.', what);
    assert.equal(got.header('allow'), 'GET, HEAD, POST', what);
    assertSecurityHeaders(got, { what });
  }
});

test('every kind of answer carries the six security headers', async () => {
  const answers = [
    ['GET /api/admin', await request(server.port, { target: '/api/admin' })],
    ['GET /api/setup', await request(server.port, { target: '/api/setup' })],
    ['GET /api/traffic', await request(server.port, { target: '/api/traffic' })],
    ['POST without X-Tarvolin', await request(server.port, { method: 'POST', target: '/api/setup/add', body: '{}' })],
    ['POST demo refusal', await post(server.port, '/api/setup/add', {})],
    ['POST bad body', await post(server.port, '/api/setup/scan', '[]')],
    ['POST scan', await post(server.port, '/api/setup/scan', {})],
    ['HEAD 404', await request(server.port, { method: 'HEAD', target: '/nope' })],
  ];
  for (const [what, got] of answers) assertSecurityHeaders(got, { what });
  const [, refusal] = answers[4];
  assertError(refusal, 403, 'Demo mode. Nothing is saved.');
});

test('a HEAD for an unknown path gets the 404 status without a body', async () => {
  const got = await request(server.port, { method: 'HEAD', target: '/nope' });
  assert.equal(got.status, 404);
  assert.equal(got.body.length, 0);
});

test('an HTTP/1.0 request without Host fails the Host check', async () => {
  const got = await exchange(server.port, Buffer.from('GET /healthz HTTP/1.0\r\n\r\n'), { methods: ['GET'] });
  assert.equal(got.answers.length, 1);
  assert.equal(got.answers[0].status, 403);
  assert.equal(got.answers[0].text,
    '{"error":"Open the dashboard by its IP address or localhost, or add the name to TARVOLIN_ALLOWED_HOSTS."}\n');
});

test('an HTTP/1.0 request with Host is answered and the connection closed', async () => {
  const got = await exchange(server.port, Buffer.from('GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n'),
    { methods: ['GET'] });
  assert.equal(got.answers[0].status, 200);
  assert.equal(got.answers[0].text, 'ok');
  assert.ok(got.closed);
});
