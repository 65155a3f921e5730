// Storage page: per-tool processes, memory and disk use, and cleaning of the groups the user ticks.

const MEM_GIB = 1024 * 1024 * 1024;

const mem = {
  report: null,
  labels: {},    // bucket id → label, filled while drawing; names the results of a cleanup
  loading: false,
  cleaning: false,
  view: null,
};

function memCount(n, one, many) {
  return n === 1 ? "1 " + one : n + " " + many;
}

function memMount(section) {
  if (mem.view) return mem.view;
  const root = section || kitPageRoot("memory");
  if (!root) return null;

  const again = ui("button", {type: "button", className: "kit-button", onclick: () => loadMemory()}, "Measure again");
  const status = ui("p", {className: "kit-status", role: "status"}, "Checking disk…");
  const strip = ui("div", {className: "kit-strip mem-strip"});
  const cards = ui("div", {className: "mem-cards"});

  const confirm = ui("input", {type: "text", id: "mem-confirm", className: "kit-field", placeholder: "DELETE",
    autocomplete: "off", spellcheck: false});
  const submit = ui("button", {type: "submit", className: "kit-button is-danger"}, "Clear selected");
  const form = ui("form", {className: "mem-clean", hidden: true, "aria-labelledby": "mem-clean-title"},
    ui("div", {className: "mem-clean-text"},
      ui("h2", {id: "mem-clean-title"}, "Clear the selected files"),
      ui("p", {className: "kit-hint"}, "Quit the app that has those files open. Type DELETE to confirm.")),
    ui("div", {className: "mem-clean-controls"},
      ui("label", {className: "kit-label", htmlFor: "mem-confirm"}, "Confirmation"), confirm, submit));
  form.addEventListener("submit", (event) => { event.preventDefault(); memClean(); });
  cards.addEventListener("change", (event) => {
    if (event.target.matches("input.mem-tick")) memTicksChanged();
  });

  root.replaceChildren(
    ui("header", {className: "kit-head"},
      ui("div", {},
        ui("p", {className: "kit-kicker"}, "Resource manager"),
        ui("h1", {}, "Storage"),
        ui("p", {className: "kit-lead"}, "Understand what each agent is using, then clean up only what you choose.")),
      again),
    status, strip, cards, form);
  mem.view = {root, again, status, strip, cards, form, confirm, submit};
  return mem.view;
}

// Every visit measures afresh; a report fetched for the overview's total is drawn meanwhile.
function showMemory() {
  const view = memMount();
  if (!mem.report && state.memory) mem.report = state.memory;
  if (view && mem.report) renderMemory();
  return loadMemory();
}

async function loadMemory() {
  const view = memMount();
  mem.loading = true;
  if (view) view.status.textContent = "Checking how much space these apps use…";
  kitSetContext("memory");
  try {
    const report = await api("/api/memory");
    mem.report = report;
    state.memory = report;
    if (view) {
      renderMemory();
      view.status.textContent = "Up to date.";
    }
  } catch (error) {
    if (view) view.status.textContent = error.message;
  } finally {
    mem.loading = false;
    kitSetContext("memory");
  }
}

function memTotals(report) {
  const totals = {processes: 0, ram: 0, disk: 0, cleanable: 0};
  for (const tool of (report && report.tools) || []) {
    totals.processes += Number(tool.instance_count) || 0;
    totals.ram += Number(tool.ram_bytes) || 0;
    totals.disk += Number(tool.disk_bytes) || 0;
    for (const bucket of tool.buckets || []) {
      if (bucket.cleanable && Number(bucket.bytes) > 0) totals.cleanable += Number(bucket.bytes);
    }
  }
  return totals;
}

function memContext() {
  if (!mem.report) return {mood: "calm", scenario: "memory-measuring"};
  if (memTicked().length) return {mood: "calm", scenario: "memory-selected"};
  const totals = memTotals(mem.report);
  const crowded = totals.disk >= 5 * MEM_GIB || totals.cleanable >= MEM_GIB ||
    (totals.disk > 0 && totals.cleanable * 2 >= totals.disk);
  return crowded ? {mood: "worry", scenario: "memory-crowded"} : {mood: "calm", scenario: "memory-tidy"};
}

function renderMemory() {
  const view = memMount();
  if (!view) return;
  const report = mem.report || {tools: []};
  const totals = memTotals(report);
  const cell = (value, label) => ui("div", {className: "kit-cell"},
    ui("strong", {className: "kit-cell-value"}, value), ui("span", {className: "kit-cell-label"}, label));
  view.strip.replaceChildren(
    cell(String(totals.processes), totals.processes === 1 ? "Active process" : "Active processes"),
    cell(bytes(totals.ram), "Memory in use"),
    cell(bytes(totals.disk), "Stored on disk"),
    cell(bytes(totals.cleanable), "Available to review"));

  mem.labels = {};
  view.cards.replaceChildren(...(report.tools || []).map(memCard));
  memTicksChanged();
}

