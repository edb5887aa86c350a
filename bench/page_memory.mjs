// Memory of an open dashboard tab over many redraws: the demo page in
// headless Chromium, every section drawn and the orbit's data table and the
// chart's table open, redrawn 1000 times (a render and its frame each), the
// documents alternating as two polls ten minutes apart differ. After the
// first 100 redraws and after all of them it collects the garbage and reads
// the JS heap in use and a heap snapshot: the count of MediaQuerySet objects
// (the style engine keeps one for each table head it ever styled) and the
// growth by kind. The goal: neither the heap nor the count grows past its
// value after 100 redraws by more than 50 KB. Code that the JavaScript engine
// compiles as functions grow hot, and the browser's bounded buffers of
// performance entries, grow too for a while; they are shown apart from what
// the page holds.
// Usage: node bench/page_memory.mjs <build dir> [<git revision>]
// With a revision, that revision's page is measured after the built one.
import path from 'node:path';

import { pageOf, servePage } from './page_files.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build/bench');
const revision = process.argv[3];
process.env.OMBREL_BUILD_DIR = buildDir;
const { startServer, stopAll } = await import('../tests/e2e/harness.mjs');
const { launchBrowser, openPage, drawSections } = await import('../tests/browser/browser.mjs');

// The goal compares the first two marks; the third shows where the growth goes on.
const MARKS = [100, 1000, 2000];
const GOAL_BYTES = 50 * 1024;

// Kinds of heap objects that belong to the engine and the browser rather
// than to the page: compiled code with the engine's own tables, and the
// performance timeline's entries with the lists that hold them.
const ENGINE = /^code:|^native:system \/ |^native:.*(Performance\w*(Timing|Entry)|ScriptTimingInfo|TaskAttributionTiming)/;

// A heap snapshot of the page read into per-kind counts and sizes.
async function snapshot(cdp) {
  const chunks = [];
  const take = (e) => chunks.push(e.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', take);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', take);
  const { snapshot: { meta }, nodes, strings } = JSON.parse(chunks.join(''));
  const fields = meta.node_fields;
  const [type, name, size] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f));
  const kinds = new Map();
  for (let i = 0; i < nodes.length; i += fields.length) {
    const kind = `${meta.node_types[0][nodes[i + type]]}:${strings[nodes[i + name]]}`;
    const k = kinds.get(kind) ?? { count: 0, bytes: 0 };
    k.count++;
    k.bytes += nodes[i + size];
    kinds.set(kind, k);
  }
  return kinds;
}

async function measure(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize, embedderHeapUsedSize } = await cdp.send('Runtime.getHeapUsage');
  const kinds = await snapshot(cdp);
  return { used: usedSize, blink: embedderHeapUsedSize, kinds, mediaQuerySets: kinds.get('native:blink::MediaQuerySet')?.count ?? 0 };
}

// The growth from `a` to `b` in the snapshot: of the engine's kinds, of all
// others, and the three kinds of those that grew most.
function growth(a, b) {
  const parts = { engine: 0, page: 0 };
  const grown = [];
  for (const kind of new Set([...a.kinds.keys(), ...b.kinds.keys()])) {
    const bytes = (b.kinds.get(kind)?.bytes ?? 0) - (a.kinds.get(kind)?.bytes ?? 0);
    const engine = ENGINE.test(kind);
    parts[engine ? 'engine' : 'page'] += bytes;
    if (!engine) grown.push([kind, bytes]);
  }
  parts.most = grown.sort((x, y) => y[1] - x[1]).slice(0, 3).map(([kind, bytes]) => `${kind} ${kb(bytes)}`).join(', ');
  return parts;
}

const kb = (bytes) => `${bytes < 0 ? '' : '+'}${(bytes / 1024).toFixed(1)} KB`;
const size = (bytes) => `${(bytes / 1024).toFixed(0)} KB`;

async function run(browser, server, name, files) {
  const view = await openPage(browser, server, '/', { beforeGoto: servePage(files) });
  const { page } = view;
  await page.waitForFunction(() => STATE !== null && Object.keys(COLOR).length > 0);
  await drawSections(page);
  await page.evaluate(() => {
    clearTimeout(pollT);
    pollT = null;
    document.getElementById('orbitTableBtn').click();
    document.getElementById('tblBtn').click();
    // The second poll: ten minutes later, one more point, grown counters.
    const later = structuredClone(STATE);
    later.updated_at += 600;
    for (const x of later.hosts) {
      if (!Array.isArray(x.history) || !x.history.length) continue;
      const last = x.history.at(-1);
      x.history = [...x.history.slice(1), { ...last, timestamp: last.timestamp + 600, total: last.total + 3 }];
    }
    const traffic = structuredClone(TRAFFIC);
    for (const d of traffic.devices ?? []) d.rx_bytes += 1000;
    window.benchPolls = [[STATE, TRAFFIC], [later, traffic]];
  });
  const cdp = await view.context.newCDPSession(page);
  const redraw = (from, to) => page.evaluate(async ([from, to]) => {
    for (let i = from; i < to; i++) {
      [STATE, TRAFFIC] = window.benchPolls[i % 2];
      await new Promise((resolve) => requestAnimationFrame(() => {
        render();
        requestAnimationFrame(resolve);
      }));
    }
  }, [from, to]);
  const at = [];
  let done = 0;
  for (const mark of MARKS) {
    await redraw(done, mark);
    done = mark;
    at.push(await measure(cdp));
  }
  await cdp.detach();
  await view.close();
  for (let i = 1; i < at.length; i++) {
    const [a, b] = [at[i - 1], at[i]];
    const { engine, page: held, most } = growth(a, b);
    console.log(`${name.padEnd(8)} redraws ${MARKS[i - 1]} → ${MARKS[i]}: JS heap ${size(a.used)} → ${size(b.used)} (${kb(b.used - a.used)}),` +
      ` Blink heap ${size(a.blink)} → ${size(b.blink)} (${kb(b.blink - a.blink)}), MediaQuerySet ${a.mediaQuerySets} → ${b.mediaQuerySets};` +
      ` in the snapshot: compiled code and performance entries ${kb(engine)}, the rest ${kb(held)} (most: ${most})`);
  }
  const [first, last] = [at[0], at[1]];
  const grew = last.used - first.used;
  const rest = growth(first, last).page;
  console.log(`${name.padEnd(8)} goal over redraws ${MARKS[0]} → ${MARKS[1]} (JS heap within ${size(GOAL_BYTES)}, no new MediaQuerySet):` +
    ` heap ${grew <= GOAL_BYTES ? 'met' : 'not met'} (without compiled code and performance entries: ${rest <= GOAL_BYTES ? 'met' : 'not met'}),` +
    ` MediaQuerySet ${last.mediaQuerySets <= first.mediaQuerySets ? 'met' : 'not met'}`);
}

const server = await startServer({ demo: true });
const browser = await launchBrowser();
try {
  await run(browser, server, 'built', null);
  if (revision) await run(browser, server, revision, pageOf(revision));
} finally {
  await browser.close();
  await stopAll();
}
