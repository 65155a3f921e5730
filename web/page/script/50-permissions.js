// "Permissions": every rule of the four tools grouped by rule, with copying and removal of saved
// rules. The first part is a small kit the storage and search pages use as well.

// ---- Kit: popovers, menus, pills, rows ------------------------------------------------------

ICONS.shield = ["M10 2.5 4 5v4.6c0 3.5 2.5 6.5 6 7.9 3.5-1.4 6-4.4 6-7.9V5z"];

// Rovu follows a page's context only while that page shows.
function kitSetContext(page) {
  if (state.page === page) updateCompanionContext();
}

// One popover or menu of these pages is open at a time; Escape and a click outside close it.
const kitOpen = { panel: null, trigger: null };

function kitClosePanel(restoreFocus) {
  if (!kitOpen.panel) return;
  kitOpen.panel.hidden = true;
  kitOpen.trigger.setAttribute("aria-expanded", "false");
  if (restoreFocus && kitOpen.trigger.isConnected) kitOpen.trigger.focus();
  kitOpen.panel = kitOpen.trigger = null;
}

// Wires `trigger` to show and hide `panel` (placed next to it inside one wrapper); `fill`, when
// given, builds the panel's content the first time it opens.
function kitPanel(trigger, panel, fill) {
  panel.hidden = true;
  trigger.setAttribute("aria-haspopup", panel.getAttribute("role") === "menu" ? "menu" : "true");
  trigger.setAttribute("aria-expanded", "false");
  trigger.addEventListener("click", () => {
    const wasOpen = kitOpen.panel === panel;
    kitClosePanel(false);
    if (wasOpen) return;
    if (fill && !panel.firstChild) fill(panel);
    panel.hidden = false;
    trigger.setAttribute("aria-expanded", "true");
    kitOpen.panel = panel;
    kitOpen.trigger = trigger;
    placePanel(panel, () => kitClosePanel(false));
    const first = panel.querySelector("button:not(:disabled), input, select");
    if (first) first.focus();
  });
  if (panel.getAttribute("role") === "menu") {
    panel.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
      const items = [...panel.querySelectorAll("button:not(:disabled)")];
      const at = items.indexOf(document.activeElement);
      const next = items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length];
      if (next) next.focus();
      event.preventDefault();
    });
  }
}

document.addEventListener("click", (event) => {
  if (kitOpen.panel && !kitOpen.panel.parentElement.contains(event.target)) kitClosePanel(false);
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && kitOpen.panel) {
    kitClosePanel(true);
    event.preventDefault();
  }
});

// An active filter: its label and a "×" that clears it.
function kitPill(label, clear) {
  return el("span", { class: "pill" }, label,
    el("button", { type: "button", class: "pill-remove", title: `Remove ${label}`, "aria-label": `Remove ${label}`, onclick: clear }, "×"));
}

// A picker of one value: the chosen option is ticked and names the picker.
function kitPicker(label, options, onPick) {
  const text = el("span", { class: "picker-label" });
  const trigger = el("button", { type: "button", class: "button ghost", "aria-label": label }, text, " ", el("span", { "aria-hidden": "true" }, "▾"));
  const list = el("div", { class: "popover", role: "menu", "aria-label": label });
  kitPanel(trigger, list);
  const set = (value) => {
    list.replaceChildren(...options.map(([optionValue, optionLabel]) =>
      el("button", {
        type: "button", role: "menuitemradio", class: "popover-item", "aria-checked": String(optionValue === value),
        onclick: () => { kitClosePanel(true); onPick(optionValue); },
      }, el("span", { class: "tick", "aria-hidden": "true" }, optionValue === value ? "✓" : ""), optionLabel)));
    text.textContent = (options.find(([optionValue]) => optionValue === value) || options[0])[1];
    // The name says what the picker is and holds what it shows ("Effect: All rules").
    trigger.setAttribute("aria-label", `${label}: ${text.textContent}`);
  };
  return { element: el("div", { class: "picker" }, trigger, list), set };
}

// Buttons of which one is pressed (a segmented switch).
function kitSegments(label, options, onPick) {
  const buttons = options.map(([value, text, title]) =>
    el("button", { type: "button", class: "segment", title, "aria-pressed": "false", onclick: () => onPick(value) }, text));
  const set = (value) => options.forEach(([optionValue], i) => buttons[i].setAttribute("aria-pressed", String(optionValue === value)));
  return { element: el("div", { class: "segmented", role: "group", "aria-label": label }, buttons), set };
}

