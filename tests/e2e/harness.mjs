// Shared pieces of the end-to-end tests: the real ombrel-server started in a
// sandbox of its own (temporary settings, home and temporary folders, a stub
// xdg-open first on PATH that only records its arguments), raw HTTP exchanges
// over plain sockets so that every byte of a request is under the test's
// control, and fake Pi-holes on loopback addresses.
//
// Every server and fake started here is stopped by stopAll(), which each test
// file calls from its `after` hook; a process exit kills what is left.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

// The version the build gives the programs: package.json's, its one home.
export const version = JSON.parse(fs.readFileSync(new URL('../../package.json', import.meta.url), 'utf8')).version;
export const buildDir = process.env.OMBREL_BUILD_DIR ?? path.resolve('build/test');
export const serverBinary = path.join(buildDir, 'src/server/ombrel-server');
export const fakesDir = path.join(buildDir, 'tests/fakes');

export const readyPattern = new RegExp(
  String.raw`^(\d{4})\/(\d{2})\/(\d{2}) (\d{2}):(\d{2}):(\d{2}) Ombrel ${version.replace(/[.+]/g, '\\$&')} ` +
    String.raw`is ready at (?<url>http:\/\/127\.0\.0\.1:(?<port>\d+)\/)$`, 'm');

export const hostRefusal =
  'Open the dashboard by its IP address or localhost, or add the name to TARVOLIN_ALLOWED_HOSTS.';

const children = new Set();
const folders = [];

process.on('exit', () => {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh temporary folder, removed by stopAll().
export function tempFolder(prefix = 'ombrel-e2e-') {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  folders.push(dir);
  return dir;
}

// The stub browser: appends one line per call, its arguments joined by blanks.
const stubBrowser = `#!/bin/sh
printf '%s\\n' "$*" >> "$OMBREL_BROWSER_RECORD"
`;

// A sandbox for one or more server runs: home, XDG config and temporary
// folders inside one temporary folder, a settings folder path (not created),
// and PATH starting with the stub browser.
export function sandbox() {
  const root = tempFolder();
  const home = path.join(root, 'home');
  const xdg = path.join(home, '.config');
  const tmp = path.join(root, 'tmp');
  const bin = path.join(root, 'bin');
  for (const dir of [home, xdg, tmp, bin]) fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(bin, 'xdg-open'), stubBrowser, { mode: 0o755 });
  const browserRecord = path.join(root, 'browser.txt');
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('TARVOLIN_')) env[k] = v;
  }
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: xdg,
    TMPDIR: tmp,
    PATH: `${bin}:${process.env.PATH}`,
    OMBREL_BROWSER_RECORD: browserRecord,
  });
  return {
    root,
    home,
    tmp,
    configDir: path.join(root, 'settings'),
    env,
    // The URLs given to the stub browser so far, one per call.
    browserCalls() {
      try {
        return fs.readFileSync(browserRecord, 'utf8').split('\n').filter((l) => l !== '');
      } catch {
        return [];
      }
    },
    // Waits until the stub browser was called at least `count` times.
    async waitBrowserCalls(count = 1, ms = 10000) {
      const end = Date.now() + ms;
      while (this.browserCalls().length < count && Date.now() < end) await sleep(25);
      return this.browserCalls();
    },
  };
}

// Runs ombrel-server to its end (command-line cases). Returns
// { status, signal, stdout, stderr }.
export function runServer(args, { box = sandbox(), env = {}, input, timeout = 30000, cwd } = {}) {
  const got = spawnSync(serverBinary, args, {
    env: { ...box.env, ...env },
    input,
    cwd: cwd ?? box.root,
    encoding: 'utf8',
    timeout,
  });
  if (got.error) throw got.error;
  return { status: got.status, signal: got.signal, stdout: got.stdout, stderr: got.stderr, box };
}

