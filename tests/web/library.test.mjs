// "This Mac": summary, install cards, the file drawer and the full scan with its polling.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, screenshots, startService } from "./harness.mjs";
import { standardHome } from "./fixtures.mjs";

let service;
let browser;

function overview(extra) {
  const files = [];
  for (let i = 0; i < 250; i += 1) files.push({ kind: "skill", tool: "claude", scope: "global", path: `/h/.claude/skills/s${i}/SKILL.md`, project: null, bundled: false });
  files.push({ kind: "mcp", tool: null, scope: "project", path: "/h/code/app/.mcp.json", project: "/h/code/app", bundled: false });
  return {
    deep: false,
    error: null,
    files,
    home: "/h",
    initial_scan_completed: false,
    installs: [
      {
        tool: "claude",
        label: "Claude Code",
        present: true,
        homes: ["/h/.claude", "/h/.config/claude"],
        binaries: ["/usr/local/bin/claude"],
        locations: [],
      },
      {
        tool: "codex",
        label: "Codex",
        present: true,
        homes: ["/h/.codex"],
        binaries: [],
        locations: [
          { path: "/h/.codex", label: "Shared Codex state", detail: "", category: "state" },
          { path: "/usr/bin/codex", label: "Codex CLI", detail: "", category: "cli" },
        ],
      },
      { tool: "opencode", label: "OpenCode", present: false, homes: [], binaries: [], locations: [] },
      { tool: "cursor", label: "Cursor", present: false, homes: [], binaries: [], locations: [] },
    ],
    projects: ["/h/code/app"],
    protected_locations_skipped: false,
    scanned_dirs: 0,
    scanning: false,
    scanning_deep: false,
    store: "/h/Library/Application Support/Velmora",
    truncated: false,
    ...extra,
  };
}