// The four logos in tool order, each active when the tool is among `targets`. The sixteen
// combinations are built once and copied: pages of rules draw thousands of them.
const kitAgentBlocks = new Map();

function kitAgents(targets) {
  const held = new Set(targets || []);
  const key = TOOLS.map((tool) => (held.has(tool) ? "1" : "0")).join("");
  if (!kitAgentBlocks.has(key)) {
    kitAgentBlocks.set(key, el("div", { class: "agents" }, TOOLS.map((tool) => {
      const label = `${toolName(tool)} is ${held.has(tool) ? "configured" : "not configured"}`;
      return el("span", { class: "agent" + (held.has(tool) ? " is-active" : ""), role: "img", title: label, "aria-label": label }, toolLogo(tool));
    })));
  }
  return kitAgentBlocks.get(key).cloneNode(true);
}

// A line icon, copied from one drawn the first time.
const kitIcons = new Map();

function kitIcon(name) {
  if (!kitIcons.has(name)) kitIcons.set(name, icon(name));
  return kitIcons.get(name).cloneNode(true);
}

function kitScopeMarker(group, placeholder) {
  if (placeholder) return el("span", { class: "scope-marker is-placeholder" }, "Not configured globally");
  if (group.scope !== "project") return el("span", { class: "scope-marker" }, "Every project");
  const full = String(group.project || "");
  const trimmed = full.replace(/\/+$/, "");
  const last = trimmed.slice(trimmed.lastIndexOf("/") + 1);
  return el("span", { class: "scope-marker is-project", title: full }, last || "One project");
}

// ---- Permissions ----------------------------------------------------------------------------

const PERM_EFFECTS = [["allow", "Allowed"], ["ask", "Ask first"], ["deny", "Blocked"]];
const PERM_EFFECT_LABEL = Object.fromEntries(PERM_EFFECTS);
const PERM_SCOPES = [["all", "All"], ["global", "Every project"], ["project", "One project"]];
const PERM_NOT_GENERIC = "This is shown for visibility and is not safe to copy as a generic rule.";
const PERM_ACTIONS = [
  { label: "Sync to tools", path: "/api/permissions/sync", every: false, review: "/api/permissions/preview" },
  { label: "Sync every project", path: "/api/permissions/sync", every: true, review: "/api/permissions/preview" },
  { label: "Remove matching", path: "/api/permissions/remove", every: false, question: "Remove this rule from matching tool settings?", answer: "Remove" },
  { label: "Remove everywhere", path: "/api/permissions/remove", every: true, question: "Remove this rule from all known projects and tools?", answer: "Remove everywhere" },
];

const PERM_PAGE_TREES = 50; // more than a screenful

const permView = { effect: "all", scope: "all", search: "", loaded: false, watcher: null, dom: null };

PAGES.permissions = {
  init: permMount,
  load() {
    if (!permView.loaded) return loadPermissions();
  },
  refresh(since) {
    return loadPermissions(since).catch((error) => showBanner(error.message, true));
  },
  context() {
    return { mood: "calm", scenario: "permissions-ready" };
  },
};

function permKey(group) {
  return String(group.effect) + "\u0000" + (group.source || "rule") + "\u0000" + String(group.rule || "").toLocaleLowerCase();
}