// Starts ombrel-server and waits for its ready line. `args` replaces the
// default arguments (`--open=false --port 0` and, with `demo`, `--demo`;
// `--config-dir` is always added unless `configDir` is null). `wrap` is a
// command put in front, which must exec the server in its own process
// (see `ownNetwork`).
export async function startServer({
  box = sandbox(), args, demo = false, env = {}, configDir = box.configDir,
  extraArgs = [], readyMs = 30000, ready = readyPattern, wrap = [],
} = {}) {
  const list = args ?? ['--open=false', '--port', '0', ...(demo ? ['--demo'] : [])];
  const full = [...list, ...extraArgs, ...(configDir === null ? [] : ['--config-dir', configDir])];
  const command = [...wrap, serverBinary, ...full];
  const child = spawn(command[0], command.slice(1), {
    env: { ...box.env, ...env },
    cwd: box.root,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.add(child);
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  // 'close' comes once the process has ended and its output streams are
  // read to their end ('exit' can come before the last output is read).
  const exited = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
  });
  let exit = null;
  exited.then((e) => { exit = e; });

  const end = Date.now() + readyMs;
  let match = null;
  while (!(match = stdout.match(ready))) {
    if (exit) {
      throw new Error(`ombrel-server ended (${JSON.stringify(exit)}) before it was ready\n` +
        `stdout:\n${stdout}\nstderr:\n${stderr}`);
    }
    if (Date.now() > end) {
      child.kill('SIGKILL');
      throw new Error(`ombrel-server was not ready in time\nstdout:\n${stdout}\nstderr:\n${stderr}`);
    }
    await sleep(20);
  }
  const server = {
    child,
    box,
    configDir,
    pid: child.pid,
    url: match.groups.url,
    port: Number(match.groups.port),
    stdout: () => stdout,
    stderr: () => stderr,
    exited,
    exit: () => exit,
    // Waits for the given text on standard output.
    async waitStdout(pattern, ms = 10000) {
      const stop = Date.now() + ms;
      while (!(typeof pattern === 'string' ? stdout.includes(pattern) : pattern.test(stdout))) {
        if (Date.now() > stop) return false;
        await sleep(20);
      }
      return true;
    },
    // Waits for the given text in the app log. The server writes each line
    // to standard output first, then to the log, so a line seen on standard
    // output may not be in the file yet.
    async waitLog(text, ms = 10000) {
      const file = path.join(configDir, 'ombrel.log');
      const holds = () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text);
      return Boolean(await eventually(holds, ms, 20));
    },
    // Sends a signal and waits for the end (SIGKILL after `ms`).
    async stop(signal = 'SIGINT', ms = 15000) {
      if (exit) return exit;
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), ms);
      const got = await exited;
      clearTimeout(timer);
      return got;
    },
    request(options) {
      return request(server.port, options);
    },
  };
  servers.add(server);
  return server;
}

// A `wrap` command that runs the server in a network namespace of its own
// with only the loopback interface up, so that wildcard binds touch nothing
// outside the test. The server keeps the process id of the command.
export const ownNetwork = [fileURLToPath(new URL('../../tools/loopback-only.sh', import.meta.url))];

const servers = new Set();
const fakes = new Set();

