// Views of the DNS orbit, the device traffic section with its router finder,
// and the presentation view. An ordinary page script: it loads before the
// main script of index.html and calls that script's helpers (h, svgEl, fmt,
// short, pct, css, hhmm, dateTime, timeText, titled, scrollBox, patch, api,
// render, and the document readers of orbit.js) only when a view is drawn.
//
// Called by the main script:
//   renderOrbit(hosts)   rebuilds the orbit, the activity chart, the
//                        inspector and the data table from the displayed hosts
//   renderTraffic()      rebuilds the device traffic view from TRAFFIC
//   displayHosts(hosts)  the host list as drawn (relabelled while presenting)
//   applyPresentation()  body class, privacyBtn and privacyNote for the flag
//   initOrbit()          wiring at load: data table, router finder, privacyBtn
//
// Both charts keep one tab stop each (the selected window); the selection
// (ORBIT_SELECTED, a window start) survives redraws while its window is shown.
"use strict";

// ---- orbit: state and geometry ----

let ORBIT_ROWS = [];
let ORBIT_PEAKS = [];
let ORBIT_SELECTED = null;
let ORBIT_DRAWN = false;
// The focusable window marks of each chart, by window index, for the keys.
const ORBIT_MARKS = { orbit: [], activity: [] };
// Spoke colours of the last drawing: the selected window's spoke is ivory.
let ORBIT_SPOKES = { on: "", off: "" };
let ORBIT_BY_HOST_OPEN = false;

const ORBIT = { size: 760, c: 380, inner: 159, outer: 283, frame: 293, band: 133, core: 112, share: 115 };
const ORBIT_BANDS = ["--orbit-lilac", "--orbit-query", "--orbit-blocked", "--orbit-ivory"];
const ACTIVITY = { w: 288, h: 123, base: 102, tall: 90, slot: 6 };
const ORBIT_CLOCK = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

function orbitClock(ts) {
  return timeText(ORBIT_CLOCK, ts);
}

const ORBIT_COLOR_NAMES = ["query", "blocked", "peak", "lilac", "ivory", "muted", "paper", "core", "grid"];
// The orbit's colour tokens, which the main script reads with the page's own
// when a full render starts.
const ORBIT_TOKENS = ORBIT_COLOR_NAMES.map((name) => "--orbit-" + name);

function orbitColors() {
  const c = {};
  ORBIT_COLOR_NAMES.forEach((name, i) => { c[name] = css(ORBIT_TOKENS[i]); });
  return c;
}

// The key of the charts' copied frames: the colours they are drawn in.
function orbitColorKey(colors) {
  return ORBIT_COLOR_NAMES.map((name) => colors[name]).join(" ");
}

// The point at radius r of window `index`, to a hundredth of a unit (short
// attribute texts, quick to write and to parse).
function orbitPolar(r, index) {
  const a = (index / 48) * 2 * Math.PI;
  return [Math.round((ORBIT.c + r * Math.sin(a)) * 100) / 100, Math.round((ORBIT.c - r * Math.cos(a)) * 100) / 100];
}

