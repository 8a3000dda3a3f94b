// The supervisor's records page in a real browser: rows from a database that
// sqlite3 filled, markup in a serial shown as text, filters, plots, live rows.
// Usage: node records_view.mjs TOOL WORKDIR
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { check, launch, serve } from "./browser.mjs";

const [tool, work] = process.argv.slice(2);
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
const db = join(work, "records.db");
execFileSync(tool, ["records", "list", "--records", "sqlite:" + db]);  // creates the schema

const sql = (statement) => execFileSync("sqlite3", [db, statement]);
sql("INSERT INTO runs (station, host, pid, started_at, lease_until) VALUES ('line-1', 'h', 1, '2027-01-04T08:00:00Z', 0)");
const rows = [
  ["SN0001", "line-1", "passed", "", "", "2027-01-04T08:01:00Z", "2027-01-04T08:02:10Z"],
  ["<i>0002</i>", "line-1", "failed", "cdrom", "the image <b>does not</b> fit", "2027-01-04T08:05:00Z", "2027-01-04T08:05:30Z"],
  ["SN0003", "line-2", "passed", "", "", "2027-01-04T09:10:00Z", "2027-01-04T09:11:00Z"],
  ["SN0004", "line-2", "failed", "surface", "holds only 8192 MiB of 65536 MiB", "2027-01-05T10:00:00Z", "2027-01-05T10:03:00Z"],
];
for (const [serial, station, result, step, reason, started, finished] of rows)
  sql(`INSERT INTO drives (run_id, serial, station, target, family, result, failed_step, reason, started_at, finished_at, steps)
       VALUES (1, '${serial}', '${station}', '/dev/sdx', 'TV7122', '${result}', '${step}', '${reason}', '${started}', '${finished}', '[]')`);

const view = await serve(tool, ["records", "serve", "--records", "sqlite:" + db, "--listen", "127.0.0.1:0"]);
const browser = await launch();
try {
  const page = await browser.newPage();
  for (const [width, height] of [[1920, 1080], [1280, 720]]) {
    await page.setViewport({ width, height });
    await page.goto(view.url, { waitUntil: "domcontentloaded" });
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 4, { timeout: 10000 });
    await page.screenshot({ path: join(work, `records-${width}x${height}.png`), fullPage: true });
  }
  check(true, "every row is in the table");

  const serials = await page.$$eval("#rows tr td:first-child", (cells) => cells.map((c) => c.textContent));
  check(serials.includes("<i>0002</i>"), "a serial with markup shows as its text");
  check((await page.$$("#rows i, #rows b")).length === 0, "no markup from the database became elements");
  const reason = await page.$eval('tr[data-serial="<i>0002</i>"] td:nth-child(7)', (c) => c.textContent);
  check(reason === "the image <b>does not</b> fit", "the reason shows as text");

  check(await page.$eval("#yield", (n) => n.textContent) === "50.0 %", "the yield counts passed against failed");
  check((await page.$$("#per-hour rect")).length >= 3, "passed and failed per hour are drawn");
  check((await page.$$("#by-step rect")).length === 2, "failures by step are drawn");
  check((await page.$$("#by-station rect")).length === 2, "duration per station is drawn");

  await page.select("#result", "failed");
  await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 2);
  await page.select("#station", "line-2");
  await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 1);
  check(true, "the filters select by result and station");
  await page.select("#result", "");
  await page.select("#station", "");
  await page.$eval("#day", (input) => { input.value = "2027-01-05"; input.dispatchEvent(new Event("change", { bubbles: true })); });
  await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 1);
  check(true, "the day filter selects one day");
  await page.$eval("#day", (input) => { input.value = ""; input.dispatchEvent(new Event("change", { bubbles: true })); });
  await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 4);

  sql(`INSERT INTO drives (run_id, serial, station, target, family, result, started_at, finished_at, steps)
       VALUES (1, 'SN0005', 'line-1', '/dev/sdy', 'TV7126', 'passed', '2027-01-05T11:00:00Z', '2027-01-05T11:01:00Z', '[]')`);
  await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 5, { timeout: 10000 });
  check(true, "a new row arrives through the event stream");
  await page.screenshot({ path: join(work, "records.png"), fullPage: true });
} finally {
  await browser.close();
  view.child.kill("SIGTERM");
}
