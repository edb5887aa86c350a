// GET /api/traffic outside demo mode: the traffic file read afresh on every
// request, its statuses, and device ids never leaving the server; also the
// file written by import-nlbwmon and then served.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { request, runServer, sandbox, startServer, stopAll } from './harness.mjs';

let box;
let server;
let trafficFile;

before(async () => {
  box = sandbox();
  trafficFile = path.join(box.root, 'traffic', 'traffic.json');
  fs.mkdirSync(path.dirname(trafficFile));
  server = await startServer({ box, extraArgs: ['--traffic-file', trafficFile] });
});

after(stopAll);

const iso = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z');

function snapshotDoc(observedMs, devices) {
  return {
    schema_version: 1,
    source: 'nlbwmon',
    scope: 'period total',
    observed_at: iso(observedMs),
    period_start: iso(observedMs - 86400000),
    period_end: iso(observedMs),
    devices,
  };
}

const devices = [
  { id: 'mac-aa:bb:cc:dd:ee:01', label: ' Laptop ', address: '192.168.1.20', rx_bytes: 100, tx_bytes: 50 },
  { id: 'ip-192.168.1.30', label: 'Printer', address: null, rx_bytes: 1000, tx_bytes: 1 },
];

async function traffic() {
  const got = await request(server.port, { target: '/api/traffic' });
  assert.equal(got.status, 200);
  assert.equal(got.header('content-type'), 'application/json; charset=utf-8');
  return got.json();
}

test('no traffic file: unavailable with its message and nothing else', async () => {
  assert.deepEqual(await traffic(), {
    devices: [],
    message: 'No traffic data yet. The traffic file does not exist.',
    observed_at: null,
    period_end: null,
    period_start: null,
    scope: null,
    source: null,
    status: 'unavailable',
    totals: null,
  });
});

test('a fresh traffic file is served ok, devices by total and without their ids', async () => {
  const now = Date.now();
  fs.writeFileSync(trafficFile, JSON.stringify(snapshotDoc(now - 60000, devices)));
  const got = await traffic();
  assert.equal(got.status, 'ok');
  assert.equal(got.message, '');
  assert.equal(got.source, 'nlbwmon');
  assert.equal(got.observed_at, iso(now - 60000));
  assert.deepEqual(got.totals, { rx_bytes: 1100, tx_bytes: 51 });
  assert.deepEqual(got.devices, [
    { address: null, label: 'Printer', rx_bytes: 1000, tx_bytes: 1 },
    { address: '192.168.1.20', label: 'Laptop', rx_bytes: 100, tx_bytes: 50 },
  ]);
});

test('the file is read afresh: a replaced file shows at once, an old one is stale', async () => {
  const old = Date.now() - 2 * 3600 * 1000 - 60000;
  fs.writeFileSync(trafficFile, JSON.stringify(snapshotDoc(old, devices.slice(0, 1))));
  const got = await traffic();
  assert.equal(got.status, 'stale');
  assert.equal(got.message, 'Traffic data is 2 h old.');
  assert.equal(got.devices.length, 1);
  assert.ok(!('id' in got.devices[0]));
});

test('an empty device list and an invalid file give their statuses', async () => {
  fs.writeFileSync(trafficFile, JSON.stringify(snapshotDoc(Date.now(), [])));
  const empty = await traffic();
  assert.equal(empty.status, 'unavailable');
  assert.equal(empty.message, 'The traffic file lists no devices.');
  assert.equal(empty.totals, null);
  assert.equal(empty.source, 'nlbwmon');

  const cases = [
    ['{"schema_version": 2}', 'schema_version must be 1.'],
    ['not json', 'The traffic file is not valid JSON.'],
    [JSON.stringify({ ...snapshotDoc(Date.now(), []), extra: 1 }), 'Unknown top-level field in the traffic file.'],
  ];
  for (const [text, reason] of cases) {
    fs.writeFileSync(trafficFile, text);
    const got = await traffic();
    assert.equal(got.status, 'error', text);
    assert.equal(got.message, `Traffic file rejected: ${reason}`, text);
    assert.equal(got.source, null);
    assert.deepEqual(got.devices, []);
  }

  fs.rmSync(trafficFile);
  fs.mkdirSync(trafficFile);
  const folder = await traffic();
  assert.equal(folder.message, 'Traffic file rejected: The traffic path is not a regular file.');
  fs.rmdirSync(trafficFile);
});

test('a snapshot written by import-nlbwmon is served by the dashboard', async () => {
  const input = path.join(box.root, 'nlbw.json');
  fs.writeFileSync(input, JSON.stringify({
    columns: ['mac', 'ip', 'rx_bytes', 'tx_bytes'],
    data: [['aa:bb:cc:dd:ee:01', '192.168.1.20', 5000, 700], [null, '192.168.1.40', 10, 20]],
  }));
  const now = iso(Date.now());
  const got = runServer(['import-nlbwmon', '--input', input, '--observed-at', now,
    '--period-start', '2025-01-01T00:00:00Z', '--period-end', now, '--output', trafficFile], { box });
  assert.equal(got.status, 0, got.stderr);
  const served = await traffic();
  assert.equal(served.status, 'ok', served.message);
  assert.deepEqual(served.devices, [
    { address: '192.168.1.20', label: '192.168.1.20', rx_bytes: 5000, tx_bytes: 700 },
    { address: '192.168.1.40', label: '192.168.1.40', rx_bytes: 10, tx_bytes: 20 },
  ]);
  assert.deepEqual(served.totals, { rx_bytes: 5010, tx_bytes: 720 });
});

test('TARVOLIN_TRAFFIC_FILE names the traffic file; by default it lies in the settings folder', async () => {
  const own = sandbox();
  const file = path.join(own.root, 'env-traffic.json');
  fs.writeFileSync(file, JSON.stringify(snapshotDoc(Date.now(), devices)));
  const byEnv = await startServer({ box: own, env: { TARVOLIN_TRAFFIC_FILE: file } });
  assert.equal((await request(byEnv.port, { target: '/api/traffic' })).json().status, 'ok');
  await byEnv.stop();

  fs.mkdirSync(own.configDir, { recursive: true });
  fs.renameSync(file, path.join(own.configDir, 'traffic.json'));
  const byDefault = await startServer({ box: own });
  assert.equal((await request(byDefault.port, { target: '/api/traffic' })).json().status, 'ok');
  await byDefault.stop();
});