function orbitArc(r, from, to) {
  const [x1, y1] = orbitPolar(r, from);
  const [x2, y2] = orbitPolar(r, to);
  const large = to - from > 24 ? 1 : 0;
  return `M${x1.toFixed(2)} ${y1.toFixed(2)}A${r} ${r} 0 ${large} 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

function orbitCoverage(row) {
  if (!row.available) return "No data";
  return row.partial ? "Partial" : "Complete";
}

function orbitComplete(row) {
  return row.available && !row.partial;
}

function orbitCandidates(rows) {
  const full = rows.filter(orbitComplete);
  return full.length > 0 ? full : rows.filter((r) => r.available);
}

function orbitPeaks(rows) {
  return orbitCandidates(rows)
    .filter((r) => r.total > 0)
    .sort((a, b) => b.total - a.total || a.timestamp - b.timestamp)
    .slice(0, 3);
}

function orbitMedian(rows) {
  const totals = orbitCandidates(rows).map((r) => r.total).sort((a, b) => a - b);
  if (totals.length === 0) return 0;
  const mid = totals.length >> 1;
  return totals.length % 2 ? totals[mid] : (totals[mid - 1] + totals[mid]) / 2;
}

function orbitPeakRank(ts) {
  return ORBIT_PEAKS.findIndex((p) => p.timestamp === ts) + 1;
}

function orbitIndex(ts) {
  return ORBIT_ROWS.findIndex((r) => r.timestamp === ts);
}

// ---- orbit: drawing ----

function renderOrbit(hosts) {
  const focus = orbitFocus();
  ORBIT_ROWS = OrbitData.buckets(hosts);
  ORBIT_PEAKS = orbitPeaks(ORBIT_ROWS);
  ORBIT_MARKS.orbit = [];
  ORBIT_MARKS.activity = [];
  if (ORBIT_ROWS.length === 0) return renderOrbitEmpty();
  if (orbitIndex(ORBIT_SELECTED) < 0) {
    const first = ORBIT_PEAKS[0] || ORBIT_ROWS.find((r) => r.available) || ORBIT_ROWS[0];
    ORBIT_SELECTED = first.timestamp;
  }
  const colors = orbitColors();
  ORBIT_SPOKES = { on: colors.ivory, off: colors.grid };
  const svg = orbitSvg(colors);
  if (!ORBIT_DRAWN) svg.classList.add("orbit-fade");
  ORBIT_DRAWN = true;
  ORBIT_MARKS.orbit = orbitMarksOf(patch($("orbitCanvas"), svg));
  renderOrbitActivity(colors);
  selectOrbit(ORBIT_SELECTED);
  orbitRefocus(focus);
  const last = ORBIT_ROWS[ORBIT_ROWS.length - 1].timestamp + 1800;
  patch($("orbitPeriod"), dateTime(ORBIT_ROWS[0].timestamp) + " – " + dateTime(last) + " · your browser's time zone");
  renderOrbitTable();
}

function renderOrbitEmpty() {
  ORBIT_SELECTED = null;
  patch($("orbitCanvas"), h("div", { class: "orbit-empty" }, [
    h("span", { class: "orbit-empty-glyph", "aria-hidden": "true" }, ["◌"]),
    h("h3", {}, ["An orbit is taking shape."]),
    h("p", {}, ["Waiting for DNS history. A missing reading does not mean zero requests."]),
  ]));
  patch($("orbitInspector"));
  patch($("orbitActivity"),
    h("h3", { class: "orbit-activity-title" }, ["Activity spikes"]),
    h("p", { class: "orbit-note" }, ["Waiting for enough DNS history to compare windows."]));
  patch($("orbitPeriod"), "No DNS history is available yet.");
  patch($("orbitTable"));
}

// The orbit's drawing is a frame that is the same at every poll for one set
// of colours (rings, band arcs with their text paths, the centre's disc and
// rings, each window's hit area and spoke, the time labels in place), built
// once and copied, into which each drawing puts what the rows give: texts,
// the blocked share, and each window's marks and label.
function orbitSvg(colors) {
  const svg = prepared("orbit " + orbitColorKey(colors), () => orbitFrame(colors));
  const [, grid, bands, centre, windows, times] = svg.children;
  const top = scaleTop(Math.max(...ORBIT_ROWS.map((r) => r.total)));
  orbitScale(grid.lastChild, top);
  orbitBandTimes(bands);
  orbitCentre(centre);
  ORBIT_ROWS.forEach((row, i) => orbitWindow(windows.children[i], row, i, top, colors));
  orbitTimeLabels(times);
  return svg;
}

function orbitFrame(colors) {
  const windows = svgEl("g", { class: "orbit-windows" });
  for (let i = 0; i < 48; i++) windows.append(orbitWindowFrame(i, colors));
  return svgEl("svg", {
    viewBox: `0 0 ${ORBIT.size} ${ORBIT.size}`, class: "orbit-svg", role: "group",
    "aria-label": "DNS orbit: 48 half-hour windows. Use arrow keys to move between windows.",
  }, [
    svgEl("title", {}, ["DNS activity. Mint dots show all requests; gold dots show blocked requests. " +
      "Coral rings mark the busiest measured windows. Hollow dots mean partial or missing data."]),
    orbitGrid(colors), orbitBands(colors), orbitCentreFrame(colors), windows, orbitTimesFrame(colors),
  ]);
}

// The rings, with the scale labels of the four quarter rings still empty.
function orbitGrid(colors) {
  const grid = svgEl("g", { class: "orbit-grid", "aria-hidden": "true" }, [
    svgEl("circle", { cx: ORBIT.c, cy: ORBIT.c, r: ORBIT.frame, fill: "none", stroke: colors.grid, "stroke-width": 1 }),
  ]);
  const labels = svgEl("g", { class: "orbit-scale" });
  for (let q = 1; q <= 4; q++) {
    const r = ORBIT.inner + ((ORBIT.outer - ORBIT.inner) * q) / 4;
    grid.append(svgEl("circle", {
      cx: ORBIT.c, cy: ORBIT.c, r, fill: "none", stroke: colors.grid,
      "stroke-width": q === 4 ? 1.2 : 0.8, "stroke-dasharray": q === 4 ? "5 3" : "1.5 4",
    }));
    labels.append(svgEl("text", {
      x: ORBIT.c + 5, y: ORBIT.c - r - 3, fill: colors.muted, stroke: colors.paper, "stroke-width": 3,
      "paint-order": "stroke", class: "orbit-scale-label",
    }));
  }
  grid.append(labels);
  return grid;
}

function orbitScale(labels, top) {
  [...labels.children].forEach((text, q) => addChildren(text, short((top * (q + 1)) / 4)));
}

// The four time bands, with their labels still empty.
function orbitBands(colors) {
  const group = svgEl("g", { class: "orbit-bands", "aria-hidden": "true" });
  const defs = svgEl("defs");
  group.append(defs);
  for (let b = 0; b < 4; b++) {
    const from = b * 12 + 0.25;
    const to = b * 12 + 11.75;
    // The lower two bands carry their text on an arc drawn the other way round,
    // so that it reads left to right.
    const lower = b === 1 || b === 2;
    defs.append(svgEl("path", { id: "orbitBandText" + b, d: lower ? orbitArcBack(ORBIT.band, from, to) : orbitArc(ORBIT.band, from, to) }));
    group.append(svgEl("g", { class: "orbit-band", "data-band": b }, [
      svgEl("path", { d: orbitArc(ORBIT.band, from, to), fill: "none", stroke: css(ORBIT_BANDS[b]), "stroke-width": 13, "stroke-linecap": "butt" }),
      svgEl("text", { class: "orbit-band-label", fill: colors.ivory, "data-on": colors.core, "data-off": colors.ivory, "dominant-baseline": "central" }, [
        svgEl("textPath", { href: "#orbitBandText" + b, startOffset: "50%", "text-anchor": "middle" }),
      ]),
    ]));
  }
  return group;
}

function orbitBandTimes(group) {
  for (let b = 0; b < 4; b++) {
    const start = ORBIT_ROWS[b * 12].timestamp;
    addChildren(group.children[b + 1].lastChild.firstChild, orbitClock(start) + "–" + orbitClock(start + 6 * 3600));
  }
}

function orbitArcBack(r, from, to) {
  const [x1, y1] = orbitPolar(r, to);
  const [x2, y2] = orbitPolar(r, from);
  return `M${x1.toFixed(2)} ${y1.toFixed(2)}A${r} ${r} 0 0 0 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

// The centre's disc, rings and fixed texts; the blocked share ring's length,
// the figure and the share are the drawing's (empty here).
function orbitCentreFrame(colors) {
  const text = (y, cls, fill, value) =>
    svgEl("text", { x: ORBIT.c, y, class: cls, fill, "text-anchor": "middle" }, [value]);
  return svgEl("g", { class: "orbit-centre", "aria-hidden": "true" }, [
    svgEl("circle", { cx: ORBIT.c, cy: ORBIT.c, r: ORBIT.core, fill: colors.core }),
    svgEl("circle", { cx: ORBIT.c, cy: ORBIT.c, r: ORBIT.share, fill: "none", stroke: colors.grid, "stroke-width": 2 }),
    svgEl("circle", {
      cx: ORBIT.c, cy: ORBIT.c, r: ORBIT.share, fill: "none", stroke: colors.blocked, "stroke-width": 3,
      "stroke-dasharray": "", transform: `rotate(-90 ${ORBIT.c} ${ORBIT.c})`, class: "orbit-blocked-ring",
    }),
    text(ORBIT.c - 38, "orbit-centre-kicker", colors.muted, "DNS REQUESTS SHOWN"),
    text(ORBIT.c + 12, "orbit-centre-figure", colors.ivory),
    text(ORBIT.c + 40, "orbit-centre-share", colors.blocked),
    text(ORBIT.c + 66, "orbit-centre-foot", colors.muted, "48 WINDOWS · 30 MIN EACH"),
  ]);
}

function orbitCentre(centre) {
  let total = 0;
  let blocked = 0;
  for (const row of ORBIT_ROWS) {
    total += row.total;
    blocked += row.blocked;
  }
  const length = 2 * Math.PI * ORBIT.share;
  const share = total > 0 ? blocked / total : 0;
  const [, , ring, , figure, shareText] = centre.children;
  ring.setAttribute("stroke-dasharray", `${(share * length).toFixed(2)} ${length.toFixed(2)}`);
  addChildren(figure, short(total));
  addChildren(shareText, pct(blocked, total) + " blocked");
}

function orbitWindowLabel(row) {
  let text = dateTime(row.timestamp) + ". ";
  if (row.available) {
    text += fmt(row.total) + " DNS requests, " + fmt(row.blocked) + " blocked";
    if (row.partial) text += ", partial coverage";
  } else {
    text += "No data";
  }
  const rank = orbitPeakRank(row.timestamp);
  return rank ? text + ", peak " + rank : text;
}

// A focusable window mark of either chart, with its fixed parts; its label
// and window start are the drawing's. Clicks, focus and keys reach it
// through the chart's box (orbitMarkEvents).
function orbitMarkFrame(chart, kids) {
  return svgEl("g", {
    class: "orbit-mark", role: "button", tabindex: -1, "aria-pressed": "false",
    "aria-label": "", "data-kind": chart, "data-ts": "",
  }, kids);
}

// Fills in a copied window mark: its label, its window and its data marks.
function orbitMark(mark, index, label, kids) {
  setAttrs(mark, { "aria-label": label, "data-ts": ORBIT_ROWS[index].timestamp });
  mark.append(...kids);
}

// A window's hit area and spoke.
function orbitWindowFrame(i, colors) {
  const [s1x, s1y] = orbitPolar(152, i);
  const [s2x, s2y] = orbitPolar(290, i);
  const [h1x, h1y] = orbitPolar(146, i - 0.5);
  const [h2x, h2y] = orbitPolar(146, i + 0.5);
  const [h3x, h3y] = orbitPolar(306, i + 0.5);
  const [h4x, h4y] = orbitPolar(306, i - 0.5);
  return orbitMarkFrame("orbit", [
    svgEl("path", { d: `M${h1x} ${h1y}L${h2x} ${h2y}L${h3x} ${h3y}L${h4x} ${h4y}Z`, fill: "transparent", class: "orbit-hit" }),
    svgEl("line", { x1: s1x, y1: s1y, x2: s2x, y2: s2y, stroke: colors.grid, "stroke-width": i % 6 === 0 ? 1.3 : 0.6, class: i % 6 === 0 ? "orbit-spoke major" : "orbit-spoke" }),
  ]);
}

function orbitWindow(mark, row, i, top, colors) {
  const radius = (v) => ORBIT.inner + ((ORBIT.outer - ORBIT.inner) * v) / top;
  const kids = [];
  const point = row.available ? radius(row.total) : ORBIT.outer;
  const [px, py] = orbitPolar(point, i);
  if (row.available) {
    const [bx, by] = orbitPolar(radius(row.blocked), i);
    kids.push(
      svgEl("line", { x1: bx, y1: by, x2: px, y2: py, stroke: colors.query, "stroke-width": 1.6, "stroke-opacity": 0.55 }),
      svgEl("circle", { cx: bx, cy: by, r: 3, fill: colors.blocked }),
      svgEl("circle", row.partial
        ? { cx: px, cy: py, r: 4, fill: colors.paper, stroke: colors.query, "stroke-width": 1.6, class: "orbit-total partial" }
        : { cx: px, cy: py, r: 4.2, fill: colors.query, class: "orbit-total" }));
    if (orbitPeakRank(row.timestamp)) {
      const [ox, oy] = orbitPolar(ORBIT.frame + 8, i);
      kids.push(
        svgEl("circle", { cx: px, cy: py, r: 8, fill: "none", stroke: colors.peak, "stroke-width": 1.6, class: "orbit-peak-ring" }),
        svgEl("circle", { cx: ox, cy: oy, r: 3, fill: colors.peak, class: "orbit-peak-dot" }));
    }
  } else {
    kids.push(svgEl("circle", { cx: px, cy: py, r: 3.5, fill: "none", stroke: colors.muted, "stroke-width": 1.4, class: "orbit-missing" }));
  }
  kids.push(svgEl("circle", { cx: px, cy: py, r: 11, fill: "none", stroke: colors.ivory, "stroke-width": 1.6, class: "orbit-focus" }));
  orbitMark(mark, i, orbitWindowLabel(row), kids);
}

// Every second window's start time outside the ring, turned to stay
// readable, with its text still empty.
function orbitTimesFrame(colors) {
  const group = svgEl("g", { class: "orbit-times", "aria-hidden": "true" });
  for (let i = 0; i < 48; i += 2) {
    const [x, y] = orbitPolar(322, i);
    const turn = (i / 48) * 360;
    const readable = turn > 90 && turn < 270 ? turn - 180 : turn;
    group.append(svgEl("text", {
      x, y, fill: i % 12 === 0 ? colors.ivory : colors.muted, class: i % 12 === 0 ? "orbit-time major" : "orbit-time",
      "text-anchor": "middle", "dominant-baseline": "central", transform: `rotate(${readable} ${x} ${y})`,
    }));
  }
  return group;
}

function orbitTimeLabels(group) {
  [...group.children].forEach((text, k) => addChildren(text, orbitClock(ORBIT_ROWS[2 * k].timestamp)));
}

// ---- orbit: activity chart ----

function renderOrbitActivity(colors = orbitColors()) {
  const median = orbitMedian(ORBIT_ROWS);
  const anyComplete = ORBIT_ROWS.some(orbitComplete);
  const allComplete = ORBIT_ROWS.length === 48 && ORBIT_ROWS.every(orbitComplete);
  ORBIT_MARKS.activity = orbitMarksOf(patch($("orbitActivity"),
    h("div", { class: "orbit-activity-head" }, [
      h("h3", { class: "orbit-activity-title" }, ["Activity spikes"]),
      h("span", { class: "orbit-tag" }, ["DNS / 30 min"]),
    ]),
    activitySvg(colors, median),
    h("p", { class: "orbit-peaks-title" }, [anyComplete ? "Busiest periods with complete data" : "Busiest measured periods · some data missing"]),
    h("p", { class: "orbit-median" }, [median > 0 ? short(median) + " median requests · dashed line" : "No middle value to compare"]),
    orbitPeakList(median),
    h("p", { class: "orbit-note" }, [allComplete ? "All 48 periods have complete data."
      : "Hollow marks show missing data. The busiest periods use complete readings when available."]),
  ));
}

// The window marks of a chart as the page holds them, by window index: patch
// may have kept older marks in place of those just drawn.
function orbitMarksOf(box) {
  return [...box.querySelectorAll(".orbit-mark")];
}

// The activity chart's frame for one set of colours (baseline, each window's
// hit area, the two time labels in place) is copied as the orbit's is.
function activitySvg(colors, median) {
  const A = ACTIVITY;
  const top = Math.max(1, ...ORBIT_ROWS.map((r) => r.total));
  const y = (v) => A.base - (A.tall * v) / top;
  const svg = prepared("activity " + orbitColorKey(colors), () => activityFrame(colors));
  const marks = svg.children;
  ORBIT_ROWS.forEach((row, i) => activityBar(marks[i + 1], row, i, y, colors));
  const [first, last] = [...marks].slice(-2);
  if (median > 0) {
    svg.insertBefore(svgEl("line", {
      x1: 0, y1: y(median), x2: A.w, y2: y(median), stroke: colors.lilac, "stroke-width": 1,
      "stroke-dasharray": "4 3", class: "orbit-median-line", "aria-hidden": "true",
    }), first);
  }
  addChildren(first, orbitClock(ORBIT_ROWS[0].timestamp));
  addChildren(last, orbitClock(ORBIT_ROWS[ORBIT_ROWS.length - 1].timestamp + 1800));
  return svg;
}

function activityFrame(colors) {
  const A = ACTIVITY;
  const svg = svgEl("svg", {
    viewBox: `0 0 ${A.w} ${A.h}`, class: "orbit-activity-svg", role: "group",
    "aria-label": "DNS activity spikes: 48 half-hour windows, oldest to newest. Use arrow keys to select.",
  }, [svgEl("line", { x1: 0, y1: A.base + 0.5, x2: A.w, y2: A.base + 0.5, stroke: colors.grid, "stroke-width": 1, "aria-hidden": "true" })]);
  for (let i = 0; i < 48; i++) {
    svg.append(orbitMarkFrame("activity", [
      svgEl("rect", { x: i * A.slot + 0.5, y: 0.5, width: A.slot - 1, height: A.base + 5, rx: 1, fill: "transparent", stroke: colors.ivory, "stroke-width": 1, class: "orbit-hit orbit-selected-bar" }),
    ]));
  }
  svg.append(
    svgEl("text", { x: 0, y: A.h - 4, fill: colors.muted, class: "orbit-axis", "aria-hidden": "true" }),
    svgEl("text", { x: A.w, y: A.h - 4, fill: colors.muted, class: "orbit-axis", "text-anchor": "end", "aria-hidden": "true" }));
  return svg;
}

function activityBar(mark, row, i, y, colors) {
  const A = ACTIVITY;
  const x = i * A.slot + 1;
  const w = A.slot - 2;
  const kids = [];
  let label = dateTime(row.timestamp) + ": ";
  if (row.available) {
    label += fmt(row.total) + " DNS requests" + (row.partial ? ", partial coverage" : "");
    const height = Math.max(1.5, A.base - y(row.total));
    const tone = orbitPeakRank(row.timestamp) ? colors.peak : colors.query;
    kids.push(svgEl("rect", row.partial
      ? { x: x + 0.5, y: A.base - height + 0.5, width: w - 1, height: Math.max(0.5, height - 1), fill: "none", stroke: tone, "stroke-width": 1, class: "orbit-bar partial" }
      : { x, y: A.base - height, width: w, height, fill: tone, class: "orbit-bar" }));
    if (row.blocked > 0) {
      const part = Math.min(height, A.base - y(row.blocked));
      kids.push(svgEl("rect", { x, y: A.base - part, width: w, height: part, fill: colors.blocked, "fill-opacity": 0.9, class: "orbit-bar-blocked" }));
    }
  } else {
    label += "no data";
    kids.push(svgEl("circle", { cx: i * A.slot + A.slot / 2, cy: A.base - 3, r: 1.8, fill: "none", stroke: colors.muted, "stroke-width": 1, class: "orbit-missing" }));
  }
  orbitMark(mark, i, label, kids);
}

function orbitPeakList(median) {
  if (ORBIT_PEAKS.length === 0) {
    const some = ORBIT_ROWS.some((r) => r.available);
    return h("p", { class: "orbit-note" }, [some ? "No requests were counted in these periods." : "No measurements yet."]);
  }
  return h("ol", { class: "orbit-peaks" }, ORBIT_PEAKS.map((row, i) => {
    let note = row.partial ? "Partial coverage" : "Complete window";
    if (median > 0) note = (row.total / median).toFixed(1) + "× median" + (row.partial ? " · partial" : "");
    return h("li", {}, [h("button", {
      type: "button", class: "orbit-peak", "aria-pressed": "false", "data-kind": "peak", "data-ts": row.timestamp,
      "aria-label": "Inspect peak " + (i + 1) + ": " + dateTime(row.timestamp) + ", " + fmt(row.total) + " DNS requests",
      onclick: () => selectOrbit(row.timestamp),
    }, [
      h("span", { class: "orbit-peak-rank num" }, [String(i + 1).padStart(2, "0")]),
      h("span", { class: "orbit-peak-time num" }, [hhmm(row.timestamp)]),
      h("span", { class: "orbit-peak-note" }, [note]),
      h("span", { class: "orbit-peak-total num" }, [short(row.total)]),
    ])]);
  }));
}

// ---- orbit: selection, keys and focus ----

function selectOrbit(ts) {
  const index = orbitIndex(ts);
  if (index < 0) return;
  ORBIT_SELECTED = ts;
  for (const chart of ["orbit", "activity"]) {
    ORBIT_MARKS[chart].forEach((mark, i) => {
      mark.setAttribute("aria-pressed", i === index ? "true" : "false");
      mark.setAttribute("tabindex", i === index ? "0" : "-1");
    });
  }
  ORBIT_MARKS.orbit.forEach((mark, i) => {
    const spoke = mark.querySelector(".orbit-spoke");
    spoke.setAttribute("stroke", i === index ? ORBIT_SPOKES.on : ORBIT_SPOKES.off);
    spoke.classList.toggle("on", i === index);
  });
  for (const button of document.querySelectorAll("#orbitActivity .orbit-peak")) {
    button.setAttribute("aria-pressed", Number(button.dataset.ts) === ts ? "true" : "false");
  }
  const band = Math.floor(index / 12);
  for (const g of document.querySelectorAll("#orbitCanvas .orbit-band")) {
    const on = Number(g.dataset.band) === band;
    g.classList.toggle("on", on);
    const label = g.querySelector("text");
    label.setAttribute("fill", on ? label.dataset.on : label.dataset.off);
  }
  renderOrbitInspector(ORBIT_ROWS[index]);
}

function renderOrbitInspector(row) {
  const box = $("orbitInspector");
  const focused = box.contains(document.activeElement) ? document.activeElement.dataset.kind : null;
  const line = (name, value) => h("div", { class: "orbit-line" }, [h("dt", {}, [name]), h("dd", { class: "num" }, [value])]);
  const byHost = h("details", {
    class: "orbit-by-host", open: ORBIT_BY_HOST_OPEN, ontoggle: (e) => { ORBIT_BY_HOST_OPEN = e.currentTarget.open; },
  }, [
    h("summary", { "data-kind": "by-host" }, ["Requests by Pi-hole"]),
    h("ul", {}, row.hosts.map((e) => h("li", {}, [
      h("span", { class: "orbit-host", title: e.label }, [e.label]),
      h("span", { class: "num" }, [e.samples > 0 ? fmt(e.total) : "No data"]),
    ]))),
  ]);
  const step = (kind, text, label, by) =>
    h("button", { type: "button", class: "orbit-step", "data-kind": kind, "aria-label": label, onclick: () => moveOrbit(by) }, [text]);
  patch(box,
    h("p", { class: "orbit-kicker" }, ["Selected window"]),
    h("p", { class: "orbit-when num" }, [hhmm(row.timestamp) + " – " + hhmm(row.timestamp + 1800)]),
    h("p", { class: "orbit-count num" }, [row.available ? fmt(row.total) : "—"]),
    h("p", { class: "orbit-count-label" }, ["DNS requests"]),
    h("dl", { class: "orbit-lines" }, [
      line("Blocked", row.available ? fmt(row.blocked) : "—"),
      line("Blocked share", row.available ? pct(row.blocked, row.total) : "—"),
      line("Coverage", orbitCoverage(row)),
    ]),
    byHost,
    h("div", { class: "orbit-steps" }, [
      step("prev", "← Previous", "Previous window", -1),
      step("next", "Next →", "Next window", 1),
    ]),
  );
  if (focused) box.querySelector(`[data-kind="${focused}"]`)?.focus();
}

function moveOrbit(by) {
  const index = orbitIndex(ORBIT_SELECTED);
  if (index < 0) return;
  const n = ORBIT_ROWS.length;
  selectOrbit(ORBIT_ROWS[(((index + by) % n) + n) % n].timestamp);
}

function orbitChooseKey(e, index, chart) {
  const n = ORBIT_ROWS.length;
  const targets = { ArrowLeft: index - 1, ArrowUp: index - 1, ArrowRight: index + 1, ArrowDown: index + 1, Home: 0, End: n - 1 };
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    selectOrbit(ORBIT_ROWS[index].timestamp);
    return;
  }
  if (!(e.key in targets)) return;
  e.preventDefault();
  const next = (targets[e.key] + n) % n;
  selectOrbit(ORBIT_ROWS[next].timestamp);
  ORBIT_MARKS[chart][next]?.focus();
}