// Stops every server and fake that is still running and removes the
// temporary folders. For `after` hooks.
export async function stopAll() {
  await Promise.all([...servers].map((s) => s.stop('SIGKILL')));
  servers.clear();
  await Promise.all([...fakes].map((f) => f.stop()));
  fakes.clear();
  for (const dir of folders.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
}

// Waits for a child's exit, killing it after `ms`.
export async function waitExit(server, ms = 15000) {
  const timer = setTimeout(() => server.child.kill('SIGKILL'), ms);
  const got = await server.exited;
  clearTimeout(timer);
  return got;
}

// ---------------------------------------------------------------------------
// Raw HTTP.

// Parses the answers in `buffer` (a Buffer). `methods` lists the request
// methods in order (a HEAD answer has no body). Returns the complete answers
// and the number of bytes they used.
function parseAnswers(buffer, methods) {
  const answers = [];
  let at = 0;
  while (at < buffer.length) {
    const headEnd = buffer.indexOf('\r\n\r\n', at);
    if (headEnd < 0) break;
    const head = buffer.subarray(at, headEnd).toString('latin1');
    const [statusLine, ...lines] = head.split('\r\n');
    const m = statusLine.match(/^HTTP\/(\d\.\d) (\d{3})(?: (.*))?$/);
    if (!m) throw new Error(`not an HTTP status line: ${JSON.stringify(statusLine)}`);
    const headers = [];
    for (const line of lines) {
      const colon = line.indexOf(':');
      headers.push([line.slice(0, colon), line.slice(colon + 1).trim()]);
    }
    const status = Number(m[2]);
    const get = (name) => {
      const f = headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
      return f ? f[1] : undefined;
    };
    const method = methods[answers.length] ?? 'GET';
    let bodyStart = headEnd + 4;
    let body;
    let end;
    if (method === 'HEAD' || status === 204 || status === 304 || (status >= 100 && status < 200)) {
      body = Buffer.alloc(0);
      end = bodyStart;
    } else if ((get('transfer-encoding') ?? '').toLowerCase().includes('chunked')) {
      const parts = [];
      let p = bodyStart;
      let complete = false;
      for (;;) {
        const lineEnd = buffer.indexOf('\r\n', p);
        if (lineEnd < 0) break;
        const size = parseInt(buffer.subarray(p, lineEnd).toString('latin1'), 16);
        if (size === 0) {
          const trailerEnd = buffer.indexOf('\r\n', lineEnd + 2);
          if (trailerEnd < 0) break;
          p = trailerEnd + 2;
          complete = true;
          break;
        }
        if (lineEnd + 2 + size + 2 > buffer.length) break;
        parts.push(buffer.subarray(lineEnd + 2, lineEnd + 2 + size));
        p = lineEnd + 2 + size + 2;
      }
      if (!complete) break;
      body = Buffer.concat(parts);
      end = p;
    } else if (get('content-length') !== undefined) {
      const length = Number(get('content-length'));
      if (bodyStart + length > buffer.length) break;
      body = buffer.subarray(bodyStart, bodyStart + length);
      end = bodyStart + length;
    } else {
      // Until the connection closes: taken by the caller at the end.
      return { answers, used: at, open: { status, statusLine, headers, get, bodyStart } };
    }
    answers.push(makeAnswer(status, statusLine, headers, get, body));
    at = end;
  }
  return { answers, used: at };
}

function makeAnswer(status, statusLine, headers, get, body) {
  const text = body.toString('utf8');
  return {
    status,
    statusLine,
    headers,
    header: get,
    body,
    text,
    json() {
      return JSON.parse(text);
    },
  };
}

// Builds request bytes. `target` defaults to `path`; `host` of null sends no
// Host header; `headers` is a list of [name, value] or an object.
export function requestBytes({
  method = 'GET', target = '/', host = '127.0.0.1', headers = [], body, close = true,
} = {}) {
  const list = Array.isArray(headers) ? [...headers] : Object.entries(headers);
  let head = `${method} ${target} HTTP/1.1\r\n`;
  if (host !== null) head += `Host: ${host}\r\n`;
  for (const [n, v] of list) head += `${n}: ${v}\r\n`;
  const payload = body === undefined ? undefined : Buffer.from(body);
  if (payload !== undefined && !list.some(([n]) => n.toLowerCase() === 'content-length')) {
    head += `Content-Length: ${payload.length}\r\n`;
  }
  if (close) head += 'Connection: close\r\n';
  head += '\r\n';
  return payload === undefined ? Buffer.from(head, 'latin1')
    : Buffer.concat([Buffer.from(head, 'latin1'), payload]);
}

// Connects to 127.0.0.1:port (or `address`), writes `bytes` (a Buffer, a
// string, or a list of them written in order), and collects what comes back
// until the connection closes or `ms` pass. Returns { answers, raw, closed,
// error, ms } where `closed` says whether the server closed the connection.
export function exchange(port, bytes, { methods = [], ms = 15000, address = '127.0.0.1' } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const socket = net.connect({ port, host: address });
    const chunks = [];
    let closed = false;
    let error = null;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const raw = Buffer.concat(chunks);
      let parsed;
      try {
        parsed = parseAnswers(raw, methods);
      } catch (e) {
        parsed = { answers: [], parseError: e };
      }
      const answers = parsed.answers;
      if (parsed.open && closed) {
        const o = parsed.open;
        answers.push(makeAnswer(o.status, o.statusLine, o.headers, o.get, raw.subarray(o.bodyStart)));
      }
      socket.destroy();
      resolve({ answers, raw, closed, error, ms: Date.now() - started, parseError: parsed.parseError });
    };
    const timer = setTimeout(finish, ms);
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => {
      closed = true;
      finish();
    });
    socket.on('close', () => {
      closed = true;
      finish();
    });
    socket.on('error', (e) => {
      error = e;
    });
    socket.on('connect', () => {
      for (const b of Array.isArray(bytes) ? bytes : [bytes]) socket.write(b);
    });
  });
}

// One request on its own connection (Connection: close). Returns the answer
// ({ status, header(name), headers, body, text, json() }) with `closed`.
export async function request(port, options = {}) {
  const got = await exchange(port, requestBytes(options), {
    methods: [options.method ?? 'GET'],
    ms: options.ms ?? 15000,
  });
  if (got.answers.length === 0) {
    throw new Error(`no answer to ${options.method ?? 'GET'} ${options.target ?? '/'}` +
      ` (closed ${got.closed}, ${got.raw.length} bytes: ${JSON.stringify(got.raw.toString('latin1').slice(0, 200))})`);
  }
  return Object.assign(got.answers[0], { closed: got.closed, raw: got.raw });
}

