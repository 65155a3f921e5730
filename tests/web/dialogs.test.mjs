// The page's own dialogs: the question before a removal (never the browser's box) and the review
// of what a save would write.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launch, openPage, screenshots, startService } from "./harness.mjs";
import { standardHome } from "./fixtures.mjs";

let service;
let browser;
const nativeDialogs = [];

before(async () => {
  service = await startService(standardHome());
  browser = await launch(service);
  browser.page.on("dialog", (dialog) => {
    nativeDialogs.push(dialog.message());
    return dialog.dismiss();
  });
  await openPage(browser, service);
  await browser.page.getByRole("button", { name: "Servers & skills" }).click();
  await browser.page.waitForSelector("#catalog-list .tree");
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

const row = (page, name) => page.locator(".row").filter({ has: page.locator(".name", { hasText: name }) }).first();
const focused = (page) => page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.textContent);

test("removing asks in the page: Tab stays inside, Escape cancels and focus goes back to the menu", async () => {
  const { page } = browser;
  const codex = path.join(service.home, ".codex/config.toml");
  const before = readFileSync(codex, "utf8");
  const docs = row(page, "docs");
  await docs.locator(".menu-trigger").click();
  await docs.getByRole("menuitem", { name: "Remove" }).click();

  const dialog = page.getByRole("alertdialog", { name: "Remove docs from the tool settings where it was found?" });
  await dialog.waitFor();
  assert.equal(await dialog.locator("#confirm-detail").textContent(), "Command · docs-server");
  assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["Cancel", "Remove"]);
  await screenshots(page, "dialog-remove", [[1280, 800], [500, 700]]);

  // The safe choice has the focus; Tab and Shift+Tab go round the two buttons only.
  const order = [await focused(page)];
  for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    order.push(await focused(page));
  }
  assert.deepEqual(order, ["Cancel", "Remove", "Cancel", "Remove", "Cancel", "Remove"]);

  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await focused(page), "More actions");
  assert.ok(await docs.locator(".menu-trigger").evaluate((node) => node === document.activeElement));
  assert.equal(readFileSync(codex, "utf8"), before, "nothing was removed");

  // The cancel button answers the same; the action button removes.
  await docs.locator(".menu-trigger").click();
  await docs.getByRole("menuitem", { name: "Remove" }).click();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal(readFileSync(codex, "utf8"), before);
  await docs.locator(".menu-trigger").click();
  await docs.getByRole("menuitem", { name: "Remove" }).click();
  await dialog.getByRole("button", { name: "Remove" }).click();
  await page.waitForFunction(() => /^Updated 1 place\./.test(document.getElementById("banner").textContent));
  assert.ok(!readFileSync(codex, "utf8").includes("docs-server"));
  assert.deepEqual(nativeDialogs, []);
  assert.deepEqual(browser.errors, []);
});

test("the review before a save keeps long diff lines inside the dialog, wide and narrow", async () => {
  const { page } = browser;
  const long = "npx -y " + "a-very-long-argument-".repeat(14) + "end";
  await page.getByRole("button", { name: "+ Add server" }).click();
  await page.locator("#ed-name").fill("long-lines");
  await page.locator("#ed-command").fill(long);
  await page.locator("#editor-submit").click();
  const review = page.locator("#review");
  await review.locator(".diff-add").first().waitFor();
  for (const [width, height] of [[1280, 800], [500, 700]]) {
    await page.setViewportSize({ width, height });
    const overflow = await review.evaluate((dialog) => {
      const edge = dialog.getBoundingClientRect().right;
      const lines = [...dialog.querySelectorAll(".diff-line")];
      return {
        lines: lines.length,
        past: lines.filter((line) => line.getBoundingClientRect().right > edge + 0.5).length,
        cut: [...dialog.querySelectorAll(".diff")].filter((diff) => diff.scrollWidth > diff.clientWidth).length,
        dialogScrolls: dialog.querySelector(".editor-body").scrollWidth > dialog.querySelector(".editor-body").clientWidth,
        longShown: lines.some((line) => line.textContent.includes("end\"")),
      };
    });
    assert.ok(overflow.lines > 0 && overflow.longShown, JSON.stringify(overflow));
    assert.deepEqual([overflow.past, overflow.cut, overflow.dialogScrolls], [0, 0, false], `${width} px: ${JSON.stringify(overflow)}`);
  }
  await review.locator(".diff-line", { hasText: 'end"' }).first().scrollIntoViewIfNeeded();
  await screenshots(page, "dialog-review", [[1280, 800], [500, 700]]);
  await review.getByRole("button", { name: "Back" }).click();
  await page.locator("#editor-cancel").click();
  assert.deepEqual(browser.errors, []);
});