// Clicks, focus and keys of the window marks, which are copies without
// handlers of their own, are taken at each chart's box, wired once at load.
function orbitMarkEvents(box) {
  const markOf = (e) => e.target.closest?.(".orbit-mark");
  const select = (e) => {
    const mark = markOf(e);
    if (mark) selectOrbit(Number(mark.dataset.ts));
  };
  box.addEventListener("click", select);
  box.addEventListener("focusin", select);
  box.addEventListener("keydown", (e) => {
    const mark = markOf(e);
    if (mark) orbitChooseKey(e, orbitIndex(Number(mark.dataset.ts)), mark.dataset.kind);
  });
}

// Which orbit element holds the focus, so a redraw can hand it back.
function orbitFocus() {
  const el = document.activeElement;
  if (!el || !el.dataset || !el.dataset.kind) return null;
  const inside = ["orbitCanvas", "orbitActivity", "orbitInspector"].some((id) => $(id)?.contains(el));
  return inside ? { kind: el.dataset.kind, ts: el.dataset.ts } : null;
}

function orbitRefocus(focus) {
  if (!focus) return;
  const ts = focus.ts === undefined ? "" : `[data-ts="${focus.ts}"]`;
  const scope = $("orbit") || document;
  scope.querySelector(`[data-kind="${focus.kind}"]${ts}`)?.focus({ preventScroll: true });
}

