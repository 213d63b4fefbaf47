// The status page's script. At / it fetches the overview (/api/summary)
// every few seconds and redraws the list: down and pending monitors first,
// then the rest by name, as cards or as a compact list, through the filter
// box. At /monitor/ID it draws one monitor from its whole history. Monitor
// texts are raw host input, so they reach the page only through textContent
// and attribute values, never as markup; charts are SVG elements made here.
"use strict";

const REFRESH_MS = 5000;
const VIEW_KEY = "uptimectl.view";
const SVG_NS = "http://www.w3.org/2000/svg";

// Word, class and a symbol whose shape differs, so the status never rests on colour alone.
const STATUS_NAMES = { 0: ["DOWN", "down", "✕"], 1: ["UP", "up", "✓"], 2: ["PENDING", "pending", "◷"],
  stale: ["STALE", "stale", "…"] };

// A monitor whose engine is not running now (its shard's worker is down)
// shows as stale, whatever its last status was.
function shownStatus(m) {
  return m.stale ? "stale" : m.status;
}

function statusWord(code) {
  return code in STATUS_NAMES ? STATUS_NAMES[code][0] : "STATUS " + code;
}
function statusClass(code) {
  return code in STATUS_NAMES ? STATUS_NAMES[code][1] : "other";
}
function statusSymbol(code) {
  return code in STATUS_NAMES ? STATUS_NAMES[code][2] : "?";
}
// Down first, then pending, then any other state (stale among them), then up.
function statusRank(code) {
  return code === 0 ? 0 : code === 2 ? 1 : code === 1 ? 3 : 2;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function svgElement(tag, attributes) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  return node;
}

function pad(n) {
  return String(n).padStart(2, "0");
}

