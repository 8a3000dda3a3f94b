// The line's records: filters, a table and three plots drawn as inline SVG.
// Every text from the database is set as textContent, never as markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
let rows = [];
const stations = new Set();

function filters() {
  const form = new FormData(document.getElementById("filters"));
  const params = new URLSearchParams();
  for (const [key, value] of form.entries()) if (value) params.set(key, value);
  return params;
}

function matches(row, params) {
  if (params.get("station") && row.station !== params.get("station")) return false;
  if (params.get("result") && row.result !== params.get("result")) return false;
  if (params.get("day") && !(row.started_at || "").startsWith(params.get("day"))) return false;
  return true;
}

function cell(tr, text, className) {
  const td = document.createElement("td");
  td.textContent = text == null ? "" : String(text);
  if (className) td.className = className;
  tr.appendChild(td);
}

function renderTable() {
  const body = document.getElementById("rows");
  body.replaceChildren();
  for (const row of rows.slice().reverse()) {
    const tr = document.createElement("tr");
    tr.className = row.result || "running";
    tr.dataset.serial = row.serial;
    cell(tr, row.serial);
    cell(tr, row.station);
    cell(tr, row.target);
    cell(tr, row.family);
    cell(tr, row.result || "running", "result");
    cell(tr, row.failed_step);
    cell(tr, row.reason);
    cell(tr, row.started_at);
    cell(tr, row.finished_at);
    body.appendChild(tr);
  }
  document.getElementById("no-rows").hidden = rows.length > 0;
  const passed = rows.filter((r) => r.result === "passed").length;
  const failed = rows.filter((r) => r.result === "failed").length;
  document.getElementById("total").textContent = rows.length;
  document.getElementById("passed").textContent = passed;
  document.getElementById("failed").textContent = failed;
  document.getElementById("yield").textContent = passed + failed ? ((100 * passed) / (passed + failed)).toFixed(1) + " %" : "–";
}

function svgNode(tag, attributes, parent) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  if (parent) parent.appendChild(node);
  return node;
}

function label(parent, x, y, text, anchor) {
  const node = svgNode("text", { x, y, "text-anchor": anchor || "start" }, parent);
  node.textContent = text;
  return node;
}

// Bars of one or two series over named groups.
function barChart(svg, groups, series) {
  svg.replaceChildren();
  const width = 400, height = 180, left = 28, bottom = 30;
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  if (groups.length === 0) {
    label(svg, width / 2, height / 2, "no data", "middle");
    return;
  }
  const max = Math.max(1, ...groups.map((g) => series.reduce((sum, s) => sum + (g.values[s] || 0), 0)));
  const slot = (width - left) / groups.length;
  const barWidth = Math.max(2, slot * 0.7);
  label(svg, left - 4, 10, String(Math.round(max)), "end");
  label(svg, left - 4, height - bottom, "0", "end");
  groups.forEach((group, i) => {
    let y = height - bottom;
    for (const name of series) {
      const value = group.values[name] || 0;
      const h = ((height - bottom - 8) * value) / max;
      y -= h;
      const bar = svgNode("rect", { x: left + i * slot + (slot - barWidth) / 2, y, width: barWidth, height: h, class: name }, svg);
      svgNode("title", {}, bar).textContent = `${group.name}: ${value} ${name}`;
    }
    if (groups.length <= 12 || i % Math.ceil(groups.length / 12) === 0)
      label(svg, left + i * slot + slot / 2, height - bottom + 12, group.name, "middle");
  });
}

function renderPlots() {
  const perHour = new Map();
  for (const row of rows) {
    if (!row.started_at) continue;
    const hour = row.started_at.slice(11, 13) + "h";
    const group = perHour.get(hour) || { name: hour, values: { passed: 0, failed: 0 } };
    if (row.result === "passed") group.values.passed += 1;
    if (row.result === "failed") group.values.failed += 1;
    perHour.set(hour, group);
  }
  barChart(document.getElementById("per-hour"), [...perHour.values()].sort((a, b) => a.name.localeCompare(b.name)), ["passed", "failed"]);

  const byStep = new Map();
  for (const row of rows) {
    if (row.result !== "failed") continue;
    const step = row.failed_step || "unknown";
    byStep.set(step, (byStep.get(step) || 0) + 1);
  }
  barChart(document.getElementById("by-step"), [...byStep].map(([name, failed]) => ({ name, values: { failed } })), ["failed"]);

  const durations = new Map();
  for (const row of rows) {
    if (!row.started_at || !row.finished_at) continue;
    const seconds = (Date.parse(row.finished_at) - Date.parse(row.started_at)) / 1000;
    if (!isFinite(seconds)) continue;
    if (!durations.has(row.station)) durations.set(row.station, []);
    durations.get(row.station).push(seconds);
  }
  const median = (list) => { const s = list.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  barChart(document.getElementById("by-station"), [...durations].map(([name, list]) => ({ name, values: { duration: median(list) } })), ["duration"]);
}

function renderStations() {
  const select = document.getElementById("station");
  for (const row of rows) {
    if (stations.has(row.station)) continue;
    stations.add(row.station);
    const option = document.createElement("option");
    option.value = row.station;
    option.textContent = row.station;
    select.appendChild(option);
  }
}

function render() {
  renderStations();
  renderTable();
  renderPlots();
}

async function load() {
  const response = await fetch("/api/records?" + filters().toString(), { credentials: "same-origin" });
  rows = await response.json();
  render();
}

function listen() {
  const stream = new EventSource("/events");
  stream.addEventListener("row", (message) => {
    const row = JSON.parse(message.data);
    const at = rows.findIndex((r) => r.id === row.id);
    if (!matches(row, filters())) return;
    if (at >= 0) rows[at] = row;
    else rows.push(row);
    render();
  });
}

document.getElementById("filters").addEventListener("change", () => { load().catch(() => {}); });
load().catch(() => {}).finally(listen);
