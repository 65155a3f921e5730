// The page once its service is gone: stopped, or replaced by a newer run with another token. One
// clear state, every waiting state ended, and no request after it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launch, openPage, screenshots, startService } from "./harness.mjs";
import { standardHome } from "./fixtures.mjs";

const STOPPED = "Velmora is not running. Start it again to continue.";
const REPLACED = "This page belongs to an older run of Velmora. Open it again from the new address.";

async function opened(options) {
  const service = await startService(standardHome());
  const browser = await launch(service, options);
  await openPage(browser, service);
  return { service, browser, page: browser.page };
}

// What the page shows of itself while it may still be waiting for something.
function waiting(page) {
  return page.evaluate(() => ({
    lost: document.getElementById("service-lost").hidden
      ? null
      : [document.getElementById("service-lost-title").textContent, document.getElementById("service-lost-how").textContent],
    scanStatus: document.getElementById("scan-status").hidden ? "" : document.getElementById("scan-status").textContent,
    scanDisabled: document.getElementById("scan-button").disabled,
    banner: document.getElementById("banner").hidden ? "" : document.getElementById("banner").textContent,
    scenario: companion.scenario,
    mood: companion.mood,
    note: document.getElementById("rovu-note").textContent,
    timers: [overviewTimer, companion.rotateTimer, companion.returnTimer],
  }));
}

// Requests made during `ms` milliseconds.
async function requestsDuring(browser, ms) {
  const before = browser.requests.length;
  await browser.page.waitForTimeout(ms);
  return browser.requests.slice(before);
}

test("Scan after the service stopped: one clear state, nothing left scanning, no more requests", async () => {
  const { service, browser, page } = await opened();
  try {
    // The scan the service starts by itself ends first: while it runs the button is off, and on a
    // slow machine the page could notice the stop before the click.
    await page.locator("#scan-button:not([disabled])").waitFor();
    await service.stop();
    await page.getByRole("button", { name: "Scan entire computer" }).click();
    await page.locator("#service-lost").waitFor();
    const shown = await waiting(page);
    assert.deepEqual(shown.lost, [STOPPED, "Run corvane serve again and open the new address it prints."]);
    assert.equal(await page.locator("#service-lost-how code").textContent(), "corvane serve");
    assert.equal(shown.scanStatus, "", "no “Scanning this computer…” left behind");
    assert.equal(shown.banner, "", "no “Failed to fetch”");
    assert.equal(shown.scanDisabled, true);
    assert.deepEqual([shown.scenario, shown.mood], ["service-stopped", "worry"]);
    assert.equal(shown.note, "Velmora has stopped, so nothing here changes now.");
    assert.deepEqual(shown.timers, [null, null, null]);
    await screenshots(page, "service-stopped", [[1280, 800], [500, 700]]);

    // The other pages ask nothing either, and say why where they would have shown their data.
    assert.deepEqual(await requestsDuring(browser, 500), []);
    const before = browser.requests.length;
    for (const name of ["Storage", "Search", "History", "Permissions", "Servers & skills"]) {
      await page.getByRole("button", { name, exact: true }).click();
    }
    await page.getByRole("button", { name: "Storage", exact: true }).click();
    assert.equal(await page.locator("#page-memory .status").textContent(), STOPPED);
    assert.deepEqual(browser.requests.slice(before).filter((url) => new URL(url).pathname.startsWith("/api/")), []);
    assert.equal(await page.locator("#service-lost").isVisible(), true);
    assert.deepEqual(browser.errors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), []);
  } finally {
    await browser.close();
    await service.stop();
  }
});

test("a scan in progress when the service stops: the polling ends with the state, Rovu stops scanning", async () => {
  const { service, browser, page } = await opened();
  try {
    // The service reports a full scan running until it is stopped; then its address refuses.
    let stopped = false;
    await page.route(
      (url) => url.pathname === "/api/overview",
      async (route) => {
        if (stopped) return route.continue();
        const response = await route.fetch();
        return route.fulfill({ response, json: { ...(await response.json()), scanning: true, scanning_deep: true } });
      },
    );
    await page.evaluate(() => loadOverview());
    assert.equal(await page.locator("#scan-status").textContent(), "Scanning this computer…");
    assert.equal(await page.evaluate(() => companion.scenario), "library-scanning");
    assert.notEqual(await page.evaluate(() => overviewTimer), null, "the page polls while scanning");

    await service.stop();
    stopped = true;
    await page.locator("#service-lost").waitFor({ timeout: 10000 });
    const shown = await waiting(page);
    assert.equal(shown.scanStatus, "");
    assert.equal(shown.scenario, "service-stopped");
    assert.deepEqual(shown.timers, [null, null, null]);
    // Two polling periods pass without a request.
    assert.deepEqual(await requestsDuring(browser, 3200), []);
  } finally {
    await browser.close();
    await service.stop();
  }
});

test("a 401 from a newer run says the page is from an older one; the window says to reopen Velmora", async () => {
  // The window names itself in its user agent, and words the way back for a window.
  const { service, browser, page } = await opened({ userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 Velmora" });
  try {
    await page.route(
      (url) => url.pathname.startsWith("/api/"),
      (route) => route.fulfill({ status: 401, json: { error: "The access token is missing or wrong." } }),
    );
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.locator("#service-lost").waitFor();
    const shown = await waiting(page);
    assert.deepEqual(shown.lost, [REPLACED, "Close this window and reopen Velmora."]);
    assert.equal(shown.scenario, "service-replaced");
    assert.equal(await page.locator("#page-sessions .status").textContent(), "Search failed: " + REPLACED);
    assert.equal(await page.evaluate(() => ses.running), false);
    assert.deepEqual(await requestsDuring(browser, 500), []);
  } finally {
    await browser.close();
    await service.stop();
  }
});