// Opens `count` connections to 127.0.0.1:port that send nothing; resolves
// once each is connected (or failed). The caller destroys them.
export async function idleConnections(port, count) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.on('error', () => {});
    sockets.push(s);
  }
  await Promise.all(sockets.map((s) => new Promise((r) => {
    if (s.readyState === 'open') r();
    s.once('connect', r);
    s.once('error', r);
  })));
  return sockets;
}

// A POST with the change-request header and, unless given, a JSON body.
export function post(port, target, body = '{}', headers = {}, extra = {}) {
  return request(port, {
    method: 'POST',
    target,
    headers: { 'X-Tarvolin': '1', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
    ...extra,
  });
}

// The six security headers every answer carries.
export const securityHeaders = {
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'x-frame-options': 'DENY',
  'content-security-policy': "frame-ancestors 'none'",
  'x-ombrel': version,
};

export function assertSecurityHeaders(answer, { cacheControl = 'no-store', what = '' } = {}) {
  for (const [name, value] of Object.entries(securityHeaders)) {
    const want = name === 'cache-control' ? cacheControl : value;
    assert.equal(answer.header(name), want, `${what}: header ${name}`);
  }
}

// Asserts a JSON error answer.
export function assertError(answer, status, message, what = '') {
  assert.equal(answer.status, status, `${what}: status (body ${answer.text})`);
  assert.equal(answer.header('content-type'), 'application/json; charset=utf-8', `${what}: content type`);
  assert.equal(answer.text, `${JSON.stringify({ error: message })}\n`, `${what}: body`);
}

export function assertNotFound(answer, what = '') {
  assert.equal(answer.status, 404, `${what}: status (body ${answer.text})`);
  assert.equal(answer.header('content-type'), 'text/plain; charset=utf-8', `${what}: content type`);
  assert.equal(answer.text, '404 page not found\n', `${what}: body`);
}

// ---------------------------------------------------------------------------
// Fake Pi-holes.

// Starts `fake-pihole` on `address` (a loopback address other than
// 127.0.0.1 by default) and a free port. `options` become command-line
// options (password, appPassword, totp) or, with `config`, a config file;
// `args` are further command-line options as they are.
export async function startFakePihole({ address = '127.0.0.2', password, config, args: more = [] } = {}) {
  const args = ['--address', address, '--port', '0', ...more];
  if (password !== undefined) args.push('--password', password);
  if (config !== undefined) {
    const dir = tempFolder('ombrel-fake-');
    const file = path.join(dir, 'fake.json');
    fs.writeFileSync(file, JSON.stringify(config));
    args.unshift('--config', file);
  }
  const child = spawn(path.join(fakesDir, 'fake-pihole'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  const end = Date.now() + 10000;
  while (!out.includes('\n')) {
    if (Date.now() > end || child.exitCode !== null) {
      child.kill('SIGKILL');
      throw new Error(`fake-pihole did not start: ${err}`);
    }
    await sleep(10);
  }
  const hostPort = out.split('\n')[0].trim();
  const port = Number(hostPort.slice(hostPort.lastIndexOf(':') + 1));
  const fake = {
    address: hostPort,
    ip: address,
    port,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
    // Lets go the answers that rules with `hold` keep for the requests the
    // fake has read so far.
    async release() {
      const got = await exchange(port, requestBytes({ method: 'POST', target: '/__fake/release', host: hostPort }),
        { address, methods: ['POST'] });
      assert.equal(got.answers[0]?.status, 200, 'the fake let its held answers go');
    },
    // The requests the fake has read, as it lists them.
    async requests() {
      const got = await exchange(port, requestBytes({ target: '/__fake/requests', host: hostPort }),
        { address, methods: ['GET'] });
      return got.answers[0].json();
    },
  };
  fakes.add(fake);
  return fake;
}

// Polls `fn` until it returns a truthy value or `ms` pass; returns the last value.
export async function eventually(fn, ms = 20000, every = 100) {
  const end = Date.now() + ms;
  let value;
  for (;;) {
    value = await fn();
    if (value || Date.now() > end) return value;
    await sleep(every);
  }
}

// Mode bits of a path (the permission part).
export function modeOf(p) {
  return fs.statSync(p).mode & 0o777;
}

// A free TCP port on 127.0.0.1, held open by the returned server until it is closed.
export function holdPort({ answer } = {}) {
  return new Promise((resolve) => {
    const sockets = new Set();
    const server = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      if (answer) {
        socket.once('data', () => socket.end(answer));
      } else {
        socket.on('data', () => {});
        socket.on('error', () => {});
      }
    });
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      }),
    }));
  });
}