function formatTime(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function formatAgo(unixSeconds, nowSeconds) {
  if (!unixSeconds) return "never";
  const s = Math.round(nowSeconds - unixSeconds);
  if (s < 5) return "just now";
  if (s < 60) return s + "s ago";
  if (s < 3600) return Math.floor(s / 60) + "m ago";
  if (s < 86400) return Math.floor(s / 3600) + "h ago";
  return Math.floor(s / 86400) + "d ago";
}

function formatLatency(ms) {
  if (ms >= 1000) return (ms / 1000).toFixed(2) + " s";
  return ms.toFixed(ms < 10 ? 2 : 1) + " ms";
}

function formatPercent(value) {
  // Floored, so that a day with one failure never shows as 100.00%.
  return (Math.floor(value * 100) / 100).toFixed(2) + "%";
}

// A time that keeps counting on its own: the ticker rewrites every such
// element each second, whether or not the server answers.
function agoElement(tag, className, unixSeconds) {
  const node = element(tag, className, formatAgo(unixSeconds, Date.now() / 1000));
  if (unixSeconds) {
    node.dataset.ago = String(unixSeconds);
    node.title = formatTime(unixSeconds);
  }
  return node;
}

function nowSeconds() {
  return Date.now() / 1000;
}

// ---- Daily bars ----

function dayClass(up, total) {
  if (total === 0) return "none";
  const percent = (up * 100) / total;
  return percent >= 99.5 ? "good" : percent >= 95 ? "warn" : "bad";
}

function dayDate(day) {
  return new Date(day * 86400 * 1000).toISOString().slice(0, 10);
}

// days: [{day, up, total}] oldest first.
function dayBars(days) {
  const box = element("div", "days");
  box.setAttribute("role", "img");
  box.setAttribute("aria-label", `Daily uptime of the last ${days.length} days, today on the right`);
  for (const { day, up, total } of days) {
    const bar = element("span", "day " + dayClass(up, total));
    bar.dataset.day = String(day);
    bar.dataset.up = String(up);
    bar.dataset.total = String(total);
    bar.title = total === 0 ? `${dayDate(day)} · no data`
      : `${dayDate(day)} · ${up}/${total} up · ${formatPercent((up * 100) / total)}`;
    box.append(bar);
  }
  return box;
}

// ---- Response-time charts ----

// A round top for the latency axis, so the label reads well.
function niceCeiling(ms) {
  if (ms <= 0) return 1;
  const step = Math.pow(10, Math.floor(Math.log10(ms)));
  for (const m of [1, 2, 2.5, 5, 10]) if (ms <= m * step) return m * step;
  return 10 * step;
}

// points: [{t, min, mean, max, downs}] by time. Draws the min-max band (when
// the points are groups), the mean line through every point, and a
// triangle above each point that holds a down.
function latencyChart(points, width, height, label) {
  const svg = svgElement("svg", { viewBox: `0 0 ${width} ${height}`, class: "chart-svg", role: "img",
    preserveAspectRatio: "none", "aria-label": label });
  svg.append(svgElement("rect", { class: "chart-frame", x: 0, y: 0, width, height }));
  if (points.length === 0) {
    const note = svgElement("text", { class: "chart-note", x: width / 2, y: height / 2 + 4, "text-anchor": "middle" });
    note.textContent = "no checks yet";
    svg.append(note);
    return svg;
  }
  const top = niceCeiling(Math.max(...points.map((p) => p.max)));
  const first = points[0].t, last = points[points.length - 1].t;
  const span = Math.max(last - first, 1);
  const plotTop = 14, plotBottom = height - 2;
  const x = (t) => (points.length === 1 ? width / 2 : ((t - first) / span) * (width - 4) + 2);
  const y = (ms) => plotBottom - (Math.min(ms, top) / top) * (plotBottom - plotTop);
  const xy = (t, ms) => `${x(t).toFixed(1)},${y(ms).toFixed(1)}`;
  if (points.some((p) => p.max !== p.min)) {
    const band = points.map((p) => xy(p.t, p.max)).concat(points.slice().reverse().map((p) => xy(p.t, p.min)));
    svg.append(svgElement("polygon", { class: "chart-band", points: band.join(" ") }));
  }
  svg.append(svgElement("polyline", { class: "chart-line", points: points.map((p) => xy(p.t, p.mean)).join(" "),
    "data-count": points.length }));
  for (const p of points) {
    if (p.downs === 0) continue;
    const cx = x(p.t);
    const mark = svgElement("path", { class: "chart-down", d: `M${(cx - 4).toFixed(1)},2 h8 l-4,8 z`,
      "data-t": p.t });
    const title = svgElement("title");
    title.textContent = `${formatTime(p.t)} · ${p.downs === 1 ? "DOWN" : p.downs + " down"}`;
    mark.append(title);
    svg.append(mark);
  }
  const scale = svgElement("text", { class: "chart-scale", x: 4, y: 11 });
  scale.textContent = formatLatency(top);
  svg.append(scale);
  return svg;
}

// The overview's reduced series: [seconds since the previous point, min,
// mean, max, downs], the first counted from series_start.
function seriesPoints(m) {
  let t = m.series_start;
  return m.series.map(([dt, min, mean, max, downs]) => ({ t: (t += dt), min, mean, max, downs }));
}

// ---- Overview ----

// Above this many monitors the compact list is the view unless one was
// chosen, and only the compact fields are fetched for it.
const COMPACT_ABOVE = 300;
// How many rows, or cards, are drawn at first and per "show more".
const ROWS_SHOWN = { compact: 500, cards: 60 };

// The monitors held, by id, as the summary gave them; the version they are
// of, which a refresh sends to get only what changed since; which fields
// were asked for ("compact" or "all"); and how many of them are drawn.
const overview = { byId: new Map(), version: null, fields: null, firstDay: 0, view: "cards", chosen: false,
  shown: 0, data: false };

function loadView() {
  try {
    const view = localStorage.getItem(VIEW_KEY);
    return view === "compact" || view === "cards" ? view : null;
  } catch (e) {
    return null;  // storage refused: the choice just is not kept
  }
}

function saveView(view) {
  try {
    localStorage.setItem(VIEW_KEY, view);
  } catch (e) {
    // storage refused: the choice holds for this page only
  }
}

function showViewButtons() {
  document.getElementById("view-cards").setAttribute("aria-pressed", String(overview.view === "cards"));
  document.getElementById("view-compact").setAttribute("aria-pressed", String(overview.view === "compact"));
}

function setView(view) {
  overview.view = view;
  overview.chosen = true;
  overview.shown = ROWS_SHOWN[view];
  saveView(view);
  showViewButtons();
  if (wantedFields() !== overview.fields) {
    refreshOverview().catch(() => {});  // the next refresh says what went wrong
  } else {
    drawOverview();
  }
}

// The cards draw the days and series; the compact rows need the fields alone.
function wantedFields() {
  return overview.view === "cards" ? "all" : "compact";
}

const byName = new Intl.Collator(undefined, { sensitivity: "variant" });

function ordered(monitors) {
  return monitors.slice().sort((a, b) => statusRank(shownStatus(a)) - statusRank(shownStatus(b)) ||
    byName.compare(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

function matches(m, terms) {
  if (terms.length === 0) return true;
  const text = `${m.name}\n${m.type_name}\n${m.target}`.toLowerCase();
  return terms.every((term) => text.includes(term));
}

function monitorLink(m, className) {
  const link = element("a", className, m.name);
  link.href = "/monitor/" + encodeURIComponent(m.id);
  return link;
}

function statusPill(code) {
  const pill = element("span", "status " + statusClass(code));
  pill.append(element("span", "symbol", statusSymbol(code)), element("span", "word", statusWord(code)));
  pill.setAttribute("aria-label", statusWord(code));
  return pill;
}

function fact(label, value) {
  const row = element("div");
  row.append(element("dt", "", label));
  const dd = typeof value === "string" ? element("dd", "", value) : value;
  row.append(dd);
  return row;
}

function dayList(m, firstDay) {
  return m.days.map(([up, total], i) => ({ day: firstDay + i, up, total }));
}

// ---- What the alerts say of a monitor ----

// By monitor id, from /api/alerts: {depends_on, held_by, flapping, alert_open, maintenance}.
let alertNotes = {};

let alertNotesText = "";

// Reads the alerts' notes and shows the maintenance banner; true when the
// notes differ from the last ones read, so the cards must be redrawn.
async function refreshAlertNotes() {
  let windows = [];
  let text = "";
  try {
    const data = await fetchJson("/api/alerts");
    alertNotes = data.monitors || {};
    windows = data.windows || [];
    text = JSON.stringify(data);
  } catch (e) {
    alertNotes = {};
  }
  const changed = text !== alertNotesText;
  alertNotesText = text;
  const banner = document.getElementById("maintenance");
  banner.hidden = windows.length === 0;
  banner.textContent = windows.map((w) => `Maintenance: ${w.all ? "all monitors" : w.monitors.join(", ")} until ` +
    `${formatTime(w.until)}${w.reason ? " (" + w.reason + ")" : ""}; their alerts are quiet.`).join(" ");
  return changed;
}

// "down — router is down", "flapping", or null when there is nothing to say.
function alertNoteText(m) {
  const note = alertNotes[m.id];
  if (!note) return null;
  const parts = [];
  if (m.status === 0 && note.held_by.length > 0) {
    parts.push(`down — ${note.held_by.join(", ")} ${note.held_by.length === 1 ? "is" : "are"} down`);
  }
  if (note.flapping) parts.push("flapping: no alert opens or resolves until it is steady");
  if (note.maintenance) parts.push("in maintenance: checked and recorded, no alert opens");
  return parts.length > 0 ? parts.join(" · ") : null;
}

// "certificate expires in 9 days", rounded as the engine's own reason
// text rounds: days from two days on, then hours, then minutes.
function certificateText(expiry, now) {
  const left = expiry - now;
  const span = Math.abs(left);
  if (left <= 0 && span < 60) return "certificate expired just now";
  const [count, unit] = span >= 2 * 86400 ? [Math.round(span / 86400), "day"]
    : span >= 2 * 3600 ? [Math.round(span / 3600), "hour"]
    : [Math.max(1, Math.round(span / 60)), "minute"];
  const amount = count + " " + unit + (count === 1 ? "" : "s");
  return left <= 0 ? "certificate expired " + amount + " ago" : "certificate expires in " + amount;
}

// The warning of a certificate that expires within the monitor's
// cert_expiry_warn, or null.
function certificateNote(m, tag) {
  if (!m.tls_cert_expiry) return null;
  const now = nowSeconds();
  if (m.tls_cert_expiry - now > m.cert_expiry_warn) return null;
  const note = element(tag, "cert-note", certificateText(m.tls_cert_expiry, now));
  note.title = "expires " + formatTime(m.tls_cert_expiry);
  return note;
}

function alertNoteElement(m, tag) {
  const text = alertNoteText(m);
  return text === null ? null : element(tag, "alert-note", text);
}

// The uptime with the results taken in maintenance left out, when there
// were any: the monitor's own figure (a percent), else the alerts' (a ratio).
function uptimeWithoutMaintenance(m) {
  const note = alertNotes[m.id];
  let percent = m.uptime_90d_without_maintenance;
  if ((percent === null || percent === undefined) && note && typeof note.uptime_90d_without_maintenance === "number") {
    percent = note.uptime_90d_without_maintenance * 100;
  }
  if (percent === null || percent === undefined) return null;
  return fact("Uptime 90d without maintenance", element("dd", "uptime-without-maintenance", formatPercent(percent)));
}

function dependsFact(m) {
  const note = alertNotes[m.id];
  return note && note.depends_on.length > 0 ? fact("Depends on", note.depends_on.join(", ")) : null;
}

function monitorCard(m, firstDay) {
  const card = element("article", "monitor " + statusClass(shownStatus(m)));
  card.dataset.id = m.id;
  card.dataset.status = String(shownStatus(m));
  const head = element("div", "monitor-head");
  const name = element("h2", "name");
  name.append(monitorLink(m, "name-link"));
  head.append(statusPill(shownStatus(m)), name, element("span", "type", m.type_name));
  card.append(head, element("div", "target", m.target));
  if (m.reason_text) card.append(element("div", "reason", m.reason_text));
  const certificate = certificateNote(m, "p");
  if (certificate) card.append(certificate);
  const note = alertNoteElement(m, "p");
  if (note) card.append(note);

  const facts = element("dl", "facts");
  facts.append(fact("Latency", element("dd", "latency", m.last_check ? formatLatency(m.latency_ms) : "–")));
  facts.append(fact("Last check", agoElement("dd", "last-check", m.last_check)));
  facts.append(fact("Uptime 90d", element("dd", "uptime", formatPercent(m.uptime_90d))));
  const withoutMaintenance = uptimeWithoutMaintenance(m);
  if (withoutMaintenance) facts.append(withoutMaintenance);
  const depends = dependsFact(m);
  if (depends) facts.append(depends);
  card.append(facts);
  const chart = element("div", "chart");
  chart.append(latencyChart(seriesPoints(m), 600, 56, `Response time of the last ${m.series.length} points`));
  card.append(chart, dayBars(dayList(m, firstDay)));
  const legend = element("div", "days-legend");
  legend.append(element("span", "", "90 days ago"), element("span", "", "today"));
  card.append(legend);
  return card;
}

function compactRow(m) {
  const row = element("div", "row " + statusClass(shownStatus(m)));
  row.dataset.id = m.id;
  row.dataset.status = String(shownStatus(m));
  row.setAttribute("role", "row");
  const symbol = element("span", "cell symbol", statusSymbol(shownStatus(m)));
  symbol.title = statusWord(shownStatus(m));
  symbol.setAttribute("aria-label", statusWord(shownStatus(m)));
  const name = monitorLink(m, "cell name");
  const noteText = alertNoteText(m);
  if (noteText !== null) {
    name.title = noteText;
    name.append(element("span", "alert-note", ` · ${noteText}`));
  }
  row.append(symbol, name);
  row.append(element("span", "cell type", m.type_name));
  row.append(element("span", "cell latency", m.last_check ? formatLatency(m.latency_ms) : "–"));
  row.append(element("span", "cell uptime", formatPercent(m.uptime_90d)));
  row.append(agoElement("span", "cell last-check", m.last_check));
  return row;
}

function summarize(monitors) {
  const count = (code) => monitors.filter((m) => shownStatus(m) === code).length;
  const up = count(1), down = count(0), pending = count(2), stale = count("stale");
  const other = monitors.length - up - down - pending - stale;
  const noun = monitors.length === 1 ? "monitor" : "monitors";
  let text = `${monitors.length} ${noun}: ${up} up, ${down} down`;
  if (pending > 0) text += `, ${pending} pending`;
  if (stale > 0) text += `, ${stale} stale`;
  if (other > 0) text += `, ${other} other`;
  const summary = document.getElementById("summary");
  summary.textContent = text;
  summary.className = "summary " + (down > 0 ? "some-down" : up === monitors.length ? "all-up" : "");
  document.title = down > 0 ? `(${down} down) Status` : "Status";
}

function drawOverview() {
  if (!overview.data) return;
  const all = [...overview.byId.values()];
  const list = document.getElementById("monitors");
  const note = document.getElementById("filter-note");
  const terms = document.getElementById("filter").value.toLowerCase().split(/\s+/).filter(Boolean);
  const matched = ordered(all).filter((m) => matches(m, terms));
  const shown = matched.slice(0, overview.shown);
  list.className = "monitors " + overview.view;
  const notes = [];
  if (terms.length > 0) notes.push(`${matched.length} of ${all.length} monitors match`);
  if (shown.length < matched.length) notes.push(`showing the first ${shown.length}`);
  note.hidden = notes.length === 0;
  note.textContent = notes.join("; ");
  let rows;
  if (all.length === 0) {
    list.removeAttribute("role");
    rows = [element("p", "empty-note", "No monitors yet. Add one with: uptimectl add NAME TYPE TARGET")];
  } else if (overview.view === "compact") {
    list.setAttribute("role", "table");
    rows = shown.map(compactRow);
  } else {
    list.removeAttribute("role");
    rows = shown.map((m) => monitorCard(m, overview.firstDay));
  }
  if (shown.length < matched.length) {
    const more = element("button", "show-more", `Show ${Math.min(ROWS_SHOWN[overview.view],
      matched.length - shown.length)} more of ${matched.length - shown.length}`);
    more.type = "button";
    more.id = "show-more";
    more.addEventListener("click", () => {
      overview.shown += ROWS_SHOWN[overview.view];
      drawOverview();
    });
    rows.push(more);
  }
  list.replaceChildren(...rows);
  summarize(all);
}

// "no-cache": an answer the browser holds is asked for again with its tag
// (If-None-Match), and a 304 hands the held one back as it was.
async function fetchOk(path) {
  const response = await fetch(path, { cache: "no-cache" });
  if (!response.ok) {
    const error = new Error(`${path}: ${response.status} ${response.statusText}`);
    error.status = response.status;
    throw error;
  }
  return response;
}

async function fetchJson(path) {
  return (await fetchOk(path)).json();
}

// The first answer is whole; every later one holds only the monitors
// changed since the version held (a whole one again when that version is
// too old for the server, or the fields wanted changed). An unchanged
// answer keeps its tag, the browser's cache gives it back on a 304, and
// nothing is redrawn.
async function refreshOverview() {
  const notesChanged = await refreshAlertNotes();
  const fields = wantedFields();
  const delta = overview.version !== null && overview.fields === fields;
  const path = `/api/summary?fields=${fields}` + (delta ? `&since=${encodeURIComponent(overview.version)}` : "");
  const response = await fetchOk(path);
  const tag = response.headers.get("ETag");
  if (!notesChanged && tag !== null && tag === overview.tag && overview.data) return;
  const data = await response.json();
  overview.tag = tag;
  if (data.full === false) {
    for (const id of data.removed) overview.byId.delete(id);
  } else {
    overview.byId = new Map();
  }
  for (const m of data.monitors) overview.byId.set(m.id, m);
  overview.version = data.version;
  overview.fields = fields;
  overview.firstDay = data.first_day;
  overview.data = true;
  // Until a view is chosen, a long list is compact: its first whole
  // answer, taken compact, tells how long it is.
  if (!overview.chosen) {
    overview.chosen = true;
    overview.view = overview.byId.size > COMPACT_ABOVE ? "compact" : "cards";
    overview.shown = ROWS_SHOWN[overview.view];
    showViewButtons();
    if (wantedFields() !== fields) return refreshOverview();
  }
  drawOverview();
}

function startOverview() {
  document.getElementById("overview").hidden = false;
  const filter = document.getElementById("filter");
  filter.addEventListener("input", drawOverview);
  document.getElementById("view-cards").addEventListener("click", () => setView("cards"));
  document.getElementById("view-compact").addEventListener("click", () => setView("compact"));
  const stored = loadView();
  overview.chosen = stored !== null;
  overview.view = stored || "compact";
  overview.shown = ROWS_SHOWN[overview.view];
  showViewButtons();
  keepRefreshing(refreshOverview);
}

// ---- One monitor ----

function detailHead(m) {
  const box = element("div", "monitor detail-monitor " + statusClass(shownStatus(m)));
  box.dataset.id = m.id;
  box.dataset.status = String(shownStatus(m));
  const head = element("div", "monitor-head");
  head.append(statusPill(shownStatus(m)), element("h2", "name", m.name), element("span", "type", m.type_name));
  box.append(head, element("div", "target", m.target));
  if (m.reason_text) box.append(element("div", "reason", m.reason_text));
  const certificate = certificateNote(m, "p");
  if (certificate) box.append(certificate);
  const note = alertNoteElement(m, "p");
  if (note) box.append(note);
  const facts = element("dl", "facts");
  facts.append(fact("Latency", element("dd", "latency", m.last_check ? formatLatency(m.latency_ms) : "–")));
  facts.append(fact("Last check", agoElement("dd", "last-check", m.last_check)));
  facts.append(fact("Every", m.interval_sec + " s"));
  if (m.tls_cert_expiry) facts.append(fact("Certificate until", element("dd", "cert-expiry", formatTime(m.tls_cert_expiry))));
  facts.append(fact("Uptime 90d", element("dd", "uptime", formatPercent(m.uptime_90d))));
  const withoutMaintenance = uptimeWithoutMaintenance(m);
  if (withoutMaintenance) facts.append(withoutMaintenance);
  const depends = dependsFact(m);
  if (depends) facts.append(depends);
  box.append(facts);
  return box;
}

function dayTableRows(days) {
  return days.filter((d) => d.total > 0).reverse().map((d) => {
    const row = element("tr", "day-row " + dayClass(d.up, d.total));
    row.append(element("td", "", d.date), element("td", "", String(d.up)), element("td", "", String(d.total)),
      element("td", "", formatPercent(d.percent)));
    return row;
  });
}

function flipItems(flips) {
  if (flips.length === 0) return [element("li", "note", "No flips in the heartbeats held.")];
  return flips.slice(0, 50).map((f) => {
    const item = element("li", "flip " + statusClass(f.to));
    item.dataset.time = String(f.time);
    item.append(statusPill(f.to), element("span", "", ` from ${statusWord(f.from)} at ${formatTime(f.time)}, `),
      agoElement("span", "", f.time));
    // Why it went down; an up result's "ok" says nothing more.
    if (f.to !== 1 && f.reason_text) item.append(element("span", "reason", ": " + f.reason_text));
    return item;
  });
}

function badgeBlock(id) {
  const box = document.createDocumentFragment();
  for (const kind of ["status", "uptime"]) {
    const path = `/badge/${encodeURIComponent(id)}/${kind}.svg`;
    const figure = element("figure", "badge");
    const img = element("img");
    img.src = path;
    img.alt = `${kind} badge`;
    figure.append(img, element("code", "", `${location.origin}${path}`));
    box.append(figure);
  }
  return box;
}

async function refreshDetail(id) {
  const path = `/api/monitors/${encodeURIComponent(id)}`;
  let m;
  try {
    m = await fetchJson(path);
  } catch (e) {
    if (e.status !== 404) throw e;
    document.getElementById("detail-head").replaceChildren(element("p", "empty-note", `No monitor with id ${id}.`));
    document.getElementById("summary").textContent = "Unknown monitor";
    return;
  }
  const beats = await fetchJson(`${path}/heartbeats`);
  await refreshAlertNotes();
  document.title = `${statusWord(shownStatus(m))} · ${m.name} · Status`;
  document.getElementById("summary").textContent = `${statusWord(shownStatus(m))} · ${m.name}`;
  document.getElementById("detail-head").replaceChildren(detailHead(m));
  const points = beats.map((b) => ({ t: b.time, min: b.latency_ms, mean: b.latency_ms, max: b.latency_ms,
    downs: b.status === 0 ? 1 : 0 }));
  document.getElementById("detail-chart").replaceChildren(
    latencyChart(points, 900, 180, `Response time of all ${beats.length} heartbeats held`));
  document.getElementById("detail-days").replaceChildren(dayBars(m.days));
  document.querySelector("#detail-day-table tbody").replaceChildren(...dayTableRows(m.days));
  document.getElementById("detail-flips").replaceChildren(...flipItems(m.flips));
  const badges = document.getElementById("detail-badges");
  if (badges.childElementCount === 0) badges.append(badgeBlock(m.id));
}

function startDetail(id) {
  document.getElementById("detail").hidden = false;
  keepRefreshing(() => refreshDetail(id));
}

// ---- Refresh and the connection banner ----

const connection = { since: null, updated: null, reason: "" };

function showConnection() {
  const problem = document.getElementById("problem");
  const now = nowSeconds();
  if (connection.since === null) {
    problem.hidden = true;
  } else {
    problem.textContent = `Cannot reach uptimectl serve since ${formatTime(connection.since)} ` +
      `(${formatAgo(connection.since, now)}); retrying. ${connection.reason}`;
    problem.hidden = false;
  }
  document.getElementById("updated").textContent =
    connection.updated === null ? "never" : `${formatTime(connection.updated)} (${formatAgo(connection.updated, now)})`;
}

function keepRefreshing(refresh) {
  const run = async () => {
    try {
      await refresh();
      connection.since = null;
      connection.updated = nowSeconds();
    } catch (e) {
      if (connection.since === null) connection.since = nowSeconds();
      connection.reason = `(${e.message})`;
    } finally {
      showConnection();
      setTimeout(run, REFRESH_MS);
    }
  };
  run();
}

// Relative times count on between refreshes, and while the server is away.
function tick() {
  const now = nowSeconds();
  for (const node of document.querySelectorAll("[data-ago]")) node.textContent = formatAgo(Number(node.dataset.ago), now);
  showConnection();
}

function start() {
  const detail = location.pathname.match(/^\/monitor\/([^/]+)$/);
  if (detail) startDetail(decodeURIComponent(detail[1]));
  else startOverview();
  setInterval(tick, 1000);
}

start();
