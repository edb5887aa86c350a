// The launcher, run from copies in temporary folders beside a stand-in
// ombrel-server script that reports what it was given.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const buildDir = process.env.OMBREL_BUILD_DIR;
const launcherBinary = path.join(buildDir, 'src/launcher/ombrel-launcher');

// The stand-in server. Its first argument chooses what it does; every run
// also leaves a record (arguments, where its streams lead, working folder,
// process group) in $OMBREL_STUB_RECORDS when that is set.
const stubServer = (name) => `#!/bin/sh
if [ -n "$OMBREL_STUB_RECORDS" ]; then
  streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
  group=$(cut -d' ' -f5 /proc/$$/stat)
  r="$OMBREL_STUB_RECORDS/$$"
  { printf 'args %d\\n' "$#"; printf 'arg [%s]\\n' "$@"; printf '%s\\n' "$streams";
    printf 'cwd %s\\ngroup %s\\n' "$(pwd -P)" "$group"; } > "$r.tmp"
  mv "$r.tmp" "$r.rec"
fi
case "$1" in
  exit=*) exit "\${1#exit=}" ;;
  kill=*) kill -"\${1#kill=}" $$ ;;
  cat) exec cat ;;
  stderr) echo "to stderr" >&2 ;;
  wait-release)
    i=0
    while [ ! -e "$OMBREL_STUB_RECORDS/release" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
    exit 3 ;;
  *) echo "server ${name}"; printf 'arg [%s]\\n' "$@" ;;
esac
`;

const folders = [];
after(() => {
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
});

function tempFolder() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-launcher-')));
  folders.push(dir);
  return dir;
}

// A folder holding a copy of the launcher and, unless told otherwise, a stub server.
function launcherFolder({ name = 'A', server = true, executable = true } = {}) {
  const dir = tempFolder();
  fs.copyFileSync(launcherBinary, path.join(dir, 'ombrel-launcher'));
  fs.chmodSync(path.join(dir, 'ombrel-launcher'), 0o755);
  if (server) {
    fs.writeFileSync(path.join(dir, 'ombrel-server'), stubServer(name));
    fs.chmodSync(path.join(dir, 'ombrel-server'), executable ? 0o755 : 0o644);
  }
  return dir;
}

function run(program, args, options = {}) {
  return spawnSync(program, args, { encoding: 'utf8', timeout: 60000, ...options });
}

