// Times one full `render` of the dashboard in headless Chromium with 4 and
// with 128 Pi-holes of fixture data (median of 50 runs, after warm-up), and
// the same with the layout it forces; the whole main-thread work of one poll's
// frame (render, style, layout, paint) with the page scrolled to the top and
// to the host cards, once for the same state drawn again and again and once
// for two states that alternate as two polls ten minutes apart differ (a new
// history point, grown counters, a later update time, one host gone down);
// and the page's drawing work per second while it sits idle between polls
// (animations).
// Usage: node bench/render.mjs <build dir> [<git revision>]
// With a revision, the page of that revision (its index.html, orbit.js,
// orbit-view.js and orbit.css, served in place of the built ones) is measured
// beside the built page in the same run, one frame of each in turn, and the
// ratios of the frame times are printed.
import path from 'node:path';

import { pageOf, servePage } from './page_files.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build/bench');
const revision = process.argv[3];
process.env.OMBREL_BUILD_DIR = buildDir;
const { startServer, stopAll } = await import('../tests/e2e/harness.mjs');
const { launchBrowser, openPage } = await import('../tests/browser/browser.mjs');
const { adminOf, downHost, drawn, makeHost, makeState, noTraffic } = await import('../tests/browser/fixtures.mjs');

const RUNS = 50;
const FRAMES = 9;
const PLACES = { top: null, 'host cards': 'hosts' };
// Which state each frame of a run draws: always the first, or the two in turn.
const MODES = { repeated: () => 0, alternating: (i) => i % 2 };

// A host as the next poll, ten minutes later, finds it: one more history
// point and the oldest gone, its counters grown.
function later(x) {
  if (!x.ok) return x;
  const last = x.history.at(-1);
  const q = x.summary.queries;
  return {
    ...x, polled_at: x.polled_at + 600, latency_ms: x.latency_ms + 3,
    history: [...x.history.slice(1), { ...last, timestamp: last.timestamp + 600, total: last.total + 3, blocked: last.blocked + 1 }],
    summary: { ...x.summary, queries: { total: q.total + 103, blocked: q.blocked + 21, cached: q.cached + 30, forwarded: q.forwarded + 52 } },
    top_blocked: x.top_blocked.map((e, i) => (i ? e : { ...e, count: e.count + 4 })),
  };
}

// The fleet's documents, and the two states of the alternating polls: the
// first as served, the second the same fleet ten minutes later with its
// second Pi-hole down.
function fleet(n) {
  const ids = Array.from({ length: n }, (_, i) => `pi${i}`);
  const hosts = ids.map((id, i) => makeHost(id, { label: `Pi-hole ${i + 1}`, ok: i % 17 !== 5 }));
  const state = makeState(hosts);
  const next = makeState(hosts.map((x, i) => (i === 1 ? downHost(x.id, { label: x.label, polled_at: x.polled_at + 600 }) : later(x))),
    { updated_at: state.updated_at + 600 });
  return { state, states: [state, next], admin: adminOf(Object.fromEntries(ids.map((id) => [id, {}]))) };
}

