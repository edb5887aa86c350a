// The import-nlbwmon command of ombrel-server: the snapshot printed or
// written, labels, the skipped-rows line, the usage text and every failure
// with "Ombrel:" on standard error and exit code 2.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { modeOf, runServer, sandbox, serverBinary, stopAll } from './harness.mjs';

after(stopAll);

const observed = '2025-03-09T08:05:00Z';
const start = '2025-03-01T00:00:00+01:00';
const end = '2025-03-09T08:05:00Z';
const times = ['--observed-at', observed, '--period-start', start, '--period-end', end];

const exportDoc = {
  columns: ['family', 'proto', 'port', 'mac', 'ip', 'conns', 'rx_bytes', 'rx_pkts', 'tx_bytes',
    'tx_pkts', 'layer7'],
  data: [
    [4, 'tcp', 443, ' AA:BB:CC:DD:EE:01 ', ' 192.168.1.20 ', 12, 1000, 10, 200, 5, null],
    [4, 'udp', 53, 'aa:bb:cc:dd:ee:01', '192.168.1.21', 3, 50, 1, 50, 1, 'dns'],
    [6, 'tcp', 443, '00:00:00:00:00:00', 'nope', 1, 5, 1, 5, 1, null],
    [4, 'tcp', 80, '00:00:00:00:00:00', '192.168.1.30', 1, 300, 1, 400, 1, null],
    [6, 'tcp', 443, 'aa:bb:cc:dd:ee:02', null, 1, 7, 1, 3, 1, null],
  ],
  other: 'ignored',
};

// The snapshot with members in sorted order, as the command writes it.
function snapshot(labels = {}) {
  const device = (address, id, label, rx, tx) =>
    ({ address, id, label: labels[id] ?? label, rx_bytes: rx, tx_bytes: tx });
  return {
    devices: [
      device('192.168.1.30', 'ip-192.168.1.30', '192.168.1.30', 300, 400),
      device('192.168.1.20', 'mac-aa:bb:cc:dd:ee:01', '192.168.1.20', 1050, 250),
      device(null, 'mac-aa:bb:cc:dd:ee:02', 'aa:bb:cc:dd:ee:02', 7, 3),
    ],
    observed_at: observed,
    period_end: end,
    period_start: start,
    schema_version: 1,
    scope: 'period total',
    source: 'nlbwmon',
  };
}

const skippedLine = 'Skipped 1 rows without a usable device identity.\n';

function files(data = exportDoc) {
  const box = sandbox();
  const input = path.join(box.root, 'nlbw.json');
  fs.writeFileSync(input, typeof data === 'string' ? data : JSON.stringify(data));
  return { box, input };
}

function runImport(args, options = {}) {
  return runServer(['import-nlbwmon', ...args], options);
}

const importUsage =
  'Convert OpenWrt nlbwmon JSON into Ombrel device traffic.\n' +
  '\n' +
  '  ombrel import-nlbwmon --input nlbw.json --observed-at TIME --period-start TIME --period-end TIME --output traffic.json\n' +
  '\n' +
  'Use the actual accounting period; the input JSON has no timestamps.\n' +
  '  -input string\n    \tnlbw JSON file, or - for stdin (default "-")\n' +
  '  -labels string\n    \tOptional JSON map of MAC/IP to device name\n' +
  '  -observed-at string\n    \tTime the counters were read, as RFC3339\n' +
  '  -output string\n    \tSnapshot file to replace atomically (default: stdout)\n' +
  '  -period-end string\n    \tAccounting-period end, normally the observation time\n' +
  '  -period-start string\n    \tActual nlbwmon accounting-period start, as RFC3339\n';

test('the snapshot is printed with two-space indentation and a trailing newline, skipped rows reported', () => {
  const { box, input } = files();
  const got = runImport(['--input', input, ...times], { box });
  assert.equal(got.status, 0, got.stderr);
  assert.equal(got.stdout, `${JSON.stringify(snapshot(), null, 2)}\n`);
  assert.equal(got.stderr, skippedLine);
});