before(async () => {
  service = await startService(standardHome());
  browser = await launch(service);
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

test("install cards, summary and the file drawer with its 200-row cap", async () => {
  const { page } = browser;
  await page.route("**/api/overview", (route) => route.fulfill({ json: overview() }));
  await page.route("**/api/memory", (route) => route.fulfill({ json: { tools: [{ disk_bytes: 1024 }, { disk_bytes: 512 }] } }));
  await page.goto(service.url);
  await page.waitForSelector(".install-card");

  const summary = await page.locator(".summary-cell").allInnerTexts();
  assert.deepEqual(summary.map((t) => t.replace(/\s+/g, " ")), ["2 / 4 Agents detected", "251 Files found", "1 Project", "1.5 KB Session & app data"]);

  const claude = page.locator(".install-card").nth(0);
  assert.equal(await claude.locator(".install-label").textContent(), "Settings and data");
  assert.equal(await claude.locator(".install-main .path").textContent(), "/h/.claude");
  assert.equal(await claude.locator(".more-places summary").textContent(), "2 more locations");
  await claude.locator(".more-places summary").click();
  const more = await claude.locator(".more-places li").allInnerTexts();
  assert.deepEqual(more.map((t) => t.replace(/\s+/g, " ").trim()), [
    "Detected location State /h/.config/claude",
    "Detected location CLI /usr/local/bin/claude",
  ]);
  const codex = page.locator(".install-card").nth(1);
  assert.equal(await codex.locator(".install-label").textContent(), "Shared Codex state");
  assert.equal(await codex.locator(".more-places summary").textContent(), "1 more location");
  const opencode = page.locator(".install-card").nth(2);
  assert.equal(await opencode.locator(".badge").textContent(), "Not found");
  assert.equal(await opencode.locator(".hint").textContent(), "No settings folder found");
  assert.equal(await page.locator("#store-line").textContent(), "Settings store · /h/Library/Application Support/Velmora");

  assert.equal(await page.locator("#file-count").textContent(), "(251)");
  await page.locator("#files-drawer summary").click();
  assert.equal(await page.locator("#file-rows tr").count(), 200);
  assert.equal(await page.locator("#file-hint").textContent(), "Showing the first 200 of 251.");
  await page.getByRole("button", { name: "Skills", exact: true }).click();
  assert.equal(await page.getByRole("button", { name: "Skills", exact: true }).getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#file-hint").textContent(), "Showing the first 200 of 250.");
  await page.getByRole("button", { name: "Servers", exact: true }).click();
  const row = await page.locator("#file-rows tr").first().locator("td").allInnerTexts();
  assert.deepEqual(row, ["Servers", "—", "Project", "/h/code/app"]);
  assert.equal(await page.locator("#file-hint").isHidden(), true);
  await page.getByRole("button", { name: "Hooks", exact: true }).click();
  assert.equal(await page.locator("#file-hint").textContent(), "Nothing in this group.");
  await page.getByRole("button", { name: "All", exact: true }).click();
  await screenshots(page, "library-drawer");
  await page.unrouteAll();
});

test("an empty home gets a short guide instead of an empty inventory", async () => {
  const { page } = browser;
  const none = overview().installs.map((install) => ({ ...install, present: false, homes: [], binaries: [], locations: [] }));
  await page.route("**/api/overview", (route) => route.fulfill({ json: overview({ installs: none, files: [], projects: [] }) }));
  await page.goto(service.url);
  await page.locator("#empty-guide").waitFor();
  assert.equal(await page.locator("#empty-guide h2").textContent(), "No coding agent found yet");
  assert.equal(await page.locator("#empty-guide p").last().textContent(), "Install one of them, then choose Scan entire computer.");
  assert.ok(!(await page.locator("#rovu").textContent()).includes("Everything is gathered in one place."));
  await screenshots(page, "library-empty");
  // Once an agent is found, the guide goes.
  await page.unrouteAll();
  await page.route("**/api/overview", (route) => route.fulfill({ json: overview() }));
  await page.evaluate(() => loadOverview());
  assert.equal(await page.locator("#empty-guide").count(), 0);
  await page.unrouteAll();
});

test("a full scan disables the button, polls every 1.5 s and ends with the rescan label", async () => {
  const { page } = browser;
  const requests = [];
  let calls = 0;
  await page.route("**/api/overview", (route) => {
    calls += 1;
    requests.push({ at: Date.now(), path: "overview" });
    const scanning = calls >= 2 && calls <= 4;
    return route.fulfill({ json: overview({ scanning, scanning_deep: scanning, initial_scan_completed: calls > 4, deep: calls > 4 }) });
  });
  await page.route("**/api/scan/**", (route) => {
    requests.push({ at: Date.now(), path: new URL(route.request().url()).pathname, body: route.request().postData() });
    return route.fulfill({ json: { protected_locations_included: false, scanning: true } });
  });
  await page.route("**/api/rescan", (route) => {
    requests.push({ path: "/api/rescan" });
    return route.abort();
  });
  await page.goto(service.url);
  await page.waitForSelector(".install-card");
  assert.equal(await page.locator("#scan-button").textContent(), "Scan entire computer");
  await page.locator("#scan-button").click();
  await page.waitForFunction(() => document.getElementById("scan-status").textContent === "Scanning this computer…");
  assert.equal(await page.locator("#scan-button").isDisabled(), true);
  await page.waitForFunction(() => document.getElementById("scan-button").textContent === "Rescan my computer", null, { timeout: 15000 });
  assert.equal(await page.locator("#scan-button").isDisabled(), false);
  assert.equal(await page.locator("#scan-status").isHidden(), true);

  const deep = requests.filter((r) => r.path === "/api/scan/deep");
  assert.equal(deep.length, 1);
  assert.equal(deep[0].body, "{}");
  assert.equal(requests.filter((r) => r.path === "/api/rescan").length, 0);
  const polls = requests.filter((r) => r.path === "overview").slice(1);
  assert.equal(polls.length, 4);
  for (let i = 2; i < polls.length; i += 1) {
    const gap = polls[i].at - polls[i - 1].at;
    assert.ok(gap >= 1400 && gap < 3000, `poll gap ${gap} ms`);
  }
  await page.unrouteAll();
});

test("scan status lines after a scan", async () => {
  const { page } = browser;
  const cases = [
    [{ truncated: true, deep: true, protected_locations_skipped: true }, "Scan stopped early. Some files may be missing."],
    [{ deep: true, protected_locations_skipped: true }, "Some protected locations were skipped."],
    [{ scanning: true, scanning_deep: false }, "Refreshing agent settings…"],
  ];
  for (const [extra, text] of cases) {
    await page.route("**/api/overview", (route) => route.fulfill({ json: overview(extra) }));
    await page.goto(service.url);
    await page.waitForSelector(".install-card");
    assert.equal(await page.locator("#scan-status").textContent(), text);
    await page.unrouteAll();
  }
});
