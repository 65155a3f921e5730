// One path through the real service: add a server for all four tools, edit it, apply it,
// remove it, and read every tool's file along the way.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launch, openPage, screenshots, startService } from "./harness.mjs";

let service;
let browser;

const FILES = {
  claude: ".claude.json",
  codex: ".codex/config.toml",
  opencode: ".config/opencode/opencode.json",
  cursor: ".cursor/mcp.json",
};

function toolFiles() {
  return Object.fromEntries(Object.entries(FILES).map(([tool, file]) => [tool, readFileSync(path.join(service.home, file), "utf8")]));
}

before(async () => {
  service = await startService({
    ".claude.json": {},
    ".claude/settings.json": {},
    ".codex/config.toml": "# my codex settings\nmodel = \"o4\"\n",
    ".config/opencode/opencode.json": {},
    ".cursor/mcp.json": { mcpServers: {} },
  });
  browser = await launch(service);
  await openPage(browser, service);
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

test("add, edit, apply and remove a server in every tool", async () => {
  const { page } = browser;
  await page.getByRole("button", { name: "Servers & skills" }).click();
  await page.waitForSelector("#catalog-list .empty");

  // Add.
  await page.getByRole("button", { name: "+ Add server" }).click();
  await page.locator("#ed-name").fill("e2e-notes");
  await page.locator("#ed-command").fill("notes-server");
  await page.locator("#ed-more summary").click();
  await page.locator("#ed-args").fill("--port\n9000");
  await page.locator("#ed-env").fill("NOTES_TOKEN=t0ken");
  await page.locator("#editor-submit").click();
  await page.locator("#review-save").click();
  await page.waitForFunction(() => !document.getElementById("editor").open);
  assert.match(await page.locator("#banner").textContent(), /^Updated 4 places\./);
  await page.waitForSelector(".row .name:text-is('e2e-notes')");
  let files = toolFiles();
  for (const tool of Object.keys(FILES)) assert.ok(files[tool].includes("e2e-notes"), `${tool}: ${files[tool]}`);
  assert.ok(files.codex.startsWith("# my codex settings\nmodel = \"o4\"\n"), files.codex);
  assert.equal(JSON.parse(files.claude).mcpServers["e2e-notes"].env.NOTES_TOKEN, "t0ken");
  const row = page.locator(".row").filter({ has: page.locator(".name", { hasText: "e2e-notes" }) });
  const agents = await row.locator(".agent.is-active").count();
  assert.equal(agents, 4);

  // Edit: the saved token is never shown and is kept.
  await row.locator(".menu-trigger").click();
  await row.getByRole("menuitem", { name: "Edit" }).click();
  assert.equal(await page.locator("#editor-title").textContent(), "Edit e2e-notes");
  assert.equal(await page.locator("#editor-submit").textContent(), "Save changes");
  assert.equal(await page.locator("#ed-env").inputValue(), "NOTES_TOKEN=");
  await page.locator("#ed-command").fill("notes-server-2");
  await page.locator("#editor-submit").click();
  await page.locator("#review-save").click();
  await page.waitForFunction(() => !document.getElementById("editor").open);
  assert.match(await page.locator("#banner").textContent(), /^Updated 4 places\./);
  files = toolFiles();
  assert.equal(JSON.parse(files.claude).mcpServers["e2e-notes"].command, "notes-server-2");
  assert.equal(JSON.parse(files.claude).mcpServers["e2e-notes"].env.NOTES_TOKEN, "t0ken");
  assert.ok(files.codex.includes("notes-server-2"), files.codex);
  await screenshots(page, "catalog-saved");

  // Apply to tools: the files already hold the entry, so nothing is updated, and "Already up to
  // date." is not repeated for each of them.
  await row.locator(".menu-trigger").click();
  await row.getByRole("menuitem", { name: "Apply to tools" }).click();
  await page.waitForFunction(() => document.getElementById("banner").textContent === "Saved.");
  assert.equal(await page.evaluate(() => companion.scenario), "catalog-saved");

  // Remove, after the question in the page's own dialog.
  await row.locator(".menu-trigger").click();
  await row.getByRole("menuitem", { name: "Remove" }).click();
  const question = page.getByRole("alertdialog", { name: "Remove e2e-notes from the shared settings and from each tool?" });
  await question.getByRole("button", { name: "Remove" }).click();
  await page.waitForSelector("#catalog-list .empty");
  assert.match(await page.locator("#banner").textContent(), /^Updated 4 places\./);
  files = toolFiles();
  for (const tool of Object.keys(FILES)) assert.ok(!files[tool].includes("e2e-notes"), `${tool}: ${files[tool]}`);
  assert.ok(files.codex.startsWith("# my codex settings\nmodel = \"o4\"\n"), files.codex);
  assert.equal(await page.evaluate(() => companion.scenario), "catalog-removed");
  assert.deepEqual(browser.errors, []);
});

test("a found server is removed from the tool files after the question, and kept when it is declined", async () => {
  const { page } = browser;
  const cursor = path.join(service.home, FILES.cursor);
  const { writeFileSync } = await import("node:fs");
  writeFileSync(cursor, JSON.stringify({ mcpServers: { found: { command: "found-server" } } }));
  await page.evaluate(() => fetch("/api/rescan", { method: "POST" }));
  await page.waitForFunction(async () => !(await (await fetch("/api/overview")).json()).scanning);
  await page.evaluate(() => loadCatalog());
  const row = page.locator(".row").filter({ has: page.locator(".name", { hasText: "found" }) });
  const question = page.getByRole("alertdialog", { name: "Remove found from the tool settings where it was found?" });
  await row.locator(".menu-trigger").click();
  await row.getByRole("menuitem", { name: "Remove" }).click();
  await question.getByRole("button", { name: "Cancel" }).click();
  await page.waitForTimeout(200);
  assert.ok(readFileSync(cursor, "utf8").includes("found-server"));
  await row.locator(".menu-trigger").click();
  await row.getByRole("menuitem", { name: "Remove" }).click();
  await question.getByRole("button", { name: "Remove" }).click();
  await page.waitForSelector("#catalog-list .empty");
  assert.ok(!readFileSync(cursor, "utf8").includes("found-server"));
});