// A table head; the columns at the `numeric` positions align right.
function viewTableHead(names, numeric) {
  return h("thead", {}, [h("tr", {}, names.map((t, i) => h("th", { scope: "col", class: numeric.includes(i) ? "num" : null }, [t])))]);
}

// The table is built while it is open; opening it builds it from the rows.
// Without rows it stays empty.
function renderOrbitTable() {
  if ($("orbitTable").hidden || !ORBIT_ROWS.length) return patch($("orbitTable"));
  const cell = (v) => h("td", { class: "num" }, [v]);
  patch($("orbitTable"), h("table", { class: "orbit-data" }, [
    h("caption", {}, ["DNS readings. The first and last periods can have missing data. Pi-holes that are offline are not included."]),
    viewTableHead(["Window start", "Requests", "Blocked", "Coverage"], [1, 2]),
    h("tbody", {}, ORBIT_ROWS.map((row) => h("tr", {}, [
      h("th", { scope: "row" }, [dateTime(row.timestamp)]),
      cell(row.available ? fmt(row.total) : "—"),
      cell(row.available ? fmt(row.blocked) : "—"),
      h("td", {}, [orbitCoverage(row)]),
    ]))),
  ]));
}

function toggleOrbitTable() {
  const table = $("orbitTable");
  const button = $("orbitTableBtn");
  table.hidden = !table.hidden;
  renderOrbitTable();
  button.textContent = table.hidden ? "Show data table" : "Hide data table";
  button.setAttribute("aria-expanded", table.hidden ? "false" : "true");
}

