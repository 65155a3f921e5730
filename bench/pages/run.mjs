// Times the "Permissions", "Storage" and "Search" pages in headless Chromium against `corvane serve`
// on a generated home: from the click on the page's navigation button to the page drawn (its data
// fetched and the next frame painted), and one re-render after a filter change. Next to each
// figure: the same route fetched bare from node (the reference), and the ratio.
//   node bench/pages/run.mjs [runs]
import {launch, openPage, startService} from "../../tests/web/harness.mjs";
import {generate, RULES, SESSIONS} from "./gen_home.mjs";

const runs = Number(process.argv[2] || 5);
const GOAL_MS = 200;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// In the page: runs `act`, then waits until `ready` holds and two frames have passed. The code goes
// in as source text (the page's policy forbids building functions from strings inside it).
async function timeInPage(page, act, ready) {
  return page.evaluate(`(async () => {
    const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const ready = () => { ${ready} };
    const start = performance.now();
    ${act};
    await new Promise((resolve) => {
      const check = () => (ready() ? resolve() : requestAnimationFrame(check));
      check();
    });
    await painted();
    return performance.now() - start;
  })()`);
}

async function bare(service, method, route, body) {
  const start = performance.now();
  const response = await fetch(service.origin + route, method === "GET" ? {headers: service.headers} : {
    method, headers: {"Content-Type": "application/json", Origin: service.origin, ...service.headers}, body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${route}: ${response.status}`);
  await response.json();
  return performance.now() - start;
}

const pages = [
  {
    name: "Permissions",
    id: "permissions",
    // The catalog is fetched on the first visit only, so each run starts from a fresh document.
    ready: `return document.querySelectorAll("#page-permissions .perm-row").length > 0`,
    reference: (service) => bare(service, "GET", "/api/permissions"),
  },
  {
    name: "Storage",
    id: "memory",
    ready: `return document.querySelector("#page-memory .status").textContent === "Up to date."`,
    reference: (service) => bare(service, "GET", "/api/memory"),
  },
  {
    name: "Search",
    id: "sessions",
    ready: `return document.querySelectorAll("#page-sessions .ses-card").length > 0 && !/Loading/.test(document.querySelector("#page-sessions .status").textContent)`,
    reference: (service) => bare(service, "POST", "/api/sessions/search", {query: "", tools: [], mode: "exact"}),
  },
];

// Re-renders run in the page after it was drawn; each toggles the filter on or off.
const filters = [
  {
    name: "Permissions: effect \"Blocked\"",
    id: "permissions",
    ready: pages[0].ready,
    act: `permView.effect = permView.effect === "deny" ? "all" : "deny"; renderPermissions();`,
    done: `return true`,
  },
  {
    name: "Search: \"Past week\" and \"Most turns\"",
    id: "sessions",
    ready: pages[2].ready,
    act: `const on = ses.filters.created === 0; ses.filters.created = on ? 7 : 0; ses.filters.sort = on ? "turns-desc" : "updated-desc"; renderSessions();`,
    done: `return true`,
  },
];

const service = await startService(generate);
const browser = await launch(service);
const results = [];
try {
  await openPage(browser, service);
  const {page} = browser;
  const counts = await page.evaluate(async () => ({
    groups: (await api("/api/permissions")).groups.length,
    hits: (await post("/api/sessions/search", {query: "", tools: [], mode: "exact"})).hits.length,
  }));
  console.log(`home: ${counts.groups} permission groups (${RULES} rules), ${SESSIONS} transcripts ` +
    `(${counts.hits} hits per answer, the service's cap), every storage bucket filled`);

  for (const target of pages) {
    const times = [];
    const refs = [];
    for (let i = 0; i < runs; i++) {
      await openPage(browser, service);
      times.push(await timeInPage(page, `document.querySelector('.nav-button[data-page="${target.id}"]').click()`, target.ready));
      refs.push(await target.reference(service));
    }
    results.push({name: `${target.name}: navigation to drawn page`, page: median(times), ref: median(refs)});
  }
  for (const filter of filters) {
    await openPage(browser, service);
    await timeInPage(page, `document.querySelector('.nav-button[data-page="${filter.id}"]').click()`, filter.ready);
    const times = [];
    for (let i = 0; i < runs * 2; i++) times.push(await timeInPage(page, filter.act, filter.done));
    results.push({name: `${filter.name}: re-render`, page: median(times), ref: null});
  }
} finally {
  await browser.close();
  await service.stop();
}

console.log(`\nmedian of ${runs} runs (goal: each under ${GOAL_MS} ms)`);
console.log("measure".padEnd(52) + "page ms".padStart(9) + "bare fetch ms".padStart(15) + "ratio".padStart(8) + "  goal");
for (const r of results) {
  console.log(r.name.padEnd(52) + r.page.toFixed(1).padStart(9) +
    (r.ref === null ? "—" : r.ref.toFixed(1)).padStart(15) +
    (r.ref === null ? "" : (r.page / r.ref).toFixed(2)).padStart(8) + "  " + (r.page < GOAL_MS ? "met" : "MISSED"));
}
