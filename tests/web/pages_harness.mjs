// Runs `corvane serve` over a throw-away home and opens the page in Debian's headless Chromium.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {spawn} from "node:child_process";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");

export const corvaneBin = process.env.CORVANE_BIN || path.join(repo, "build", "asan", "corvane");
export const shotDir = process.env.CORVANE_SCREENSHOTS || path.join(path.dirname(path.dirname(corvaneBin)), "web-screenshots");

export function makeHome(prefix = "corvane-pages-") {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// Starts the service on `home`; resolves to {url, stop()}.
export async function startService(home) {
  const env = {...process.env, HOME: home, ASAN_OPTIONS: "detect_leaks=0"};
  delete env.CODEX_HOME;
  delete env.OPENCODE_CONFIG_DIR;
  delete env.USERPROFILE;
  const child = spawn(corvaneBin, ["serve"], {env, stdio: ["ignore", "ignore", "pipe"]});
  const url = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("the service did not start: " + text)), 60000);
    child.stderr.on("data", (chunk) => {
      text += chunk;
      const found = text.match(/http:\/\/127\.0\.0\.1:\d+\S*/);
      if (found) {
        clearTimeout(timer);
        resolve(found[0]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the service ended (${code}): ${text}`));
    });
  });
  return {
    url,
    origin: new URL(url).origin,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once("exit", resolve);
      child.kill("SIGTERM");
    }),
  };
}

// A browser page on the service, with every request that leaves the loopback address refused.
export async function openPage(service, viewport = {width: 1120, height: 780}) {
  const browser = await chromium.launch({executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"]});
  const context = await browser.newContext({viewport});
  await context.route("**/*", (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === "127.0.0.1" ? route.fallback() : route.abort();
  });
  if (process.env.DEV_PAGE) {
    await context.route(service.url, (route) => route.fulfill({contentType: "text/html",
      headers: {"Content-Security-Policy": fs.readFileSync(process.env.DEV_PAGE + ".csp", "utf8")},
      body: fs.readFileSync(process.env.DEV_PAGE + ".html")}));
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(service.url);
  return {browser, page, errors, close: () => browser.close()};
}

// Shows a page through the navigation.
export async function visit(page, name) {
  await page.click(`.nav-button[data-page="${name}"]`);
  await page.locator(`#page-${name}`).waitFor({state: "visible"});
}

// Saves the page as shown at the two widths the pages are checked at.
export async function screenshots(page, name) {
  fs.mkdirSync(shotDir, {recursive: true});
  const size = page.viewportSize();
  for (const [width, height] of [[1120, 780], [500, 700]]) {
    await page.setViewportSize({width, height});
    await page.waitForTimeout(150);
    await page.screenshot({path: path.join(shotDir, `${name}-${width}x${height}.png`)});
  }
  await page.setViewportSize(size);
}

// Records the JSON bodies posted to a path.
export function recordPosts(page, pathname) {
  const bodies = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === pathname) bodies.push(request.postDataJSON());
  });
  return bodies;
}
