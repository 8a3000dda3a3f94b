// The station's live view in a real browser: the page is opened before the
// run is confirmed, so every tile comes from the event stream as the drives
// go; a failed drive shows its reason, a serial with markup shows as text.
// Usage: node station_view.mjs TOOL WORKDIR
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, launch } from "./browser.mjs";

const [tool, work] = process.argv.slice(2);
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
const env = { ...process.env, XDG_DATA_HOME: join(work, "xdg"), HOME: join(work, "home") };
const ufdk = (args) => execFileSync(tool, args, { env, cwd: work });

// Five drives that take the recipe and one too small for its LUN.
const images = [];
for (let i = 0; i < 5; i++) {
  images.push(join(work, `drive${i}.img`));
  ufdk(["emu", "create", images[i], "--family", ["tv7122", "tv7126", "tv7140ab"][i % 3], "--size", "32M"]);
}
images.push(join(work, "small.img"));
ufdk(["emu", "create", images[5], "--family", "tv7122", "--size", "4M"]);
writeFileSync(join(work, "recipe.json"), JSON.stringify({
  hidden_sectors: 64,
  luns: [{ sectors: 20000, label: "DATA" }, { sectors: "rest", label: "REST" }],
  serial: { pattern: "<i>%04u", start: 1 },
  format: true,
}));

const browser = await launch();
const child = spawn(tool, ["provision", join(work, "recipe.json"), ...images, "--watch", "--jobs", "2",
  "--records", "sqlite:" + join(work, "records.db"), "--station", "line-1", "--serve", "127.0.0.1:0"],
{ env, cwd: work, stdio: ["pipe", "pipe", "pipe"] });
let stderr = "";
child.stderr.on("data", (chunk) => { stderr += chunk; });
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
try {
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the view did not start: " + stderr)), 15000);
    const look = () => {
      const found = stderr.match(/(http:\/\/[^\s]+\/)/);
      if (found) { clearTimeout(timer); resolve(found[1]); } else setTimeout(look, 20);
    };
    look();
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1920, height: 1080 });
  await page.goto(url, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => document.getElementById("link-state").textContent === "live", { timeout: 10000 });
  check(await page.$$eval(".tile", (t) => t.length) === 0, "no tile before the run is confirmed");

  // Every state a tile goes through, as the page sees it.
  await page.evaluate(() => {
    window.seenStates = new Set();
    new MutationObserver(() => {
      for (const tile of document.querySelectorAll(".tile")) window.seenStates.add(tile.className);
    }).observe(document.getElementById("tiles"), { subtree: true, attributes: true, childList: true });
  });
  child.stdin.write("y\n");
  await page.waitForFunction(() => document.querySelectorAll(".tile.passed, .tile.failed").length === 6,
    { timeout: 30000 });
  const seen = await page.evaluate(() => [...window.seenStates]);
  check(seen.includes("tile running"), "tiles were seen running, from the event stream");

  const tiles = await page.$$eval(".tile", (nodes) => nodes.map((n) => ({
    target: n.dataset.target, state: n.className, meta: n.querySelector(".meta").textContent,
    reason: n.querySelector(".reason").textContent,
  })));
  check(tiles.filter((t) => t.state === "tile passed").length === 5, "five drives passed");
  const failed = tiles.find((t) => t.target.endsWith("small.img"));
  check(failed && failed.state === "tile failed" && failed.reason.length > 10, "the failed drive shows its reason: " + failed?.reason);
  // The drive refused before any write takes no number.
  const serials = tiles.filter((t) => t !== failed).map((t) => t.meta.split(" · ").pop()).sort();
  check(JSON.stringify(serials) === JSON.stringify(["<i>0001", "<i>0002", "<i>0003", "<i>0004", "<i>0005"]),
    "every tile shows its serial, markup as text: " + serials.join(" "));
  check((await page.$$("#tiles i")).length === 0, "no markup from a serial became an element");
  check(await page.$eval("#count-passed", (n) => n.textContent) === "5", "the counts follow the tiles");
  await page.screenshot({ path: join(work, "station-1920x1080.png") });

  // A page opened later gets the same tiles from the board.
  await page.setViewport({ width: 1280, height: 720 });
  await page.reload({ waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => document.querySelectorAll(".tile").length === 6, { timeout: 10000 });
  check(await page.$eval('.tile[data-target$="small.img"]', (n) => n.className) === "tile failed",
    "a page opened later shows the board as it stands");
  await page.screenshot({ path: join(work, "station-1280x720.png") });
  check(!stderr.includes("token"), "the tool printed no token");
} finally {
  await browser.close();
  child.kill("SIGINT");
}
const end = await exited;
check(end.code === 6, `the interrupted watch ended as interrupted (${end.code} ${end.signal})`);