// ---- presentation view ----

let PRESENTATION = new URLSearchParams(location.search).get("privacy") === "1";

function displayHosts(hosts) {
  if (!PRESENTATION) return hosts;
  return (hosts || []).map((host, i) => ({
    ...host,
    label: "Pi-hole " + (i + 1),
    ip: "address hidden",
    ssh: null,
    top_clients: objectsIn(host.top_clients).map((c, j) => ({ ...c, name: "Device " + (j + 1), ip: "" })),
    top_domains: [],
    upstreams: [],
  }));
}

function applyPresentation() {
  document.body.classList.toggle("privacy", PRESENTATION);
  const button = $("privacyBtn");
  if (button) {
    button.setAttribute("aria-pressed", PRESENTATION ? "true" : "false");
    patch(button, PRESENTATION ? "Presentation view on" : "Presentation view");
  }
  const note = $("privacyNote");
  if (note) note.hidden = !PRESENTATION;
}

function togglePresentation() {
  PRESENTATION = !PRESENTATION;
  applyPresentation();
  render();
}

// ---- device traffic ----

let DEVICE_FILTER = "";
let DEVICE_SORT = "total";
const DEVICE_SORTS = [["total", "Most data first"], ["rx_bytes", "Most downloaded"], ["tx_bytes", "Most uploaded"], ["label", "Device name"]];
const TRAFFIC_WAITING = { status: "unavailable", message: "Waiting for a traffic source." };
const DEVICE_COLLATOR = new Intl.Collator();
// The result the view shows now: while a search or sort has the focus, a poll's
// newer result waits for the next render, and the table keeps to this one.
let TRAFFIC_SHOWN = TRAFFIC_WAITING;
// Whether the view was drawn for the presentation view: a switch of it redraws
// the view even while the user types, so that no real name stays on screen.
let TRAFFIC_SHOWN_PRESENTING = null;

