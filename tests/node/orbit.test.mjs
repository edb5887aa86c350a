// The orbit's data helpers under node: the 48 half-hour windows built from
// Pi-hole histories, and the byte texts of the device traffic view. The page
// file itself is loaded, as the page loads it, through CommonJS.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const OrbitData = require('../../static/orbit.js');

const { buckets, formatBytes } = OrbitData;
const W = 1800;
// A half-hour boundary of Unix time, well inside the safe range.
const B = 1797336000;

// Three points per window for `windows` windows ending with the window at `last`.
function history(last, windows = 48, { total = 30, blocked = 3 } = {}) {
  const points = [];
  for (let t = last - (windows - 1) * W; t <= last; t += W) {
    for (const d of [0, 600, 1200]) points.push({ timestamp: t + d, total, blocked, cached: 0 });
  }
  return points;
}

const host = (id, points, ok = true) => ({ id, label: `Host ${id}`, ok, history: points });

describe('buckets', () => {
  test('the global and the module are one object', () => {
    assert.equal(globalThis.OrbitData, OrbitData);
    assert.deepEqual(Object.keys(OrbitData).sort(),
      ['buckets', 'finite', 'formatBytes', 'isObject', 'objectOf', 'objectsIn', 'validCount', 'validTime']);
  });

  test('latest point 20 minutes after a boundary', () => {
    const points = history(B).filter((p) => p.timestamp <= B + 1200);
    const rows = buckets([host('a', points)]);
    assert.equal(rows.length, 48);
    assert.equal(rows[47].timestamp, B);
    assert.equal(rows[0].timestamp, B - 47 * W);
    assert.equal(rows[47].timestamp - rows[0].timestamp, 23.5 * 3600);
    for (const row of rows) {
      assert.equal(row.timestamp % W, 0);
      assert.deepEqual([row.available, row.partial], [true, false]);
      assert.deepEqual(row.hosts, [{ id: 'a', label: 'Host a', total: 90, blocked: 9, samples: 3 }]);
    }
    // Without the point at 10 minutes the last window is partial.
    const gap = buckets([host('a', points.filter((p) => p.timestamp !== B + 600))]);
    assert.deepEqual([gap[47].available, gap[47].partial, gap[47].total], [true, true, 60]);
    assert.equal(gap[46].partial, false);
  });

  test('only the last point 20 minutes after the boundary', () => {
    const rows = buckets([host('a', [{ timestamp: B + 1200, total: 5, blocked: 1 }])]);
    assert.equal(rows[47].timestamp, B);
    assert.deepEqual([rows[47].available, rows[47].partial, rows[47].total, rows[47].blocked],
      [true, true, 5, 1]);
    assert.deepEqual([rows[0].available, rows[0].partial, rows[0].total], [false, true, 0]);
  });

  const invalid = [
    ['blocked above total', { total: 5, blocked: 6 }],
    ['negative total', { total: -1, blocked: 0 }],
    ['negative blocked', { total: 5, blocked: -1 }],
    ['fractional total', { total: 2.5, blocked: 0 }],
    ['fractional blocked', { total: 5, blocked: 0.5 }],
    ['total past the safe range', { total: 2 ** 53, blocked: 0 }],
    ['total as text', { total: '5', blocked: 0 }],
    ['missing blocked', { blocked: undefined }],
    ['timestamp as text', { timestamp: String(B - 600) }],
    ['timestamp not finite', { timestamp: Infinity }],
    ['timestamp past the last date', { timestamp: 1e308 }],
    ['timestamp before the first date', { timestamp: -1e308 }],
  ];
  for (const [name, change] of invalid) {
    test(`ignores a point with ${name}`, () => {
      const good = { timestamp: B, total: 10, blocked: 2 };
      const bad = { timestamp: B - 600, total: 10, blocked: 2, ...change };
      const rows = buckets([host('a', [bad, good])]);
      assert.equal(rows[47].timestamp, B);
      assert.equal(rows.reduce((s, r) => s + r.total, 0), 10);
      assert.equal(rows.reduce((s, r) => s + r.hosts[0].samples, 0), 1);
    });
  }

  test('a repeated timestamp counts once, the first occurrence', () => {
    const rows = buckets([host('a', [
      { timestamp: B, total: 10, blocked: 1 },
      { timestamp: B, total: 99, blocked: 9 },
      { timestamp: B + 600, total: 4, blocked: 0 },
    ])]);
    assert.deepEqual(rows[47].hosts[0], { id: 'a', label: 'Host a', total: 14, blocked: 1, samples: 2 });
  });

  test('a repeated timestamp after an invalid first point counts the valid one', () => {
    const rows = buckets([host('a', [
      { timestamp: B, total: 1, blocked: 2 },
      { timestamp: B, total: 7, blocked: 2 },
    ])]);
    assert.equal(rows[47].total, 7);
  });

  test('each host counts its own points; row sums cover every ok host', () => {
    const rows = buckets([host('a', history(B)), host('b', history(B, 24, { total: 10, blocked: 10 }))]);
    assert.deepEqual(rows[0].hosts.map((e) => e.samples), [3, 0]);
    assert.deepEqual([rows[0].total, rows[0].available, rows[0].partial], [90, true, true]);
    assert.deepEqual([rows[47].total, rows[47].blocked, rows[47].partial], [120, 39, false]);
  });

  test('a down host makes every window partial and adds no entry', () => {
    const rows = buckets([host('a', history(B)), host('down', history(B), false)]);
    assert.equal(rows.length, 48);
    assert.ok(rows.every((r) => r.partial && r.available && r.hosts.length === 1 && r.total === 90));
  });

  test('points outside the 48 windows are left out', () => {
    const rows = buckets([host('a', [
      { timestamp: B - 48 * W, total: 50, blocked: 0 },
      { timestamp: B - 47 * W, total: 1, blocked: 0 },
      { timestamp: B, total: 2, blocked: 0 },
    ])]);
    assert.deepEqual([rows[0].total, rows[47].total], [1, 2]);
    assert.equal(rows.reduce((s, r) => s + r.total, 0), 3);
  });

  test('all totals zero still gives 48 available windows', () => {
    const rows = buckets([host('a', history(B, 48, { total: 0, blocked: 0 }))]);
    assert.equal(rows.length, 48);
    assert.ok(rows.every((r) => r.available && !r.partial && r.total === 0 && r.blocked === 0));
  });

  const empty = [
    ['no hosts', []],
    ['not a list', null],
    ['only a down host', [host('down', history(B), false)]],
    ['an ok host without history', [{ id: 'a', label: 'a', ok: true }]],
    ['only invalid points', [host('a', [{ timestamp: B, total: 1, blocked: 2 }])]],
    ['only timestamps at or below 0', [host('a', [{ timestamp: 0, total: 1, blocked: 0 },
      { timestamp: -1800, total: 1, blocked: 0 }])]],
  ];
  for (const [name, hosts] of empty) {
    test(`no windows for ${name}`, () => assert.deepEqual(buckets(hosts), []));
  }
});

