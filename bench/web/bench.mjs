// Times the page in headless Chromium against `corvane serve` on a generated home: navigation to
// the drawn library page, to the drawn "Servers & skills" page, and one re-render after typing in
// the catalog's search field. Prints the median of RUNS runs of each.
import { launch, startService } from "../../tests/web/harness.mjs";

const home = process.argv[2];
const runs = Number(process.env.RUNS || 5);
const service = await startService(null, { home });

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

const figures = { library: [], catalog: [], typing: [], files: 0, groups: 0 };
for (let run = 0; run < runs; run += 1) {
  const browser = await launch(service);
  const { page } = browser;
  // Navigation to the library page drawn with the overview.
  await page.goto(service.url, { waitUntil: "commit" });
  const library = await page.evaluate(async () => {
    while (!(typeof state !== "undefined" && state.overview && document.querySelectorAll("#file-rows tr").length > 0)) await new Promise((r) => setTimeout(r, 2));
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return { at: performance.now(), files: state.overview.files.length };
  });
  figures.library.push(library.at);
  figures.files = library.files;

  // Navigation straight into the catalog: the page opens, the button is pressed at once.
  await page.goto(service.url, { waitUntil: "commit" });
  const catalog = await page.evaluate(async () => {
    while (typeof setPage !== "function" || typeof PAGES === "undefined" || !PAGES.catalog) await new Promise((r) => setTimeout(r, 1));
    setPage("catalog");
    while (!(state.catalog && document.querySelector("#catalog-list .tree"))) await new Promise((r) => setTimeout(r, 2));
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return { at: performance.now(), groups: state.catalog.groups.length };
  });
  figures.catalog.push(catalog.at);
  figures.groups = catalog.groups;

  // One keystroke in the search field, to the next drawn frame.
  figures.typing.push(
    await page.evaluate(async (typed) => {
      const input = document.getElementById("catalog-search");
      const start = performance.now();
      input.value = typed;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return performance.now() - start;
    }, "skill-1"),
  );
  await browser.close();
}
await service.stop();

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const line = (label, values, goal) =>
  console.log(`${label.padEnd(44)} ${median(values).toFixed(1).padStart(7)} ms  (goal < ${goal} ms; runs: ${values.map((v) => v.toFixed(0)).join(", ")})`);
console.log(`found files: ${figures.files}, catalog groups: ${figures.groups}, runs: ${runs}`);
line("navigation → library page drawn", figures.library, 200);
line("navigation → \"Servers & skills\" page drawn", figures.catalog, 200);
line("typing in the search field → re-rendered", figures.typing, 50);