function trafficStatus(status) {
  const tags = { demo: ["Sample data", false], ok: ["Measured data", false], stale: ["Old data", true], error: ["Data file rejected", true] };
  const [text, warn] = Object.hasOwn(tags, status) ? tags[status] : ["Not connected", false];
  return { text, warn };
}

function trafficGuideLink(text) {
  return h("a", { href: "/guide/routers", target: "_blank", rel: "noopener", class: "traffic-link" }, [text]);
}

function renderTraffic() {
  const body = $("trafficBody");
  const active = document.activeElement;
  const typing = active && body.contains(active) && (active.tagName === "INPUT" || active.tagName === "SELECT");
  if (typing && TRAFFIC_SHOWN_PRESENTING === PRESENTATION) return;
  const result = isObject(TRAFFIC) ? TRAFFIC : TRAFFIC_WAITING;
  TRAFFIC_SHOWN = result;
  TRAFFIC_SHOWN_PRESENTING = PRESENTATION;
  const tag = $("trafficTag");
  const status = trafficStatus(result.status);
  patch(tag, status.text);
  tag.classList.toggle("warn", status.warn);
  if (!["ok", "stale", "demo"].includes(result.status)) {
    patch(body, h("div", { class: "traffic-none" }, [
      h("h3", {}, ["DNS counts are not data usage."]),
      h("p", {}, ["Pi-hole counts DNS requests. To show data use, connect a router or another tool that measures data sent and received by each device."]),
      h("p", { class: "traffic-message" }, [result.message || "No traffic source is connected."]),
      h("p", {}, ["For Google Nest Wifi Pro: open Google Home → Home → Wi-Fi → Devices. Select a device to see its upload and download use."]),
      trafficGuideLink("See router options and setup →"),
    ]));
    return;
  }
  patch(body, ...trafficView(result));
}

