// Chromium as the tests start it: Debian's (or UFDK_CHROMIUM), headless, a
// fresh profile, no background traffic; the sandbox is left on unless the
// tests run as root, where Chromium refuses to start with it.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

export function chromiumPath() {
  if (process.env.UFDK_CHROMIUM) return process.env.UFDK_CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no Chromium found (install Debian's chromium or set UFDK_CHROMIUM)");
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "ufdk-chromium-"));
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args });
  const close = browser.close.bind(browser);
  browser.close = async () => { await close(); rmSync(profile, { recursive: true, force: true }); };
  return browser;
}

// Starts `ufdk ARGS...` and resolves with the child and the view's URL, which
// the tool prints on standard error.
export function serve(tool, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(tool, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let err = "";
    const timer = setTimeout(() => reject(new Error("the view did not start: " + err)), 15000);
    child.stderr.on("data", (chunk) => {
      err += chunk;
      const found = err.match(/(http:\/\/[^\s]+\/)/);
      if (found) {
        clearTimeout(timer);
        resolve({ child, url: found[1], stderr: () => err });
      }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`ufdk exited ${code}: ${err}`)); });
  });
}

export function check(condition, what) {
  if (!condition) throw new Error("FAILED: " + what);
  console.log("ok - " + what);
}