function memCard(tool) {
  const running = Number(tool.instance_count) > 0;
  const processes = tool.processes || [];
  const shown = (tool.buckets || []).filter((bucket) => Number(bucket.bytes) > 0);
  const cleanable = shown.filter((bucket) => bucket.cleanable);
  const kept = shown.filter((bucket) => !bucket.cleanable);
  for (const bucket of tool.buckets || []) mem.labels[bucket.id] = bucket.label;
  const cleanableBytes = cleanable.reduce((sum, bucket) => sum + Number(bucket.bytes), 0);
  const count = Number(tool.instance_count) || 0;

  const rows = cleanable.map((bucket) => {
    const box = ui("input", {type: "checkbox", className: "mem-tick", value: bucket.id,
      "aria-label": "Clear " + bucket.label});
    return ui("label", {className: "mem-bucket"},
      box,
      ui("span", {className: "mem-bucket-text"},
        ui("span", {className: "mem-bucket-label"}, bucket.label,
          bucket.caution ? ui("span", {className: "kit-badge is-caution"}, "Review first") : null),
        ui("span", {className: "kit-hint"}, bucket.detail)),
      ui("span", {className: "mem-bucket-size"}, bytes(bucket.bytes)));
  });
  const protectedLine = kept.length
    ? ui("p", {className: "mem-protected"}, "Protected and left in place: " +
      kept.map((bucket) => bucket.label + " " + bytes(bucket.bytes)).join(" · "))
    : null;

  const summary = cleanable.length
    ? memCount(cleanable.length, "cleanable group", "cleanable groups") + " · " + bytes(cleanableBytes)
    : "No cleanable files found";
  const groups = ui("details", {className: "mem-groups"},
    ui("summary", {}, summary),
    rows.length ? ui("div", {className: "mem-buckets"}, rows) : null,
    protectedLine);

  const procs = processes.length
    ? ui("details", {className: "mem-procs"},
      ui("summary", {}, "View running processes"),
      ui("table", {className: "mem-proc-table"},
        ui("thead", {}, ui("tr", {}, ui("th", {scope: "col"}, "Process"), ui("th", {scope: "col"}, "Memory"))),
        ui("tbody", {}, processes.map((proc) =>
          ui("tr", {}, ui("td", {}, proc.name), ui("td", {}, bytes(proc.ram_bytes)))))))
    : ui("div", {className: "mem-procs is-empty"},
      ui("strong", {}, "No running processes"),
      ui("span", {className: "kit-hint"}, "No process from this app is running."));

  return ui("article", {className: "mem-card", "data-tool": tool.tool},
    ui("header", {className: "mem-card-head"},
      kitLogo(tool.tool, "mem-logo"),
      ui("div", {className: "mem-card-title"},
        ui("h2", {}, tool.label || toolName(tool.tool)),
        ui("div", {className: "mem-metrics"},
          ui("span", {className: "kit-badge" + (running ? " is-success" : "")}, running ? "Running" : "Not running"),
          ui("span", {}, memCount(count, "process", "processes")),
          ui("span", {}, bytes(tool.ram_bytes) + " RAM"))),
      ui("div", {className: "mem-disk"},
        ui("strong", {}, bytes(tool.disk_bytes)), ui("span", {}, "on disk"))),
    groups, procs);
}

function memTicked() {
  if (!mem.view) return [];
  return [...mem.view.cards.querySelectorAll("input.mem-tick:checked")].map((box) => box.value);
}

function memTicksChanged() {
  const view = mem.view;
  const ticked = memTicked();
  view.form.hidden = ticked.length === 0;
  view.submit.textContent = ticked.length === 0 ? "Clear selected"
    : ticked.length === 1 ? "Clear 1 group" : "Clear " + ticked.length + " groups";
  view.submit.disabled = mem.cleaning;
  kitSetContext("memory"); // "memory-selected" while anything is ticked
}

async function memClean() {
  const view = mem.view;
  const ids = memTicked();
  if (mem.cleaning) return;
  mem.cleaning = true;
  view.submit.disabled = true;
  view.submit.setAttribute("aria-busy", "true");
  try {
    const answer = await post("/api/memory/clean", {buckets: ids, confirm: view.confirm.value});
    const results = answer.results || [];
    showBanner(results.length
      ? results.map((result) => (mem.labels[result.id] || "Files") + " freed " + bytes(result.freed_bytes)).join(". ")
      : "Nothing was cleared.");
    view.confirm.value = "";
    mem.cleaning = false;
    await loadMemory();
    setCompanionState("cheer", "memory-cleaned", 5600);
  } catch (error) {
    showBanner(error.message, true);
  } finally {
    mem.cleaning = false;
    view.submit.disabled = false;
    view.submit.removeAttribute("aria-busy");
  }
}

PAGES.memory = {init: memMount, load: showMemory, context: memContext};