function readRecords(dir) {
  return fs.readdirSync(dir).filter((f) => f.endsWith('.rec'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
}

async function waitForRecord(dir) {
  for (let i = 0; i < 2000; i++) {
    const names = fs.readdirSync(dir).filter((f) => f.endsWith('.rec'));
    if (names.length > 0) {
      return { pid: Number.parseInt(names[0], 10), record: readRecords(dir)[0] };
    }
    await sleep(10);
  }
  assert.fail('the server did not start');
}

// True while `pid` runs (a finished child not yet reaped counts as ended).
function running(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
}

async function waitForEnd(pid) {
  for (let i = 0; i < 2000 && running(pid); i++) await sleep(10);
  assert.ok(!running(pid), 'the server is still running');
}

function ownProcessGroup() {
  return fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[2];
}

test('with arguments the server runs in the foreground on the shared output and ends with 0', () => {
  const dir = launcherFolder();
  const got = run(path.join(dir, 'ombrel-launcher'), ['--version']);
  assert.equal(got.status, 0);
  assert.equal(got.stdout, 'server A\narg [--version]\n');
  assert.equal(got.stderr, '');
});

test('arguments reach the server unchanged and in order', () => {
  const dir = launcherFolder();
  const records = tempFolder();
  const args = ['', 'a b', '--demo', 'import-nlbwmon', '-', '--', 'ü"\'$x'];
  const got = run(path.join(dir, 'ombrel-launcher'), args,
    { env: { ...process.env, OMBREL_STUB_RECORDS: records } });
  assert.equal(got.status, 0);
  assert.equal(got.stdout, 'server A\n' + args.map((a) => `arg [${a}]\n`).join(''));
  const [record] = readRecords(records);
  assert.match(record, new RegExp(`^args ${args.length}\n`));
});

test('the foreground server reads the shared standard input and writes the shared standard error', () => {
  const dir = launcherFolder();
  const cat = run(path.join(dir, 'ombrel-launcher'), ['cat'], { input: 'hello\nworld\n' });
  assert.equal(cat.status, 0);
  assert.equal(cat.stdout, 'hello\nworld\n');
  const err = run(path.join(dir, 'ombrel-launcher'), ['stderr']);
  assert.equal(err.status, 0);
  assert.equal(err.stderr, 'to stderr\n');
});

test('the foreground server inherits working folder, environment and process group', () => {
  const dir = launcherFolder();
  const records = tempFolder();
  const cwd = tempFolder();
  const got = run(path.join(dir, 'ombrel-launcher'), ['x'],
    { cwd, env: { ...process.env, OMBREL_STUB_RECORDS: records } });
  assert.equal(got.status, 0);
  const [record] = readRecords(records);
  assert.match(record, new RegExp(`\ncwd ${cwd}\n`));
  assert.match(record, new RegExp(`\ngroup ${ownProcessGroup()}\n`));
});

test('a server exit code above 0 is passed on without a line of its own', () => {
  const dir = launcherFolder();
  for (const code of [1, 2, 7]) {
    const got = run(path.join(dir, 'ombrel-launcher'), [`exit=${code}`]);
    assert.equal(got.status, code);
    assert.equal(got.stdout, '');
    assert.equal(got.stderr, '');
  }
});

test('a server ended by a signal gives the signal line and exit code 1', () => {
  const dir = launcherFolder();
  const cases = [['KILL', 'signal: killed'], ['TERM', 'signal: terminated'],
    ['INT', 'signal: interrupt']];
  for (const [signal, text] of cases) {
    const got = run(path.join(dir, 'ombrel-launcher'), [`kill=${signal}`]);
    assert.equal(got.status, 1, signal);
    assert.equal(got.stderr, `Ombrel could not start: ${text}\n`);
  }
});

test('without arguments the server is started detached on the null device and the launcher ends at once with 0', async () => {
  const dir = launcherFolder();
  const records = tempFolder();
  const cwd = tempFolder();
  // The stand-in waits for the release file, then fails: the launcher must not wait for it.
  fs.writeFileSync(path.join(dir, 'ombrel-server'),
    stubServer('A').replace('case "$1" in', 'set -- wait-release\ncase "$1" in'));
  const got = run(path.join(dir, 'ombrel-launcher'), [],
    { cwd, env: { ...process.env, OMBREL_STUB_RECORDS: records } });
  assert.equal(got.status, 0);
  assert.equal(got.stdout, '');
  assert.equal(got.stderr, '');
  const { pid, record } = await waitForRecord(records);
  assert.ok(running(pid), 'the server runs on after the launcher ended');
  assert.equal(record,
    `args 0\narg []\n/dev/null\n/dev/null\n/dev/null\ncwd ${cwd}\ngroup ${ownProcessGroup()}\n`);
  fs.writeFileSync(path.join(records, 'release'), '');
  await waitForEnd(pid);
});

test('started through a symbolic link in another folder it runs the server beside the link target', () => {
  const target = launcherFolder({ name: 'A' });
  const other = launcherFolder({ name: 'B' });
  const link = path.join(other, 'link-to-launcher');
  fs.symlinkSync(path.join(target, 'ombrel-launcher'), link);
  const chained = path.join(other, 'link-to-link');
  fs.symlinkSync('link-to-launcher', chained);

  for (const program of [link, chained]) {
    const got = run(program, ['x']);
    assert.equal(got.status, 0, program);
    assert.equal(got.stdout, 'server A\narg [x]\n');
  }
  const relative = run('./link-to-launcher', ['x'], { cwd: other });
  assert.equal(relative.stdout, 'server A\narg [x]\n');
});

test('a missing server gives the start error and exit code 1, with or without arguments', () => {
  const dir = launcherFolder({ server: false });
  const expected = `Ombrel could not start: start ${dir}/ombrel-server: No such file or directory\n`;
  for (const args of [[], ['--version']]) {
    const got = run(path.join(dir, 'ombrel-launcher'), args);
    assert.equal(got.status, 1);
    assert.equal(got.stdout, '');
    assert.equal(got.stderr, expected);
  }
});

test('a server that is not executable gives the start error and exit code 1', () => {
  const dir = launcherFolder({ executable: false });
  const got = run(path.join(dir, 'ombrel-launcher'), []);
  assert.equal(got.status, 1);
  assert.equal(got.stderr, `Ombrel could not start: start ${dir}/ombrel-server: Permission denied\n`);
});

test('a launcher that cannot find its own path says so and ends with 1, with or without arguments', () => {
  const dir = launcherFolder();
  const records = tempFolder();
  // An empty /proc in a mount namespace of its own hides /proc/self/exe.
  const hideProc = ['-m', '--propagation', 'private', 'sh', '-c',
    'mount -t tmpfs none /proc && exec "$0" "$@"', path.join(dir, 'ombrel-launcher')];
  for (const args of [[], ['--version']]) {
    const got = run('unshare', [...hideProc, ...args], {
      // The sanitizers need /proc as well: their own warnings are left out below.
      env: { ...process.env, OMBREL_STUB_RECORDS: records, ASAN_OPTIONS: 'detect_leaks=0' },
    });
    assert.equal(got.status, 1, args.join(' '));
    assert.equal(got.stdout, '');
    const ownLines = got.stderr.split('\n').filter((line) => !line.startsWith('=='));
    assert.deepEqual(ownLines, ['Ombrel could not start: cannot find executable path', '']);
  }
  assert.deepEqual(readRecords(records), []);
});
