// axe-core on every page and the states a user opens (editor, review, menus, storage groups, a
// conversation, a change in History) at 1280 and 500 px: no serious or critical violation.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";
import { launch, openPage, screenshots, startService, writeFiles } from "./harness.mjs";
import { standardHome } from "./fixtures.mjs";
import { claudeSessions, permissionHome, storageHome } from "./pages_fixture.mjs";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const WIDTHS = [1280, 500];

let service;
let browser;

before(async () => {
  service = await startService(async (home) => {
    writeFiles(home, standardHome());
    permissionHome(home);
    claudeSessions(home, 3, (i) => `Tune the lexer module, step ${i}`);
    storageHome(home);
  });
  // Reduced motion: colours are measured as they rest, not halfway through a fade.
  browser = await launch(service, { bypassCSP: true, reducedMotion: "reduce" });
  await openPage(browser, service);
  // One change in History to open.
  const saved = await fetch(service.origin + "/api/catalog", {
    method: "POST",
    headers: { "Content-Type": "application/json", ...service.headers },
    body: JSON.stringify({ kind: "mcp", name: "axe-check", scope: "global", command: "axe-server", targets: ["cursor"] }),
  });
  assert.equal(saved.status, 200);
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

// The serious and critical violations on the page as it stands, each as "rule: target".
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(async () => {
    const answer = await window.axe.run(document, { resultTypes: ["violations"] });
    return answer.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} (${n.failureSummary.split("\n").slice(1, 2).join("").trim()})`));
  });
  return result;
}

async function show(page, name) {
  await page.click(`.nav-button[data-page="${name}"]`);
  await page.locator(`#page-${name}`).waitFor({ state: "visible" });
}

// Each state opened in turn; what it opens is closed again before the next.
const STATES = [
  ["library", async (page) => { await show(page, "library"); await page.locator(".install-card").first().waitFor(); }],
  ["catalog", async (page) => { await show(page, "catalog"); await page.locator("#catalog-list .tree").first().waitFor(); }],
  ["catalog filter", async (page) => {
    await page.getByRole("button", { name: /^Filter/ }).first().click();
    await page.locator(".popover:not([hidden])").first().waitFor();
  }],
  ["catalog row menu", async (page) => {
    await page.keyboard.press("Escape");
    await page.locator("#page-catalog .menu-trigger").first().click();
    await page.locator(".menu:not([hidden])").first().waitFor();
  }],
  ["editor", async (page) => {
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "+ Add server" }).click();
    await page.locator("#editor[open]").waitFor();
    await page.locator("#ed-name").fill("axe-new");
    await page.locator("#ed-command").fill("axe-new-server --flag");
  }],
  ["review", async (page) => {
    await page.locator("#editor-submit").click();
    await page.locator("#review[open]").waitFor();
  }],
  ["permissions", async (page) => {
    await page.locator("#review-back").click();
    await page.keyboard.press("Escape");
    await page.locator("#editor[open]").waitFor({ state: "detached" }).catch(() => {});
    await show(page, "permissions");
    await page.locator("#page-permissions .button, #page-permissions button").first().waitFor();
  }],
  ["storage groups", async (page) => {
    await show(page, "memory");
    await page.locator(".mem-card details.mem-groups > summary").first().click();
  }],
  ["search conversation", async (page) => {
    await show(page, "sessions");
    await page.locator(".ses-card").first().waitFor();
    await page.locator(".ses-card .ses-toggle").first().click();
    await page.locator(".ses-conversation .ses-message, .ses-conversation p").first().waitFor();
  }],
  ["history change", async (page) => {
    await show(page, "history");
    await page.locator(".history-item .history-toggle").first().click();
    await page.locator(".history-file").first().waitFor();
  }],
];

for (const width of WIDTHS) {
  test(`no serious or critical violation on any page or open state at ${width} px`, async () => {
    const { page } = browser;
    await page.setViewportSize({ width, height: 800 });
    await page.goto(service.url);
    await page.locator(".install-card").first().waitFor();
    const found = [];
    for (const [name, open] of STATES) {
      await open(page);
      for (const v of await violations(page)) found.push(`${name}: ${v}`);
    }
    await screenshots(page, `a11y-${width}`, [[width, 800]]);
    assert.deepEqual(found, []);
  });
}