describe('document readers', () => {
  const { isObject, objectOf, objectsIn, finite, validTime, validCount } = OrbitData;
  const rows = [
    ['isObject', isObject, [[{}, true], [{ a: 1 }, true], [null, false], [[], false], ['x', false], [7, false], [undefined, false]]],
    ['objectOf', objectOf, [[{ a: 1 }, { a: 1 }], [null, {}], [[1], {}], ['x', {}], [undefined, {}]]],
    ['objectsIn', objectsIn, [[[{ a: 1 }, null, 7, 'x', [1], true, {}], [{ a: 1 }, {}]], [{ 0: {} }, []], [null, []], ['x', []]]],
    ['finite', finite, [[0, 0], [-2.5, -2.5], [1e308, 1e308], [NaN, null], [Infinity, null], ['5', null], [{}, null], [null, null]]],
    ['validTime', validTime, [[B, true], [0, true], [-1, true], [8.64e12, true], [8.64e12 + 1, false], [1e308, false],
      ['NaN', false], [String(B), false], [NaN, false], [null, false]]],
    ['validCount', validCount, [[0, true], [5, true], [2 ** 53 - 1, true], [2 ** 53, false], [-1, false], [2.5, false], ['5', false]]],
  ];
  for (const [name, fn, cases] of rows) {
    test(name, () => assert.deepEqual(cases.map(([v]) => fn(v)), cases.map(([, want]) => want)));
  }
});

describe('formatBytes', () => {
  const cases = [
    [999, '999 B'],
    [1500, '1.5 KB'],
    [1234567, '1.23 MB'],
    [0, '0 B'],
    [-1, '—'],
    [NaN, '—'],
    [Infinity, '—'],
    [null, '—'],
    [undefined, '—'],
    ['1500', '—'],
    [1, '1 B'],
    [1000, '1 KB'],
    [39624000000, '39.62 GB'],
    [2e12, '2 TB'],
    [1e15, '1 PB'],
    [1.5e18, '1,500 PB'],
    [2 ** 53 - 1, '9.01 PB'],
    [0.4, '0 B'],
  ];
  for (const [n, text] of cases) {
    test(`${String(n)} reads ${text}`, () => assert.equal(formatBytes(n), text));
  }
});