// The main thread's style, layout and paint time, from a trace of what
// `during` does in the page.
async function drawingWork(p, during) {
  const cdp = await p.context.newCDPSession(p.page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' });
  await during();
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  const kinds = new Set(['UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize']);
  return events.filter((e) => e.ph === 'X' && kinds.has(e.name)).reduce((a, e) => a + e.dur / 1000, 0);
}

// A render of the page's state `k` (of those given by useStates) in an
// animation frame, then the frame's style, layout and paint: the page's
// whole work for one poll.
async function frameWork(p, k) {
  let script = 0;
  const drawing = await drawingWork(p, async () => {
    script = await p.page.evaluate((k) => new Promise((resolve) => requestAnimationFrame(() => {
      STATE = window.benchStates[k];
      const t0 = performance.now();
      render();
      const spent = performance.now() - t0;
      requestAnimationFrame(() => setTimeout(() => resolve(spent), 50));
    })), k);
  });
  return script + drawing;
}

// Scrolls the page to the top of the section `id`, or to the top of the page.
function scrollTo(p, id) {
  return p.page.evaluate(async (section) => {
    const top = section ? document.getElementById(section).getBoundingClientRect().top + scrollY : 0;
    window.scrollTo({ top, behavior: 'instant' });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  }, id);
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (v) => `${v.toFixed(2)} ms`.padStart(10);

const server = await startServer();
const browser = await launchBrowser();
try {
  const pages = { built: null };
  if (revision) pages[revision] = pageOf(revision);
  const names = Object.keys(pages);
  const frames = [];
  for (const n of [4, 128]) {
    const { state, states, admin } = fleet(n);
    const opened = {};
    for (const name of names) {
      const files = pages[name];
      opened[name] = await openPage(browser, server, '/', {
        routes: { state, admin, traffic: noTraffic },
        beforeGoto: servePage(files),
      });
      await drawn(opened[name].page);
      await opened[name].page.evaluate((states) => {
        clearTimeout(pollT);
        window.benchStates = states;
      }, states);
    }
    for (const name of names) {
      const got = await opened[name].page.evaluate((runs) => {
        const plain = [];
        const laid = [];
        for (let i = 0; i < 5; i++) render();
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          render();
          const t1 = performance.now();
          document.body.getBoundingClientRect();
          void document.body.offsetHeight;
          const t2 = performance.now();
          plain.push(t1 - t0);
          laid.push(t2 - t0);
        }
        const mid = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
        return { render: mid(plain), layout: mid(laid) };
      }, RUNS);
      console.log(`${name.padEnd(8)} render with ${String(n).padStart(3)} Pi-holes: median ${got.render.toFixed(2)} ms` +
        ` (with layout ${got.layout.toFixed(2)} ms) over ${RUNS} runs`);
    }
    // One frame of each page in turn, so that both see the same load.
    for (const [place, id] of Object.entries(PLACES)) {
      for (const name of names) await scrollTo(opened[name], id);
      for (const [mode, stateOf] of Object.entries(MODES)) {
        const times = Object.fromEntries(names.map((name) => [name, []]));
        for (let i = 0; i < FRAMES; i++) {
          for (const name of names) times[name].push(await frameWork(opened[name], stateOf(i)));
        }
        const row = { n, place, mode, ...Object.fromEntries(names.map((name) => [name, median(times[name])])) };
        frames.push(row);
        for (const name of names) {
          console.log(`${name.padEnd(8)} frame with ${String(n).padStart(3)} Pi-holes, scrolled to ${place}, ${mode} state: ` +
            `median ${row[name].toFixed(2)} ms (render, style, layout and paint of one poll) over ${FRAMES} runs`);
        }
      }
    }
    for (const name of names) {
      await scrollTo(opened[name], null);
      await opened[name].page.waitForTimeout(1000);
      const idle = await drawingWork(opened[name], () => opened[name].page.waitForTimeout(3000));
      console.log(`${name.padEnd(8)} idle with  ${String(n).padStart(3)} Pi-holes: ${(idle / 3).toFixed(1)} ms of style, layout and paint per second`);
      await opened[name].context.close();
    }
  }
  if (revision) {
    console.log(`\nwhole frame of one poll, medians of ${FRAMES}: ${revision} and the built page`);
    console.log(`${'Pi-holes'.padEnd(9)}${'scrolled to'.padEnd(13)}${'state'.padEnd(13)}${revision.padStart(10)}${'built'.padStart(10)}` +
      `   built / ${revision}`);
    for (const row of frames) {
      console.log(`${String(row.n).padEnd(9)}${row.place.padEnd(13)}${row.mode.padEnd(13)}${ms(row[revision])}${ms(row.built)}` +
        `   ${(row.built / row[revision]).toFixed(2)}`);
    }
  }
} finally {
  await browser.close();
  await stopAll();
}
