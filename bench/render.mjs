// Times one full `render` of the dashboard in headless Chromium with 4 and
// with 128 Pi-holes of fixture data (median of 50 runs, after warm-up), and
// the same with the layout it forces; the whole main-thread work of one poll's
// frame (render, style, layout, paint); and the page's drawing work per second
// while it sits idle between polls (animations).
// Usage: node bench/render.mjs <build dir>
import path from 'node:path';

const buildDir = path.resolve(process.argv[2] ?? 'build/bench');
process.env.OMBREL_BUILD_DIR = buildDir;
const { startServer, stopAll } = await import('../tests/e2e/harness.mjs');
const { launchBrowser, openPage } = await import('../tests/browser/browser.mjs');
const { adminOf, drawn, makeHost, makeState, noTraffic } = await import('../tests/browser/fixtures.mjs');

const RUNS = 50;

function fleet(n) {
  const ids = Array.from({ length: n }, (_, i) => `pi${i}`);
  const hosts = ids.map((id, i) => makeHost(id, { label: `Pi-hole ${i + 1}`, ok: i % 17 !== 5 }));
  return { state: makeState(hosts), admin: adminOf(Object.fromEntries(ids.map((id) => [id, {}]))) };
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

// A render in an animation frame, then the frame's style, layout and paint:
// the page's whole work for one poll, median of `runs`.
async function frameWork(p, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    let script = 0;
    const drawing = await drawingWork(p, async () => {
      script = await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
        const t0 = performance.now();
        render();
        const spent = performance.now() - t0;
        requestAnimationFrame(() => setTimeout(() => resolve(spent), 50));
      })));
    });
    times.push(script + drawing);
  }
  return times.sort((a, b) => a - b)[Math.floor(runs / 2)];
}

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const n of [4, 128]) {
    const { state, admin } = fleet(n);
    const p = await openPage(browser, server, '/', { routes: { state, admin, traffic: noTraffic } });
    await drawn(p.page);
    const got = await p.page.evaluate((runs) => {
      clearTimeout(pollT);
      const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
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
      return { render: median(plain), layout: median(laid) };
    }, RUNS);
    console.log(`render with ${String(n).padStart(3)} Pi-holes: median ${got.render.toFixed(2)} ms` +
      ` (with layout ${got.layout.toFixed(2)} ms) over ${RUNS} runs`);
    console.log(`frame with ${String(n).padStart(3)} Pi-holes: median ${(await frameWork(p, 9)).toFixed(2)} ms` +
      ' (render, style, layout and paint of one poll) over 9 runs');
    await p.page.waitForTimeout(1000);
    const idle = await drawingWork(p, () => p.page.waitForTimeout(3000));
    console.log(`idle with  ${String(n).padStart(3)} Pi-holes: ${(idle / 3).toFixed(1)} ms of style, layout and paint per second`);
    await p.context.close();
  }
} finally {
  await browser.close();
  await stopAll();
}