test('the export is read from standard input without --input or with --input -', () => {
  for (const args of [times, ['--input', '-', ...times], ['-input=-', ...times]]) {
    const got = runImport(args, { input: JSON.stringify(exportDoc) });
    assert.equal(got.status, 0, got.stderr);
    assert.equal(got.stdout, `${JSON.stringify(snapshot(), null, 2)}\n`, args.join(' '));
    assert.equal(got.stderr, skippedLine);
  }
});

test('with --output the file is replaced atomically: compact, mode 0600, nothing on standard output', () => {
  const { box, input } = files();
  const output = path.join(box.root, 'traffic.json');
  fs.writeFileSync(output, 'old content');
  fs.chmodSync(output, 0o644);
  const got = runImport(['--input', input, ...times, '--output', output], { box });
  assert.equal(got.status, 0, got.stderr);
  assert.equal(got.stdout, '');
  assert.equal(got.stderr, skippedLine);
  assert.equal(fs.readFileSync(output, 'utf8'), JSON.stringify(snapshot()));
  assert.equal(modeOf(output), 0o600);
  assert.deepEqual(fs.readdirSync(box.root).filter((f) => f.startsWith('.traffic-')), []);
});

test('a relative --output counts from the working folder, and "-" names a file', () => {
  const { box, input } = files();
  for (const name of ['-', 'rel.json']) {
    const got = runImport(['--input', input, ...times, '--output', name], { box });
    assert.equal(got.status, 0, got.stderr);
    assert.equal(got.stdout, '');
    assert.equal(fs.readFileSync(path.join(box.root, name), 'utf8'), JSON.stringify(snapshot()));
  }
});

test('device names come from the labels file', () => {
  const { box, input } = files();
  const labels = path.join(box.root, 'labels.json');
  fs.writeFileSync(labels, JSON.stringify({
    'mac-aa:bb:cc:dd:ee:01': 'Laptop',
    'aa:bb:cc:dd:ee:01': 'not this one',
    ' 192.168.1.30 ': '  Printer  ',
    'AA:BB:CC:DD:EE:02': 5,
  }));
  const got = runImport(['--input', input, '--labels', labels, ...times], { box });
  assert.equal(got.status, 0, got.stderr);
  assert.equal(got.stdout, `${JSON.stringify(snapshot({
    'mac-aa:bb:cc:dd:ee:01': 'Laptop', 'ip-192.168.1.30': 'Printer',
  }), null, 2)}\n`);
});

test('an export without devices prints an empty device list and no skipped-rows line', () => {
  const { box, input } = files({ columns: ['mac', 'rx_bytes', 'tx_bytes'], data: [] });
  const got = runImport(['--input', input, ...times], { box });
  assert.equal(got.status, 0, got.stderr);
  assert.ok(got.stdout.includes('  "devices": [],\n'), got.stdout);
  assert.equal(got.stderr, '');
});

test('--help prints the usage on standard error and ends with 0', () => {
  for (const flag of ['--help', '-h', '-help', '--h']) {
    const got = runImport([flag]);
    assert.equal(got.status, 0, flag);
    assert.equal(got.stdout, '', flag);
    assert.equal(got.stderr, importUsage, flag);
  }
});

test('parser errors: the message, the usage and the "Ombrel:" line on standard error, exit 2', () => {
  const cases = [
    [['--verbose'], 'flag provided but not defined: -verbose'],
    [[...times, '--output'], 'flag needs an argument: -output'],
    [['---input', 'x'], 'bad flag syntax: ---input'],
    [['-=x'], 'bad flag syntax: -=x'],
  ];
  for (const [args, message] of cases) {
    const got = runImport(args);
    assert.equal(got.status, 2, args.join(' '));
    assert.equal(got.stdout, '', args.join(' '));
    assert.equal(got.stderr, `${message}\n${importUsage}Ombrel: ${message}\n`, args.join(' '));
  }
});

