// The status page's script: every few seconds it fetches the monitors and
// their recent heartbeats and redraws the list in place. Monitor texts are
// raw host input, so they reach the page only through textContent and
// attribute values, never as markup.
"use strict";

const REFRESH_MS = 3000;
const STRIP_LENGTH = 60;

const STATUS_NAMES = { 0: ["DOWN", "down"], 1: ["UP", "up"], 2: ["PENDING", "pending"] };

function statusWord(code) {
  return code in STATUS_NAMES ? STATUS_NAMES[code][0] : "STATUS " + code;
}

function statusClass(code) {
  return code in STATUS_NAMES ? STATUS_NAMES[code][1] : "other";
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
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
  if (unixSeconds === 0) return "never";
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

function fact(label, value, className) {
  const row = element("div");
  row.append(element("dt", "", label));
  const dd = element("dd", className, value);
  row.append(dd);
  return [row, dd];
}

function strip(heartbeats) {
  const box = element("div", "strip");
  const shown = heartbeats.slice(-STRIP_LENGTH);
  box.setAttribute("role", "img");
  box.setAttribute("aria-label", `Last ${shown.length} checks, newest on the right`);
  for (let i = shown.length; i < STRIP_LENGTH; i++) box.append(element("span", "beat none"));
  for (const hb of shown) {
    const cell = element("span", "beat " + statusClass(hb.status));
    cell.dataset.status = String(hb.status);
    cell.title = `${formatTime(hb.time)} · ${statusWord(hb.status)} · ${formatLatency(hb.latency_ms)}`;
    box.append(cell);
  }
  return box;
}

function monitorCard(m, heartbeats, nowSeconds) {
  const checked = m.last_check !== 0;
  const card = element("article", "monitor " + statusClass(m.status));
  card.dataset.id = m.id;
  card.dataset.status = String(m.status);

  const head = element("div", "monitor-head");
  head.append(element("span", "status " + statusClass(m.status), statusWord(m.status)));
  head.append(element("h2", "name", m.name));
  head.append(element("span", "type", m.type_name));
  card.append(head);
  card.append(element("div", "target", m.target));

  const facts = element("dl", "facts");
  facts.append(fact("Latency", checked ? formatLatency(m.latency_ms) : "–", "latency")[0]);
  const [lastRow, lastValue] = fact("Last check", formatAgo(m.last_check, nowSeconds), "last-check");
  if (checked) lastValue.title = formatTime(m.last_check);
  facts.append(lastRow);
  facts.append(fact("Uptime 90d", m.uptime_90d.toFixed(2) + "%", "uptime")[0]);
  card.append(facts);
  card.append(strip(heartbeats));
  return card;
}

function summarize(monitors) {
  const summary = document.getElementById("summary");
  const up = monitors.filter((m) => m.status === 1).length;
  const down = monitors.filter((m) => m.status === 0).length;
  const noun = monitors.length === 1 ? "monitor" : "monitors";
  summary.textContent = `${monitors.length} ${noun}: ${up} up, ${down} down`;
  summary.className = "summary " + (down > 0 ? "some-down" : up === monitors.length ? "all-up" : "");
  document.title = down > 0 ? `(${down} down) Status` : "Status";
}

async function fetchJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path}: ${response.status} ${response.statusText}`);
  return response.json();
}

async function refresh() {
  const problem = document.getElementById("problem");
  try {
    const monitors = await fetchJson("/api/monitors");
    const histories = await Promise.all(monitors.map((m) =>
      fetchJson(`/api/monitors/${encodeURIComponent(m.id)}/heartbeats?limit=${STRIP_LENGTH}`).catch(() => [])));
    const now = Date.now() / 1000;
    const list = document.getElementById("monitors");
    if (monitors.length === 0) {
      list.replaceChildren(element("p", "empty-note", "No monitors yet. Add one with: uptimectl add NAME TYPE TARGET"));
    } else {
      list.replaceChildren(...monitors.map((m, i) => monitorCard(m, histories[i], now)));
    }
    summarize(monitors);
    document.getElementById("updated").textContent = formatTime(now);
    problem.hidden = true;
  } catch (e) {
    problem.textContent = "Cannot reach uptimectl serve; retrying. (" + e.message + ")";
    problem.hidden = false;
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

refresh();