function permMount(section) {
  const search = el("input", { type: "search", placeholder: "Search rules", "aria-label": "Search rules", autocomplete: "off" });
  search.addEventListener("input", () => {
    permView.search = search.value;
    renderPermissions();
  });
  const searchForm = el("form", { class: "search", role: "search" }, search);
  searchForm.addEventListener("submit", (event) => event.preventDefault());

  const effect = kitPicker("Effect", [["all", "All rules"], ...PERM_EFFECTS], (value) => {
    permView.effect = value;
    renderPermissions();
  });
  const scope = kitSegments("Where", PERM_SCOPES, (value) => {
    permView.scope = value;
    renderPermissions();
  });
  const filterButton = el("button", { type: "button", class: "button ghost" }, "Filter");
  const filter = el("div", { class: "popover filter-popover", role: "group", "aria-label": "Filter" },
    el("p", { class: "popover-title" }, "Where"),
    scope.element,
    el("div", { class: "popover-actions" },
      el("button", { type: "button", class: "button ghost", onclick: () => {
        permView.effect = "all";
        permView.scope = "all";
        renderPermissions();
      } }, "Clear"),
      el("button", { type: "button", class: "button primary", onclick: () => kitClosePanel(true) }, "Done")));
  kitPanel(filterButton, filter);

  const dom = {
    effect,
    scope,
    pills: el("div", { class: "pills" }),
    status: el("p", { class: "status muted", "aria-live": "polite" }),
    list: el("div", { class: "catalog perm-list" }),
  };
  section.replaceChildren(
    el("header", { class: "page-head" },
      el("div", {},
        el("h1", {}, "Permissions"),
        el("p", { class: "lead" }, "See saved rules, remembered approvals, and session access in one place."))),
    el("div", { class: "toolbar" }, searchForm, effect.element, el("div", { class: "picker" }, filterButton, filter)),
    dom.pills, dom.status, dom.list);
  permView.dom = dom;
  renderPermissions();
}

const loadPermissions = sharedLoad(
  () => api("/api/permissions"),
  (permissions) => {
    state.permissions = permissions;
    permView.loaded = true;
    renderPermissions();
  },
);

function permVisible(group, needle) {
  if (permView.effect !== "all" && group.effect !== permView.effect) return false;
  if (permView.scope !== "all" && group.scope !== permView.scope) return false;
  return !needle || String(group.rule || "").toLowerCase().includes(needle);
}

function renderPermissions() {
  const dom = permView.dom;
  if (!dom) return;
  if (kitOpen.panel && dom.list.contains(kitOpen.panel)) kitClosePanel(false);
  dom.effect.set(permView.effect);
  dom.scope.set(permView.scope);

  const pills = [];
  if (permView.effect !== "all") {
    pills.push(kitPill(PERM_EFFECT_LABEL[permView.effect], () => {
      permView.effect = "all";
      renderPermissions();
    }));
  }
  if (permView.scope !== "all") {
    pills.push(kitPill(permView.scope === "global" ? "Every project" : "One project", () => {
      permView.scope = "all";
      renderPermissions();
    }));
  }
  dom.pills.replaceChildren(...pills);

  if (!permView.loaded) return;
  const groups = (state.permissions && state.permissions.groups) || [];
  const needle = permView.search.trim().toLowerCase();
  const visible = groups.filter((group) => permVisible(group, needle));
  dom.status.textContent = visible.length === groups.length
    ? (groups.length === 1 ? "1 rule" : `${groups.length} rules`)
    : `${visible.length} of ${groups.length}`;

  if (visible.length === 0) {
    permStopDrawing();
    dom.list.replaceChildren(el("p", { class: "empty" }, needle ? "No matching rules." : "No manual rules found yet."));
    return;
  }
  // Trees are drawn a page at a time: the first at once, the next whenever the end of the list
  // comes near the window, so thousands of rules cost no more than what is looked at.
  const queue = [];
  for (const [effect, title] of PERM_EFFECTS) {
    const shown = visible.filter((group) => group.effect === effect);
    if (shown.length === 0) continue;
    const trees = permTrees(shown, groups.filter((group) => group.effect === effect));
    const box = el("div", { class: "trees" });
    const section = el("section", { class: "catalog-section perm-section", "aria-label": title },
      el("h2", { class: "section-head" }, title, el("span", { class: "section-count" }, String(trees.length))),
      box);
    for (const tree of trees) queue.push([section, box, tree]);
  }
  const end = el("div", { class: "perm-end", "aria-hidden": "true" });
  dom.list.replaceChildren(end);
  let next = 0;
  const draw = () => {
    for (const stop = Math.min(queue.length, next + PERM_PAGE_TREES); next < stop; next++) {
      const [section, box, tree] = queue[next];
      if (!section.isConnected) dom.list.insertBefore(section, end);
      box.append(el("div", { class: "tree" }, tree.globals.map(permRow), tree.projects.map(permRow)));
    }
    if (next >= queue.length) permStopDrawing();
  };
  permStopDrawing();
  draw();
  if (next < queue.length) {
    permView.watcher = new IntersectionObserver((entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      draw();
      // Watch again: the callback comes only when the end crosses the margin, and one page
      // may not push it far enough.
      if (permView.watcher) {
        permView.watcher.unobserve(end);
        permView.watcher.observe(end);
      }
    }, { rootMargin: "0px 0px 1200px 0px" });
    permView.watcher.observe(end);
  }
}

