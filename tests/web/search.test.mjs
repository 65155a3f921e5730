// The "Search" page against the real service: typing, stale answers, paging, filters, excerpts,
// conversations, and transcripts that hold markup.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {screenshots} from "./harness.mjs";
import {openOn, recordPosts} from "./pages_harness.mjs";
import {claudeSessions, openCodeSession} from "./pages_fixture.mjs";

const XSS = 'Evil <script>window.pwned=1</script> <img src=x onerror="window.pwned=2"> parser';
const MARKUP_FOLDER = "<img src=x onerror=window.pwned=3>";
let service, browser, page;

function fill(home) {
  claudeSessions(home, 30, (i) => `Tune the lexer module, step ${i}`);
  // OpenCode's titles and folders reach the page as written; transcript texts come cleaned of tags.
  openCodeSession(home, {id: "ses_xss", title: XSS, directory: "/code/" + MARKUP_FOLDER, created: Date.now() - 86400 * 3000,
    updated: Date.now() - 86400 * 3000, text: "an onerror handler in " + XSS});
  openCodeSession(home, {id: "ses_zero", title: "Zero created parser", directory: "/code/shop", created: 0,
    updated: Date.now() - 86400 * 1000 * 2, text: "the zero created parser session"});
}

before(async () => {
  ({service, browser, page} = await openOn(fill, "sessions"));
  await page.locator("#page-sessions .status", {hasText: "32 sessions"}).waitFor();
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

const section = () => page.locator("#page-sessions");
const status = () => section().locator(".status");
const cards = () => section().locator(".ses-card");
const searchBox = () => section().locator("input[type=search]");

async function submit(query) {
  await searchBox().fill(query);
  await searchBox().press("Enter");
}

test("the first visit lists recent sessions", async () => {
  assert.equal(await cards().count(), 12);
  assert.equal(await section().locator(".ses-more").textContent(), "Show 12 more");
  const first = cards().first();
  assert.equal(await first.locator(".ses-title").textContent(), "Tune the lexer module, step 0");
  assert.equal(await first.locator(".ses-project").textContent(), "shop");
  assert.equal(await first.locator("[title='User messages in this conversation']").textContent(), "1 turn");
  await screenshots(page, "search");
});

test("typing waits 220 ms after the last key and sends one search", async () => {
  const posts = recordPosts(page, "/api/sessions/search");
  await searchBox().fill("");
  await searchBox().pressSequentially("ab", {delay: 40});
  await page.waitForTimeout(120);
  assert.equal(posts.length, 0);
  await page.waitForTimeout(400);
  assert.deepEqual(posts, [{query: "ab", tools: ["claude", "codex", "opencode", "cursor"], mode: "exact"}]);
  await status().filter({hasText: "0 sessions"}).waitFor();
  assert.equal(await section().locator(".empty").textContent(), "No conversations match that search.");
});

test("30 hits show 12 cards, then 24, then all", async () => {
  await submit("lexer");
  await status().filter({hasText: "30 sessions"}).waitFor();
  const more = section().locator(".ses-more");
  assert.equal(await cards().count(), 12);
  assert.equal(await more.textContent(), "Show 12 more");
  await more.click();
  assert.equal(await cards().count(), 24);
  assert.equal(await more.textContent(), "Show 6 more");
  await more.click();
  assert.equal(await cards().count(), 30);
  assert.equal(await more.isHidden(), true);
  // Exact mode marks the whole query wherever it occurs, whatever its case.
  const marks = await cards().first().locator(".ses-excerpt mark").allTextContents();
  assert.ok(marks.length > 0 && marks.every((text) => text.toLowerCase() === "lexer"), marks.join());
});

test("each result is drawn once: a second draw or the same answer again keeps the cards, the paging and what is open", async () => {
  await submit("lexer");
  await status().filter({hasText: "30 sessions"}).waitFor();
  // (the third card: the conversations of the first two are read later, by another test)
  await cards().nth(2).locator(".ses-toggle").click();
  await cards().nth(2).locator(".ses-conversation").waitFor();
  await cards().nth(2).evaluate((card) => { card.dataset.probe = "kept"; });
  // "Show 12 more" right after the cards appear, with the page drawing its results again at once.
  await section().locator(".ses-more").click();
  await page.evaluate(() => renderSessions());
  assert.equal(await cards().count(), 24);
  // The same search answered again by itself (as on a later visit) keeps the paging too.
  await page.evaluate(() => searchSessions("lexer", false));
  assert.equal(await cards().count(), 24);
  assert.equal(await cards().nth(2).getAttribute("data-probe"), "kept");
  assert.equal(await cards().nth(2).locator(".ses-toggle").getAttribute("aria-expanded"), "true");
  // A different search starts again from the first page, with fresh cards.
  await submit("step 1");
  await status().filter({hasText: /^(?!30 )\d+ sessions?$/}).waitFor();
  assert.ok((await cards().count()) <= 12);
  await submit("lexer");
  await status().filter({hasText: "30 sessions"}).waitFor();
  assert.equal(await cards().count(), 12);
  assert.equal(await cards().nth(2).locator(".ses-toggle").getAttribute("aria-expanded"), "false");
});

test("an older answer that arrives late is ignored", async () => {
  await page.route("**/api/sessions/search", async (route) => {
    if (route.request().postDataJSON().query === "parser") await new Promise((resolve) => setTimeout(resolve, 1200));
    await route.fallback();
  });
  await submit("parser");
  await submit("lexer");
  await status().filter({hasText: "30 sessions"}).waitFor();
  await page.waitForTimeout(1600);
  await page.unroute("**/api/sessions/search");
  assert.equal(await status().textContent(), "30 sessions");
  assert.equal(await cards().count(), 12);
});

test("creation time 0 reads Unknown and is hidden by a Created filter", async () => {
  await submit("zero created");
  await status().filter({hasText: "1 session"}).waitFor();
  assert.equal(await cards().first().locator(".ses-title").textContent(), "Zero created parser");
  assert.ok((await cards().first().locator(".ses-foot").innerText()).includes("Created Unknown"));

  await section().locator("button", {hasText: "Filter"}).click();
  await section().getByLabel("Created").selectOption({label: "Past week"});
  assert.equal(await status().textContent(), "0 sessions of 1");
  assert.equal(await section().locator(".empty").textContent(), "No conversations match that search.");
  assert.equal(await section().locator(".pill").innerText(), "Created: Past week\n×");
  assert.equal(await section().locator(".counter").textContent(), "1");
  await section().getByLabel("Sort by").selectOption({label: "Most turns"});
  assert.equal(await section().locator(".counter").textContent(), "2");
  await screenshots(page, "search-filters");
  await page.keyboard.press("Escape");
  await section().locator(".pill-remove[title='Remove Created: Past week']").click();
  assert.equal(await status().textContent(), "1 session");
  await section().locator("button", {hasText: "Filter"}).click();
  await section().locator(".filter-popover button", {hasText: "Clear"}).click();
  await section().locator(".filter-popover button", {hasText: "Done"}).click();
  assert.equal(await section().locator(".pill").count(), 0);
  assert.equal(await section().locator(".counter").isHidden(), true);
});

test("markup in a transcript stays text in the card and in the conversation", async () => {
  const reads = recordPosts(page, "/api/sessions/messages");
  await submit("onerror");
  await status().filter({hasText: "1 session"}).waitFor();
  const card = cards().first();
  assert.equal(await card.locator(".ses-title").textContent(), XSS);
  assert.equal(await card.locator(".ses-project").textContent(), MARKUP_FOLDER);
  assert.equal(await card.locator(".ses-project").getAttribute("title"), MARKUP_FOLDER);
  assert.equal(await card.locator(".ses-excerpt mark").first().textContent(), "onerror");

  // The service cleans message texts; the page must keep any markup inert all the same.
  await page.route("**/api/sessions/messages", (route) => route.fulfill({contentType: "application/json",
    body: JSON.stringify({messages: [{role: "user", text: XSS, timestamp: 1765000000}, {role: "assistant", text: "<b>ok</b>", timestamp: 0}]})}));
  const toggle = card.locator(".ses-toggle");
  await toggle.click();
  await card.locator(".ses-message").first().waitFor();
  await page.unroute("**/api/sessions/messages");
  assert.equal(await toggle.textContent(), "Hide conversation");
  assert.deepEqual(await card.locator(".ses-message-head strong").allTextContents(), ["You", "Assistant"]);
  assert.deepEqual(await card.locator(".ses-message-text").allTextContents(), [XSS, "<b>ok</b>"]);
  assert.equal(await card.locator(".ses-message time").count(), 1, "a message without a time shows none");
  assert.equal(await section().locator(".ses-card script, .ses-card img:not(.logo), .ses-card b").count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await screenshots(page, "search-conversation");

  // Closing only hides it; opening again does not read the transcript again.
  await toggle.click();
  assert.equal(await card.locator(".ses-conversation").isHidden(), true);
  await toggle.click();
  assert.equal(await card.locator(".ses-conversation").isVisible(), true);
  assert.equal(reads.length, 1);
});

test("conversation texts while loading, when empty and when the read fails", async () => {
  await submit("lexer");
  await status().filter({hasText: "30 sessions"}).waitFor();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/api/sessions/messages", async (route) => {
    await held;
    const tool = route.request().postDataJSON().path.endsWith("session-0000.jsonl") ? "empty" : "fail";
    if (tool === "empty") return route.fulfill({contentType: "application/json", body: '{"messages":[]}'});
    return route.fulfill({status: 400, contentType: "application/json", body: '{"error":"The file is gone."}'});
  });
  const first = cards().nth(0);
  await first.locator(".ses-toggle").click();
  assert.equal(await first.locator(".ses-conversation").textContent(), "Loading conversation…");
  release();
  await first.locator(".ses-conversation", {hasText: "No readable messages were found in this session."}).waitFor();
  const second = cards().nth(1);
  await second.locator(".ses-toggle").click();
  await second.locator(".ses-conversation", {hasText: "Could not load this conversation. The file is gone."}).waitFor();
  await page.unroute("**/api/sessions/messages");
});

test("with every agent unticked nothing is asked; one agent names the picker", async () => {
  const picker = section().locator("button[aria-label^='Agents:']");
  await picker.click();
  // Each change searches at once, while any agent is left.
  for (const name of ["Claude Code", "Codex", "OpenCode"]) await section().getByLabel(name, {exact: true}).uncheck();
  await status().filter({hasText: "sessions"}).waitFor();
  const posts = recordPosts(page, "/api/sessions/search");
  await section().getByLabel("Cursor", {exact: true}).uncheck();
  await page.waitForTimeout(200);
  assert.equal(await status().textContent(), "Choose at least one agent");
  assert.equal(posts.length, 0);
  assert.equal(await cards().count(), 0);
  await section().getByLabel("Codex", {exact: true}).check();
  assert.equal(await section().locator(".picker-label").first().textContent(), "Codex");
  await status().filter({hasText: "0 sessions"}).waitFor();
  assert.deepEqual(posts.map((body) => body.tools), [["codex"]]);
  await section().getByLabel("Claude Code").check();
  assert.equal(await section().locator(".picker-label").first().textContent(), "2 agents");
  for (const name of ["OpenCode", "Cursor"]) await section().getByLabel(name, {exact: true}).check();
  assert.equal(await section().locator(".picker-label").first().textContent(), "All agents");
  await page.keyboard.press("Escape");
});

test("the first related search builds the index; later ones search it", async () => {
  const statuses = [];
  await page.route("**/api/sessions/search", async (route) => {
    statuses.push(await status().textContent());
    await route.fallback();
  });
  await section().locator(".segment", {hasText: "Related"}).click();
  await status().filter({hasText: "indexed"}).waitFor();
  assert.equal(statuses[0], "Indexing conversations on disk…");
  assert.match(await status().textContent(), /^\d+ sessions? · \d+ indexed$/);
  assert.equal(await cards().first().locator(".ses-excerpt-label").textContent(), "Closest passage");

  await submit("lex lexer");
  await status().filter({hasText: "indexed"}).waitFor();
  assert.equal(statuses[1], "Searching conversations…");
  // Related mode marks each word; the longer word wins where they overlap.
  assert.ok((await cards().first().locator(".ses-excerpt mark").allTextContents()).includes("lexer"));
  await page.unroute("**/api/sessions/search");
  assert.deepEqual(browser.errors.filter((e) => !e.includes("status of 400")), []);
});
