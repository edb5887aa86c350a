// Data helpers of the DNS orbit and the device traffic view, and the readers
// that every view takes a document's values through. `OrbitData` touches no
// page element, so the same file loads as an ordinary page script (it becomes
// the global `OrbitData`) and as a CommonJS module under node.
//
//   OrbitData.buckets(hosts)  the 48 half-hour windows of the last 24 hours
//                             (rows below), or [] when no host with `ok` has
//                             a valid history point.
//   OrbitData.formatBytes(n)  a byte count as text: "—", "0 B", "1.5 KB" …
//
// A document holds whatever a Pi-hole sent, so the views read it with:
//   isObject(v)    v is an object (not a list, not null)
//   objectOf(v)    v when it is an object, else an empty object
//   objectsIn(v)   the elements of the list v that are objects ([] for a non-list)
//   finite(v)      v when it is a finite number, else null
//   validTime(ts)  ts is Unix seconds that the browser can show as a date
//   validCount(n)  n is a whole number from 0 to the largest safe integer
//
// A window row: { timestamp (start, a multiple of 1800), total, blocked,
// available, partial, hosts: [{ id, label, total, blocked, samples }] } with
// one hosts entry per `ok` host in host order.
"use strict";

(function (root) {
  const WINDOW_S = 1800;
  const WINDOWS = 48;
  const POINTS_PER_WINDOW = 3;
  const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];
  // The browser's dates reach 8.64e15 ms either side of the epoch.
  const LAST_DATE_S = 8.64e12;

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const objectOf = (v) => (isObject(v) ? v : {});
  const objectsIn = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
  const finite = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const validTime = (ts) => finite(ts) !== null && Math.abs(ts) <= LAST_DATE_S;

  const validCount = (n) => Number.isSafeInteger(n) && n >= 0;

  function validPoint(p) {
    return validTime(p.timestamp) && validCount(p.total) && validCount(p.blocked) && p.blocked <= p.total;
  }

  function hostPoints(host) {
    return objectsIn(host.history).filter((p) => validPoint(p) && p.timestamp > 0);
  }

  function emptyRows(first, okHosts) {
    const rows = [];
    for (let i = 0; i < WINDOWS; i++) {
      rows.push({
        timestamp: first + i * WINDOW_S, total: 0, blocked: 0, available: false, partial: false,
        hosts: okHosts.map((h) => ({ id: h.id, label: h.label, total: 0, blocked: 0, samples: 0 })),
      });
    }
    return rows;
  }

  function addHost(rows, first, points, hostIndex) {
    const counted = new Set();
    for (const p of points) {
      const index = Math.floor((p.timestamp - first) / WINDOW_S);
      if (index < 0 || index >= WINDOWS || counted.has(p.timestamp)) continue;
      counted.add(p.timestamp);
      const entry = rows[index].hosts[hostIndex];
      entry.total += p.total;
      entry.blocked += p.blocked;
      entry.samples += 1;
    }
  }

  function buckets(hosts) {
    const list = objectsIn(hosts);
    const okHosts = list.filter((h) => h.ok === true);
    const points = okHosts.map(hostPoints);
    let latest = -Infinity;
    for (const own of points) for (const p of own) latest = Math.max(latest, p.timestamp);
    if (latest === -Infinity) return [];

    const first = Math.floor(latest / WINDOW_S) * WINDOW_S - (WINDOWS - 1) * WINDOW_S;
    const rows = emptyRows(first, okHosts);
    points.forEach((own, i) => addHost(rows, first, own, i));

    const someDown = okHosts.length < list.length;
    for (const row of rows) {
      for (const entry of row.hosts) {
        row.total += entry.total;
        row.blocked += entry.blocked;
      }
      row.available = row.hosts.some((e) => e.samples > 0);
      row.partial = someDown || row.hosts.some((e) => e.samples < POINTS_PER_WINDOW);
    }
    return rows;
  }

  const numberFormats = new Map();
  function numberFormat(digits) {
    if (!numberFormats.has(digits)) {
      numberFormats.set(digits, new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }));
    }
    return numberFormats.get(digits);
  }

  function formatBytes(n) {
    if (finite(n) === null || n < 0) return "—";
    if (n === 0) return "0 B";
    // Counts below one byte stay in bytes rather than falling off the unit list.
    const i = Math.max(0, Math.min(BYTE_UNITS.length - 1, Math.floor(Math.log10(n) / 3)));
    return numberFormat(i === 0 ? 0 : 2).format(n / 1000 ** i) + " " + BYTE_UNITS[i];
  }

  const OrbitData = Object.freeze({ buckets, formatBytes, isObject, objectOf, objectsIn, finite, validTime, validCount });
  root.OrbitData = OrbitData;
  if (typeof module !== "undefined" && module.exports) module.exports = OrbitData;
})(typeof globalThis !== "undefined" ? globalThis : this);