function permStopDrawing() {
  if (permView.watcher) permView.watcher.disconnect();
  permView.watcher = null;
}

// Groups of one rule key form a tree: its global row(s) and its project rows. A tree whose global
// group is filtered out borrows it from the effect's groups, or shows a placeholder.
function permTrees(shown, context) {
  const trees = new Map();
  for (const group of shown) {
    const key = permKey(group);
    if (!trees.has(key)) trees.set(key, { key, globals: [], projects: [], first: group });
    const tree = trees.get(key);
    (group.scope === "project" ? tree.projects : tree.globals).push(group);
  }
  for (const tree of trees.values()) {
    if (tree.globals.length) continue;
    const stand = context.find((group) => group.scope !== "project" && permKey(group) === tree.key);
    tree.globals.push(stand || permPlaceholder(tree.first));
  }
  return [...trees.values()];
}

function permPlaceholder(group) {
  return {
    effect: group.effect,
    effect_label: group.effect_label || group.effect,
    rule: group.rule,
    source: group.source || "rule",
    source_label: group.source_label || "Saved rule",
    scope: "global",
    project: null,
    targets: [],
    syncable: false,
    placeholder: true,
  };
}

function permRow(group) {
  const isProject = group.scope === "project";
  const rule = String(group.rule || "");
  let side;
  if (group.placeholder) side = el("span", { class: "menu-spacer" });
  else if (group.syncable) side = permMenu(group);
  else side = el("span", { class: "perm-fixed", title: PERM_NOT_GENERIC }, group.source === "session" ? "Session only" : "Tool-specific");
  return el("div", { class: "row perm-row" + (isProject ? " row-project" : "") + (group.placeholder ? " row-placeholder" : "") },
    el("span", { class: "row-icon" }, kitIcon(isProject ? "folder" : "shield")),
    el("div", { class: "row-main" },
      el("div", { class: "row-name" },
        el("span", { class: "badge perm-effect is-" + group.effect }, group.effect_label || PERM_EFFECT_LABEL[group.effect] || String(group.effect)),
        el("code", { class: "perm-rule", title: rule }, rule)),
      el("div", { class: "perm-source" }, group.source_label || "Saved rule")),
    kitScopeMarker(group, group.placeholder),
    kitAgents(group.targets),
    side);
}

// The menu's items are made when it first opens: a page of rules holds thousands of menus.
function permMenu(group) {
  const trigger = el("button", { type: "button", class: "icon-button menu-trigger", "aria-label": "Permission actions" }, "⋮");
  const menu = el("div", { class: "menu", role: "menu" });
  kitPanel(trigger, menu, () => {
    const items = PERM_ACTIONS.map((action) =>
      el("button", {
        type: "button", role: "menuitem", class: "menu-item" + (action.question ? " is-danger" : ""),
        onclick: () => permAct(group, action, items),
      }, action.label));
    menu.append(...items, el("p", { class: "menu-note perm-note" }, "Codex uses its own approval policy."));
  });
  return el("div", { class: "menu-wrap" }, trigger, menu);
}

async function permAct(group, action, buttons) {
  kitClosePanel(true);
  if (action.question) {
    const rule = `${group.effect_label || PERM_EFFECT_LABEL[group.effect] || group.effect} · ${group.rule}`;
    if (!(await askToConfirm({ title: action.question, detail: rule, action: action.answer }))) return;
  }
  const body = {
    effect: group.effect,
    rule: group.rule,
    scope: group.scope,
    project: group.project || null,
    every_project: action.every,
  };
  for (const button of buttons) button.disabled = true;
  try {
    // A copy shows the files it would change first; "Back" writes nothing.
    if (action.review && !(await reviewChanges(action.review, body))) return;
    const answer = await post(action.path, body);
    showBanner(actionText(answer.actions));
    if (action.question) setCompanionState("calm", "permissions-ready", 4600);
    else setCompanionState("cheer", "permissions-saved", 4600);
    await Promise.all([loadPermissions(), loadOverview()]);
  } catch (error) {
    showBanner(error.message, true);
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}
