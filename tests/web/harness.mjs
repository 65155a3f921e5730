// Shared pieces of the browser tests: a `corvane serve` on a throw-away home, Debian's Chromium
// driven by Playwright, and screenshots of the pages a test visits.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BUILD_DIR = process.env.CORVANE_BUILD_DIR || path.resolve(import.meta.dirname, "../../build/asan");
export const CORVANE = process.env.CORVANE || path.join(BUILD_DIR, "corvane");
export const SCREENSHOTS = process.env.CORVANE_SCREENSHOTS || path.join(BUILD_DIR, "web-screenshots");
const CHROMIUM = process.env.CORVANE_CHROMIUM || "/usr/bin/chromium";

export const SIZES = [
  [1120, 780],
  [800, 700],
  [500, 700],
];

// Writes {relative path: text or JSON value} below `root`.
export function writeFiles(root, files) {
  for (const [relative, content] of Object.entries(files || {})) {
    const target = path.join(root, relative);
    mkdirSync(path.dirname(target), { recursive: true });
    writeFileSync(target, typeof content === "string" ? content : JSON.stringify(content, null, 2) + "\n");
  }
}

// Starts `corvane serve` with HOME at a fresh folder holding `files` (or at `options.home`, left
// in place afterwards). Resolves with {home, url, origin, stop()}; `url` is exactly the address
// the service printed. `files` may also be a function that fills the home itself (for fixtures
// beyond plain files).
export async function startService(files, options = {}) {
  const home = options.home || mkdtempSync(path.join(tmpdir(), "corvane-web-"));
  if (typeof files === "function") await files(home);
  else writeFiles(home, files);
  const child = spawn(CORVANE, ["serve"], {
    env: { HOME: home, PATH: "/usr/bin:/bin", ASAN_OPTIONS: "detect_leaks=0" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("corvane serve did not start:\n" + stderr)), 60000);
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      const lines = stderr.split("\n");
      if (lines.length >= 3) {
        clearTimeout(timer);
        resolve(lines[1].trim());
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`corvane serve ended with ${code}:\n${stderr}`));
    });
  });
  child.removeAllListeners("exit");
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get("token") || "";
  return {
    home,
    url,
    origin,
    // For requests made outside the page: the service's secret as a bearer token.
    headers: token ? { Authorization: `Bearer ${token}` } : {},
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await ended;
      }
      if (!options.home) rmSync(home, { recursive: true, force: true });
    },
  };
}

// Chromium with a fresh profile. No request leaves 127.0.0.1: every host name resolves to
// nothing (no interception needed, which would slow every request), `requests` records every
// address asked for and `external` those elsewhere. With `stallOutside`, a request elsewhere is
// held unanswered instead, as a network that hangs would.
export async function launch(service, options = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "corvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1120, height: 780 },
    reducedMotion: options.reducedMotion || "no-preference",
    userAgent: options.userAgent,
    // Only for checkers injected by a test (axe-core): the page's own policy stays as served.
    bypassCSP: Boolean(options.bypassCSP),
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--proxy-server=http://127.0.0.1:9",
      "--proxy-bypass-list=127.0.0.1",
    ],
  });
  const external = [];
  const requests = [];
  context.on("request", (request) => {
    const target = new URL(request.url());
    requests.push(target.href);
    if (target.origin !== service.origin && target.protocol !== "data:") external.push(target.href);
  });
  if (options.stallOutside) {
    await context.route((url) => url.origin !== service.origin && url.protocol !== "data:", () => {});
  }
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error" && !/net::ERR_(PROXY_CONNECTION_FAILED|NAME_NOT_RESOLVED|BLOCKED_BY_CLIENT)/.test(message.text())) errors.push(message.text());
  });
  return {
    context,
    page,
    errors,
    external,
    requests,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the address the service printed and waits for the overview to be drawn.
export async function openPage(browser, service) {
  await browser.page.goto(service.url);
  await browser.page.waitForSelector("#installs .install-card");
}

// Saves the visible page at every size (or those given) as <name>-<width>x<height>.png.
export async function screenshots(page, name, sizes = SIZES) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const before = page.viewportSize();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(300); // past the page fade and the note fade
    await page.screenshot({ path: path.join(SCREENSHOTS, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize(before);
}

// Replaces the answer of one GET route of the service.
export async function answer(page, routePath, body, status = 200) {
  await page.route(
    (url) => url.pathname === routePath,
    (route) => {
      if (route.request().method() !== "GET") return route.fallback();
      return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    },
  );
}
