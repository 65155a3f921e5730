// Everything stays within reach: every popover and menu opens inside the window and its choices
// can be clicked, wide and narrow (below 600 px as a sheet along the bottom), and the stacked side
// header keeps its height on a short page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, openPage, screenshots, startService } from "./harness.mjs";
import { standardHome } from "./fixtures.mjs";

let service;
let browser;

before(async () => {
  service = await startService(standardHome());
  browser = await launch(service);
  await openPage(browser, service);
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

const WIDE = [1280, 800];
const NARROW = [500, 700];

async function show(page, name) {
  await page.getByRole("button", { name, exact: true }).click();
}

// The panel's box lies inside the window (with the sheet's margins below 600 px).
async function assertInside(page, panel, what) {
  const box = await panel.boundingBox();
  const { width, height } = page.viewportSize();
  assert.ok(box, `${what}: not shown`);
  const where = `${what} at ${width} px: x ${box.x}..${box.x + box.width}, y ${box.y}..${box.y + box.height}`;
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height, where);
  if (width < 600) assert.ok(Math.abs(box.width - (width - 16)) <= 1, `${where}: a full-width sheet`);
}

// Each popover and menu of the catalog, permissions and search pages: how to open it, and one of
// its choices with what choosing it changes (`check`), or only its reach (`trial`).
const PANELS = [
  {
    page: "Servers & skills",
    what: "catalog type",
    open: (page) => page.locator("#type-button").click(),
    panel: (page) => page.locator("#type-popover"),
    choose: (panel) => panel.getByRole("button", { name: "Skills" }).click(),
    check: async (page) => {
      assert.equal(await page.locator("#type-label").textContent(), "Skills");
      await page.locator("#type-button").click();
      await page.locator("#type-popover").getByRole("button", { name: "All types" }).click();
    },
  },
  {
    page: "Servers & skills",
    what: "catalog filter",
    open: (page) => page.locator("#filter-button").click(),
    panel: (page) => page.locator("#filter-popover"),
    choose: async (panel) => {
      await panel.getByRole("button", { name: "One project" }).click();
      await panel.getByRole("button", { name: "Clear" }).click();
      await panel.getByRole("button", { name: "Done" }).click();
    },
    check: async (page) => assert.equal(await page.locator("#filter-popover").isHidden(), true),
  },
  {
    page: "Servers & skills",
    what: "catalog row menu",
    open: (page) => page.locator("#catalog-list .row").first().locator(".menu-trigger").click(),
    panel: (page) => page.locator("#catalog-list .menu:not([hidden])"),
    choose: (panel) => panel.getByRole("menuitem", { name: "Edit" }).click(),
    check: async (page) => {
      assert.equal(await page.locator("#editor").isVisible(), true);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator("#editor").isVisible(), false);
    },
  },
  {
    page: "Permissions",
    what: "permissions effect",
    open: (page) => page.getByRole("button", { name: "Effect" }).click(),
    panel: (page) => page.locator("#page-permissions .picker > .popover[role=menu]:not([hidden])"),
    choose: (panel) => panel.getByRole("menuitemradio", { name: "Allowed" }).click(),
    check: async (page) => {
      assert.equal(await page.locator("#page-permissions .pill").first().textContent(), "Allowed×");
      await page.locator("#page-permissions .pill-remove").first().click();
    },
  },
  {
    page: "Permissions",
    what: "permissions filter",
    open: (page) => page.locator("#page-permissions").getByRole("button", { name: "Filter", exact: true }).click(),
    panel: (page) => page.locator("#page-permissions .filter-popover"),
    choose: async (panel) => {
      await panel.getByRole("button", { name: "Every project" }).click();
      await panel.getByRole("button", { name: "Clear" }).click();
      await panel.getByRole("button", { name: "Done" }).click();
    },
    check: async (page) => assert.equal(await page.locator("#page-permissions .filter-popover").isHidden(), true),
  },
  {
    page: "Permissions",
    what: "permissions row menu",
    open: (page) => page.locator("#page-permissions .menu-trigger").first().click(),
    panel: (page) => page.locator("#page-permissions .menu:not([hidden])"),
    // Its choices write files; here it only matters that they can be reached.
    choose: async (panel) => {
      for (const item of await panel.getByRole("menuitem").all()) await item.click({ trial: true });
      await panel.page().keyboard.press("Escape");
    },
    check: async (page) => assert.equal(await page.locator("#page-permissions .menu:not([hidden])").count(), 0),
  },
  {
    page: "Search",
    what: "search agents",
    open: (page) => page.getByRole("button", { name: "Agents" }).click(),
    panel: (page) => page.locator(".ses-agents"),
    choose: async (panel) => {
      await panel.getByText("Codex").click();
      await panel.getByText("Codex").click();
    },
    check: async (page) => {
      assert.equal(await page.locator(".ses-agents input[value=codex]").isChecked(), true);
      await page.keyboard.press("Escape");
    },
  },
  {
    page: "Search",
    what: "search filter",
    open: (page) => page.locator("#page-sessions").getByRole("button", { name: "Filter", exact: true }).click(),
    panel: (page) => page.locator(".ses-filters"),
    choose: async (panel) => {
      await panel.locator("#ses-sort").selectOption("turns-desc");
      await panel.getByRole("button", { name: "Clear" }).click();
      await panel.getByRole("button", { name: "Done" }).click();
    },
    check: async (page) => assert.equal(await page.locator("#ses-sort").inputValue(), "updated-desc"),
  },
];

for (const [width, height] of [WIDE, NARROW]) {
  test(`at ${width} px every popover and menu opens inside the window and its choices can be clicked`, async () => {
    const { page } = browser;
    await page.setViewportSize({ width, height });
    for (const item of PANELS) {
      await show(page, item.page);
      await page.locator(".is-shown .toolbar").first().waitFor();
      if (item.what.endsWith("row menu")) await page.locator(".is-shown .menu-trigger").first().waitFor();
      await item.open(page);
      const panel = item.panel(page);
      await panel.waitFor();
      await assertInside(page, panel, item.what);
      await item.choose(panel);
      await item.check(page);
    }
    assert.deepEqual(browser.errors, []);
  });
}

test("screenshots of open popovers, wide and as a sheet", async () => {
  const { page } = browser;
  await page.setViewportSize({ width: 1280, height: 800 });
  await show(page, "Servers & skills");
  await page.locator("#filter-button").click();
  await screenshots(page, "reach-catalog-filter", [WIDE, NARROW]);
  await page.locator("#filter-done").click();
  await show(page, "Search");
  await page.locator("#page-sessions").getByRole("button", { name: "Filter", exact: true }).click();
  await screenshots(page, "reach-search-filter", [WIDE, NARROW]);
  await page.keyboard.press("Escape");
});

test("the stacked side header keeps its own height on a short page", async () => {
  const { page } = browser;
  await page.setViewportSize({ width: 500, height: 700 });
  const side = () => page.locator(".side").evaluate((node) => node.getBoundingClientRect().height);
  await show(page, "This computer");
  const onLongPage = await side();
  await show(page, "History");
  await page.locator("#history-empty").waitFor();
  assert.equal(await side(), onLongPage);
  assert.ok(onLongPage < 200, `side header ${onLongPage} px high`);
  await screenshots(page, "reach-history-short", [NARROW]);
});