test('failures: "Ombrel:" and the message on standard error, exit 2, no output file', () => {
  const { box, input } = files();
  const labelsList = path.join(box.root, 'labels-list.json');
  fs.writeFileSync(labelsList, '[]');
  const garbage = path.join(box.root, 'garbage.json');
  fs.writeFileSync(garbage, '{"columns": [');
  const two = path.join(box.root, 'two.json');
  fs.writeFileSync(two, '{}\n{}');
  const noRx = path.join(box.root, 'norx.json');
  fs.writeFileSync(noRx, JSON.stringify({ columns: ['mac', 'tx_bytes'], data: [] }));
  const future = new Date(Date.now() + 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
  const missingFolder = path.join(box.root, 'no', 'such', 'folder', 'traffic.json');
  const required = '--observed-at, --period-start and --period-end are required';
  const cases = [
    [[], required],
    [['--input', input], required],
    [['--input', '/no/such/file', '--observed-at', observed], required],
    [['--input', input, '--observed-at', observed, '--period-start', start, '--period-end', ''], required],
    [[input, ...times], 'unexpected argument; use import-nlbwmon --help'],
    [[...times, 'extra'], 'unexpected argument; use import-nlbwmon --help'],
    [[...times, '-'], 'unexpected argument; use import-nlbwmon --help'],
    [['--input', '/no/such/file', ...times], 'cannot open the nlbwmon input'],
    [['--input', '', ...times], 'cannot open the nlbwmon input'],
    [['--input', input, '--labels', '/no/such/labels', ...times], 'cannot open the device labels'],
    [['--input', input, '--labels', labelsList, ...times], 'The labels file must be a JSON object of id to name.'],
    [['--input', garbage, ...times], 'Input is not valid JSON.'],
    [['--input', two, ...times], 'Input must hold one JSON object.'],
    [['--input', noRx, ...times], 'Column rx_bytes is missing.'],
    [['--input', input, '--observed-at', future, '--period-start', start, '--period-end', future],
      'observed_at is in the future. Check the clocks.'],
    [['--input', input, '--observed-at', observed, '--period-start', '2025-03-10T00:00:00Z', '--period-end', end],
      'period_start is after period_end.'],
    [['--input', input, ...times, '--output', missingFolder], 'The output file cannot be created.'],
  ];
  for (const [args, message] of cases) {
    const what = args.join(' ');
    const got = runImport(args, { box, input: '' });
    assert.equal(got.status, 2, what);
    assert.equal(got.stdout, '', what);
    assert.equal(got.stderr, `Ombrel: ${message}\n`, what);
  }
  assert.ok(!fs.existsSync(path.join(box.root, 'no')), 'no folder was created');
});

test('a failed import leaves the output file as it was', () => {
  const { box } = files();
  const garbage = path.join(box.root, 'garbage.json');
  fs.writeFileSync(garbage, 'nope');
  const output = path.join(box.root, 'traffic.json');
  fs.writeFileSync(output, 'previous');
  const got = runImport(['--input', garbage, ...times, '--output', output], { box });
  assert.equal(got.status, 2);
  assert.equal(fs.readFileSync(output, 'utf8'), 'previous');
});

test('the command makes no settings folder, no log, no page and opens no browser', async () => {
  const { box, input } = files();
  runImport(['--input', input, ...times], { box });
  runImport(['--input', '/no/such/file', ...times], { box });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(fs.readdirSync(box.env.XDG_CONFIG_HOME), []);
  assert.deepEqual(fs.readdirSync(box.tmp), []);
  assert.deepEqual(box.browserCalls(), []);
});

test('standard output that cannot be written gives the system\'s reason, exit 2', () => {
  const { box, input } = files();
  const full = fs.openSync('/dev/full', 'w');
  try {
    const got = spawnSync(serverBinary, ['import-nlbwmon', '--input', input, ...times], {
      env: box.env, cwd: box.root, encoding: 'utf8', stdio: ['ignore', full, 'pipe'], timeout: 30000,
    });
    assert.equal(got.status, 2, got.stderr);
    assert.equal(got.stderr, 'Ombrel: write standard output: No space left on device\n');
  } finally {
    fs.closeSync(full);
  }
});
