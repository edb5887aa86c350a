// Times one full `render` of the dashboard in headless Chromium with 4 and
// with 128 Pi-holes of fixture data (median of 50 runs, after warm-up), and
// the same with the layout it forces. Usage: node bench/render.mjs <build dir>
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
    await p.context.close();
  }
} finally {
  await browser.close();
  await stopAll();
}