function trafficView(result) {
  const { rx, tx } = trafficTotals(result);
  const figure = (name, n) => h("div", { class: "traffic-figure" }, [h("span", {}, [name]),
    titled(h("strong", { class: "num" }, [OrbitData.formatBytes(n)]))]);
  const source = PRESENTATION ? "Traffic source" : result.source;
  const search = h("input", {
    id: "deviceSearch", type: "search", placeholder: "Find a device…", "aria-label": "Filter devices",
    value: DEVICE_FILTER, autocomplete: "off", oninput: (e) => { DEVICE_FILTER = e.target.value; renderDeviceTable(); },
  });
  const sort = h("select", {
    id: "deviceSort", "aria-label": "Sort device traffic",
    onchange: (e) => { DEVICE_SORT = e.target.value; renderDeviceTable(); },
  }, DEVICE_SORTS.map(([value, text]) => h("option", { value, selected: value === DEVICE_SORT }, [text])));
  return [
    h("div", { class: "traffic-figures" }, [figure("Downloaded", rx), figure("Uploaded", tx), figure("Combined", rx + tx)]),
    h("p", { class: "traffic-source" }, [source, " · ", result.scope, " · ", dateTime(result.period_start) +
      " – " + dateTime(result.period_end) + " · observed " + dateTime(result.observed_at)]),
    result.status === "stale" ? h("p", { class: "traffic-banner", role: "status" }, ["This data is old. The totals cover the period shown above. They do not show current traffic."]) : null,
    result.status === "demo" ? h("p", { class: "traffic-demo" }, ["Made-up device totals. This is not a connection to your router."]) : null,
    h("div", { class: "traffic-tools" }, [search, sort]),
    scrollBox(h("div", { id: "deviceTable", class: "traffic-table" }, deviceTable(result)), "Device traffic table"),
    h("p", { class: "traffic-foot" }, ["Download = received by the device. Upload = sent by the device. 1 GB = 1,000,000,000 bytes. Totals include only the devices in this data file."]),
    trafficGuideLink("Router options and setup →"),
  ].filter(Boolean);
}

// A result's received and sent bytes, a value that is not a number counting as 0.
function trafficTotals(result) {
  const totals = objectOf(result.totals);
  return { rx: finite(totals.rx_bytes) || 0, tx: finite(totals.tx_bytes) || 0 };
}

// The devices as shown: presentation numbers follow the result's order.
function shownDevices(result) {
  return objectsIn(result.devices).map((d, i) => ({
    label: PRESENTATION ? "Device " + (i + 1) : String(d.label ?? ""),
    address: PRESENTATION ? "address hidden" : d.address || null,
    rx: finite(d.rx_bytes) || 0,
    tx: finite(d.tx_bytes) || 0,
  }));
}

// Redraws the table alone, for a key stroke in the filter or a new sort.
function renderDeviceTable() {
  const box = $("deviceTable");
  if (box) patch(box, deviceTable(TRAFFIC_SHOWN));
}

function deviceTable(result) {
  const all = shownDevices(result);
  const needle = DEVICE_FILTER.toLowerCase();
  const kept = all.filter((d) => (d.label + " " + (d.address || "")).toLowerCase().includes(needle));
  const by = {
    total: (a, b) => b.rx + b.tx - (a.rx + a.tx),
    rx_bytes: (a, b) => b.rx - a.rx,
    tx_bytes: (a, b) => b.tx - a.tx,
    label: (a, b) => DEVICE_COLLATOR.compare(a.label, b.label),
  };
  kept.sort(by[DEVICE_SORT] || by.total);
  const { rx, tx } = trafficTotals(result);
  const total = rx + tx;
  return h("table", {}, [
    h("caption", {}, [kept.length + " of " + all.length + " devices"]),
    viewTableHead(["Device", "Downloaded", "Uploaded", "Share of total"], [1, 2]),
    h("tbody", {}, kept.map((d) => deviceRow(d, total))),
  ]);
}

