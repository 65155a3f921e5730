// The "Permissions" page against the real service: trees, sources, filters, sync and removal.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {screenshots} from "./harness.mjs";
import {openOn, recordPosts} from "./pages_harness.mjs";
import {permissionHome, writeJson} from "./pages_fixture.mjs";

let home, service, browser, page;

before(async () => {
  ({service, browser, page, home} = await openOn(permissionHome, "permissions"));
  await page.locator("#page-permissions .perm-row").first().waitFor();
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

const section = () => page.locator("#page-permissions");
const status = () => section().locator(".status");
const rowOf = (rule) => section().locator(".perm-row", {has: page.locator(".perm-rule", {hasText: rule})});
const readJson = (file) => JSON.parse(fs.readFileSync(path.join(home, file), "utf8"));

async function pickEffect(label) {
  await section().locator("button[aria-label^='Effect:']").click();
  await section().locator(".popover-item", {hasText: label}).click();
}

test("rules of one effect and source that differ in case share a tree; sources label their rows", async () => {
  await screenshots(page, "permissions");
  assert.equal(await status().textContent(), "5 rules");
  const allowed = section().locator(".perm-section").first();
  assert.equal(await allowed.locator(".section-head").innerText(), "Allowed\n2");

  const tree = allowed.locator(".tree").first();
  assert.deepEqual(await tree.locator(".perm-rule").allTextContents(), ["Bash(ls)", "bash(LS)"]);
  assert.deepEqual(await tree.locator(".scope-marker").allTextContents(), ["Every project", "shop"]);
  assert.equal(await tree.locator(".scope-marker").nth(1).getAttribute("title"), path.join(home, "work", "shop"));
  assert.equal(await tree.locator(".menu-trigger[aria-label='Permission actions']").count(), 2);

  // A remembered approval: no global row exists, so a placeholder stands above the project row.
  const remembered = allowed.locator(".tree").nth(1);
  assert.equal(await remembered.locator(".row-placeholder .scope-marker").textContent(), "Not configured globally");
  assert.equal(await remembered.locator(".row-placeholder .menu-trigger, .row-placeholder .perm-fixed").count(), 0);
  const fixed = remembered.locator(".perm-fixed");
  assert.equal(await fixed.textContent(), "Tool-specific");
  assert.equal(await fixed.getAttribute("title"), "This is shown for visibility and is not safe to copy as a generic rule.");
  assert.equal(await remembered.locator(".menu-trigger").count(), 0);

  const session = rowOf("Approval: on request");
  assert.equal(await session.locator(".perm-fixed").textContent(), "Session only");
  assert.equal(await session.locator(".perm-source").textContent(), "This session");
  assert.equal(await session.locator(".perm-effect").textContent(), "Ask first");
  assert.equal(await session.locator(".menu-trigger").count(), 0);
  assert.deepEqual(await session.locator(".agent").evaluateAll((logos) => logos.map((l) => l.title)),
    ["Claude Code is not configured", "Codex is configured", "OpenCode is not configured", "Cursor is not configured"]);
});

test("filters: effect, scope and search, with pills and the empty texts", async () => {
  await pickEffect("Blocked");
  assert.equal(await status().textContent(), "0 of 5");
  assert.equal(await section().locator(".empty").textContent(), "No manual rules found yet.");
  assert.equal(await section().locator(".picker-label").textContent(), "Blocked");
  assert.equal(await section().locator(".pill").innerText(), "Blocked\n×");
  const pill = section().locator(".pill-remove");
  assert.equal(await pill.getAttribute("title"), "Remove Blocked");
  await pill.click();
  assert.equal(await status().textContent(), "5 rules");

  await section().locator("button", {hasText: "Filter"}).click();
  await section().locator(".segment", {hasText: "One project"}).click();
  assert.equal(await status().textContent(), "2 of 5");
  // Project rows keep their tree's global row (or its placeholder) above them.
  // (trees in the catalog's order: byte-wise, so "WebFetch" before "bash")
  assert.deepEqual(await section().locator(".perm-rule").allTextContents(),
    ["WebFetch(domain:example.com)", "WebFetch(domain:example.com)", "Bash(ls)", "bash(LS)"]);
  await section().locator(".filter-popover button", {hasText: "Clear"}).click();
  await section().locator(".filter-popover button", {hasText: "Done"}).click();
  assert.equal(await section().locator(".filter-popover").isHidden(), true);
  assert.equal(await status().textContent(), "5 rules");

  await section().locator("input[type=search]").fill("  GIT PUSH ");
  assert.equal(await status().textContent(), "1 of 5");
  await section().locator("input[type=search]").fill("nothing like this");
  assert.equal(await section().locator(".empty").textContent(), "No matching rules.");
  await section().locator("input[type=search]").fill("");
});

test("cancelling a removal sends nothing; a menu closes with Escape", async () => {
  const removals = recordPosts(page, "/api/permissions/remove");
  const before = fs.readFileSync(path.join(home, ".claude/settings.json"), "utf8");
  const row = rowOf("Bash(git push:*)");
  await row.locator(".menu-trigger").click();
  const menu = row.locator(".menu");
  assert.deepEqual(await menu.locator(".menu-item").allTextContents(),
    ["Sync to tools", "Sync every project", "Remove matching", "Remove everywhere"]);
  assert.equal(await menu.locator(".menu-note").textContent(), "Codex uses its own approval policy.");
  await screenshots(page, "permissions-menu");
  await menu.locator(".menu-item", {hasText: "Remove everywhere"}).click();
  const question = page.getByRole("alertdialog", {name: "Remove this rule from all known projects and tools?"});
  assert.equal(await question.locator("#confirm-detail").textContent(), "Ask first · Bash(git push:*)");
  assert.deepEqual(await question.getByRole("button").allTextContents(), ["Cancel", "Remove everywhere"]);
  await page.keyboard.press("Escape");
  await question.waitFor({state: "hidden"});
  await page.waitForTimeout(300);
  assert.equal(removals.length, 0);
  assert.equal(fs.readFileSync(path.join(home, ".claude/settings.json"), "utf8"), before);

  await row.locator(".menu-trigger").click();
  assert.equal(await menu.isVisible(), true);
  await page.keyboard.press("Escape");
  assert.equal(await menu.isHidden(), true);
});

test("a synced rule reaches the other tools' files and the page reloads", async () => {
  // The page reloads the rules itself and again once the refreshed overview arrives.
  let reloads = 0;
  const counter = (response) => { if (new URL(response.url()).pathname === "/api/permissions") reloads++; };
  page.on("response", counter);
  const row = rowOf("Bash(ls)").first();
  // The copy shows the files it would change first; "Back" writes nothing.
  await row.locator(".menu-trigger").click();
  await row.locator(".menu-item", {hasText: "Sync to tools"}).click();
  await page.waitForSelector("#review[open]");
  // Claude Code already holds the rule; OpenCode gets it in its own spelling.
  const added = await page.locator("#review .diff-add").allTextContents();
  assert.ok(added.some((line) => line.includes('"ls": "allow"')), added.join("\n"));
  await page.locator("#review-back").click();
  await page.locator("#review").waitFor({state: "hidden"});
  assert.equal(fs.existsSync(path.join(home, ".cursor/cli-config.json")), false);
  assert.equal(fs.existsSync(path.join(home, ".config/opencode/opencode.json")), false);

  await row.locator(".menu-trigger").click();
  await row.locator(".menu-item", {hasText: "Sync to tools"}).click();
  await page.waitForSelector("#review[open]");
  await page.locator("#review-save").click();
  await page.locator("#banner").filter({hasText: "Updated"}).waitFor();
  // Cursor cannot hold a command without its arguments: it is skipped, and the banner says why.
  assert.match(await page.locator("#banner").textContent(),
    /^Updated 1 place\. .*Cursor cannot limit a command to no arguments, so this rule was not copied there\./);

  assert.equal(fs.existsSync(path.join(home, ".cursor/cli-config.json")), false);
  // With none of OpenCode's global files present, a new opencode.json is made.
  assert.equal(readJson(".config/opencode/opencode.json").permission.bash.ls, "allow");
  // After the reload the row shows the rule in Claude Code and OpenCode.
  await page.waitForFunction(() => [...document.querySelectorAll("#page-permissions .perm-row")]
    .some((row) => row.querySelector(".perm-rule").textContent === "Bash(ls)" &&
      row.querySelectorAll(".agents .is-active").length === 2));
  for (let i = 0; i < 50 && reloads < 2; i++) await page.waitForTimeout(100);
  page.off("response", counter);
  const lines = ["That rule is now in step.", "A careful choice, carried across.", "The guardrail is in place."];
  assert.ok(lines.includes(await page.locator("#rovu-note").textContent()));
});

test("removing a rule after saying yes takes it out of the settings file", async () => {
  const row = rowOf("Bash(git push:*)");
  await row.locator(".menu-trigger").click();
  await row.locator(".menu-item", {hasText: "Remove matching"}).click();
  await page.getByRole("alertdialog", {name: "Remove this rule from matching tool settings?"})
    .getByRole("button", {name: "Remove"}).click();
  await rowOf("Bash(git push:*)").waitFor({state: "detached"});
  assert.deepEqual(readJson(".claude/settings.json").permissions.ask, []);
  assert.deepEqual(browser.errors, []);
});

test("a long list draws a page of trees at a time as the end comes into view", async () => {
  const many = await openOn((dir) => writeJson(path.join(dir, ".claude", "settings.json"),
    {permissions: {allow: Array.from({length: 130}, (_, i) => `Bash(step-${String(i).padStart(3, "0")})`)}}), "permissions");
  try {
    const rows = many.page.locator("#page-permissions .perm-row");
    await rows.first().waitFor();
    assert.equal(await many.page.locator("#page-permissions .status").textContent(), "130 rules");
    assert.equal(await many.page.locator("#page-permissions .section-count").textContent(), "130");
    assert.equal(await rows.count(), 50);
    for (let i = 0; i < 20 && (await rows.count()) < 130; i++) {
      await many.page.mouse.wheel(0, 4000);
      await many.page.waitForTimeout(150);
    }
    assert.equal(await rows.count(), 130);
    assert.equal(await rows.last().locator(".perm-rule").textContent(), "Bash(step-129)");
  } finally {
    await many.browser.close();
    await many.service.stop();
  }
});
