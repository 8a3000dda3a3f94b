// The station's live view: one tile per drive, from /api/drives and then the
// event stream. Every text from a drive or the run is set as textContent.
"use strict";

const tiles = new Map();
let startedAt = Date.now();

function element(tag, className, parent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (parent) parent.appendChild(node);
  return node;
}

function formatBytes(bytes) {
  return (bytes / 1048576).toFixed(1);
}

function formatSeconds(seconds) {
  if (!isFinite(seconds) || seconds < 0) return "–";
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function tileFor(target) {
  let tile = tiles.get(target);
  if (tile) return tile;
  const node = element("section", "tile waiting", document.getElementById("tiles"));
  node.dataset.target = target;
  tile = {
    node,
    target: element("div", "target", node),
    meta: element("div", "meta", node),
    state: element("div", "state", node),
    step: element("div", "meta step", node),
    bar: element("div", "", element("div", "bar", node)),
    numbers: element("div", "numbers", node),
    reason: element("div", "reason", node),
    data: { target, state: "waiting" },
  };
  tile.percent = element("span", "percent", tile.numbers);
  tile.rate = element("span", "rate", tile.numbers);
  tile.eta = element("span", "eta", tile.numbers);
  tiles.set(target, tile);
  document.getElementById("no-drives").hidden = true;
  return tile;
}

function render(tile) {
  const d = tile.data;
  tile.node.className = "tile " + (d.state || "waiting");
  tile.target.textContent = d.target;
  tile.meta.textContent = [d.family, d.serial].filter(Boolean).join(" · ");
  tile.state.textContent = d.state || "waiting";
  tile.step.textContent = d.state === "running" ? "step: " + (d.step || "") : "";
  const percent = d.total > 0 ? Math.min(100, (100 * d.done) / d.total) : 0;
  if (d.state === "running") tile.bar.style.width = percent.toFixed(1) + "%";
  else if (d.state === "failed" || d.state === "cancelled") tile.bar.style.width = "100%";
  tile.percent.textContent = d.state === "running" && d.total > 0 ? percent.toFixed(0) + " %" : "";
  tile.rate.textContent = d.state === "running" && d.rate > 0 ? formatBytes(d.rate) + " MB/s" : "";
  tile.eta.textContent =
    d.state === "running" && d.rate > 0 && d.total > 0 ? "ETA " + formatSeconds((d.total - d.done) / d.rate) : "";
  tile.reason.textContent =
    d.state === "failed" || d.state === "cancelled"
      ? (d.failed_step ? d.failed_step + ": " : "") + (d.reason || d.result_name || "")
      : "";
}

function renderCounts() {
  const counts = { waiting: 0, running: 0, passed: 0, failed: 0 };
  for (const tile of tiles.values()) {
    const state = tile.data.state === "cancelled" ? "failed" : tile.data.state;
    if (state in counts) counts[state] += 1;
  }
  for (const [name, value] of Object.entries(counts)) document.getElementById("count-" + name).textContent = value;
}

function apply(event) {
  if (!event || typeof event.target !== "string") return;
  const tile = tileFor(event.target);
  const d = tile.data;
  switch (event.event) {
    case "drive_start":
      Object.assign(d, { state: "running", family: event.family, serial: event.serial, step: "", done: 0, total: 0 });
      break;
    case "step_start":
      Object.assign(d, { step: event.step, done: 0, total: 0, rate: 0 });
      break;
    case "progress":
      Object.assign(d, { step: event.step || d.step, done: event.done, total: event.total, rate: event.rate });
      break;
    case "drive_end":
      Object.assign(d, {
        state: event.result, serial: event.serial || d.serial, failed_step: event.failed_step,
        reason: event.reason, result_name: event.result_name,
      });
      break;
    default:
      break;
  }
  render(tile);
  renderCounts();
}

async function load() {
  const response = await fetch("/api/drives", { credentials: "same-origin" });
  const state = await response.json();
  startedAt = Date.now() - 1000 * (state.elapsed_seconds || 0);
  for (const drive of state.drives || []) {
    const tile = tileFor(drive.target);
    Object.assign(tile.data, drive);
    render(tile);
  }
  renderCounts();
}

function listen() {
  const stream = new EventSource("/events");
  const link = document.getElementById("link-state");
  stream.onopen = () => { link.textContent = "live"; };
  stream.onerror = () => { link.textContent = "reconnecting…"; };
  for (const name of ["drive_start", "step_start", "progress", "step_end", "drive_end"])
    stream.addEventListener(name, (message) => apply(JSON.parse(message.data)));
}

setInterval(() => { document.getElementById("elapsed").textContent = formatSeconds((Date.now() - startedAt) / 1000); }, 1000);
load().catch(() => {}).finally(listen);