function deviceRow(d, total) {
  const part = (n) => (finite(100 * (n / total)) || 0).toFixed(2) + "%";
  return h("tr", {}, [
    h("td", {}, [h("strong", {}, [d.label]), h("span", { class: "traffic-address mono" }, [d.address || "No address supplied"])]),
    h("td", { class: "num" }, [OrbitData.formatBytes(d.rx)]),
    h("td", { class: "num" }, [OrbitData.formatBytes(d.tx)]),
    h("td", { class: "traffic-share" }, [
      h("span", { class: "traffic-bar", "aria-hidden": "true" }, [
        h("span", { class: "traffic-bar-rx", style: "width:" + part(d.rx) }),
        h("span", { class: "traffic-bar-tx", style: "width:" + part(d.tx) }),
      ]),
      h("span", { class: "num" }, [total > 0 ? pct(d.rx + d.tx, total) : "0%"]),
    ]),
  ]);
}

// ---- router finder ----

let ROUTER_AUTO_DONE = false;
const ROUTER_LOCKED = "Open Ombrel on the computer that runs it, or use its setup link, to find the router.";

let ROUTER_CHECKING = false;

// The result is patched in, so that the control used ("Check this address")
// keeps the focus; when the result no longer has it, "Find my router" takes
// it. The buttons wait busy rather than disabled, which would drop the focus.
async function findRouter(address) {
  if (ROUTER_CHECKING) return;
  ROUTER_CHECKING = true;
  const button = $("findRouterBtn");
  const finder = $("routerSetup");
  const used = document.activeElement;
  const wasInside = finder.contains(used);
  setBusy(button, true);
  button.textContent = "Checking router…";
  if ($("routerCheckBtn")) setBusy($("routerCheckBtn"), true);
  const live = $("routerLive");
  announce(live, "Checking router…");
  try {
    const result = await api("/api/setup/router", address ? { address } : {});
    patch($("routerResult"), ...routerView(result));
    announce(live, String(result.message ?? ""));
  } catch (e) {
    const text = e.message === "locked" ? ROUTER_LOCKED : e.message;
    patch($("routerResult"), h("p", { class: "router-error" }, [text]));
    announce(live, text, true);
  } finally {
    ROUTER_CHECKING = false;
    setBusy(button, false);
    button.textContent = "Find my router";
    if ($("routerCheckBtn")) setBusy($("routerCheckBtn"), false);
    const lost = document.activeElement;
    if (wasInside && (!lost || lost === document.body)) button.focus();
  }
}

// The catalogue's guide addresses are paths of this server; anything else
// falls back to the guide page itself.
function guideAddress(guide) {
  return typeof guide === "string" && guide.startsWith("/") && !guide.startsWith("//") ? guide : "/guide/routers";
}

function routerView(result) {
  const candidates = objectsIn(result.candidates);
  const catalog = objectsIn(result.catalog);
  const first = candidates[0];
  const chosen = catalog.some((row) => row.id === first?.family) ? first.family : "other";
  const details = h("div", { id: "routerChoice", class: "router-choice" }, routerChoice(catalog, chosen));
  const select = h("select", {
    id: "routerType", "aria-label": "Router platform",
    onchange: (e) => patch($("routerChoice"), ...routerChoice(catalog, e.currentTarget.value)),
  }, catalog.map((row) => h("option", { value: row.id, selected: row.id === chosen }, [row.label])));
  const field = h("input", {
    id: "routerAddress", type: "text", placeholder: "Router IPv4 address", "aria-label": "Router IPv4 address",
    value: first ? first.address : "", autocomplete: "off", spellcheck: "false", inputmode: "decimal",
  });
  return [
    h("p", { class: "router-message" }, [result.message]),
    ...candidates.map((c) => h("div", { class: "router-candidate" }, [
      h("strong", {}, [c.label]),
      h("p", { class: "mono" }, [c.address + " · " + c.confidence]),
      h("p", {}, [c.evidence]),
      h("p", { class: "router-hint" }, ["Finding a router does not connect its traffic data."]),
    ])),
    h("label", { class: "router-field" }, [h("span", {}, ["Router type"]), select]),
    details,
    h("div", { id: "routerCheck", class: "router-address" }, [
      field,
      h("button", { type: "button", id: "routerCheckBtn", onclick: () => findRouter($("routerAddress").value) }, ["Check this address"]),
    ]),
    h("p", { class: "router-hint" }, ["After you set up a traffic.json file, Ombrel reads it on each refresh. Ombrel does not ask for your Google password."]),
  ];
}

// The texts of the chosen catalogue row, as children of the choice box.
function routerChoice(catalog, id) {
  const row = catalog.find((r) => r.id === id);
  if (!row) return [];
  return [
    h("p", {}, [row.data]),
    h("p", {}, [row.connector]),
    h("a", { href: guideAddress(row.guide), target: "_blank", rel: "noopener" }, ["Setup instructions →"]),
  ];
}

// ---- wiring at load ----

function initOrbit() {
  for (const id of ["orbitCanvas", "orbitActivity"]) orbitMarkEvents($(id));
  $("orbitTableBtn")?.addEventListener("click", toggleOrbitTable);
  $("findRouterBtn")?.addEventListener("click", () => findRouter());
  const finder = $("routerSetup");
  finder?.addEventListener("toggle", () => {
    if (!finder.open || ROUTER_AUTO_DONE) return;
    ROUTER_AUTO_DONE = true;
    findRouter();
  });
  $("privacyBtn")?.addEventListener("click", togglePresentation);
  applyPresentation();
}
