// Permissions page, plus the small DOM kit the storage and search pages share with it.
// Everything that comes from the service is put into the page as text nodes, never as HTML.

// ---- kit ----------------------------------------------------------------------------------

// ui("button", {className: "x", onclick: f, "aria-label": "y"}, "text", child, …)
// Keys naming a DOM property are set as properties; others (aria-*, data-*, role…) as attributes.
function ui(tag, props, ...kids) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key in node && !key.startsWith("aria") && !key.startsWith("data")) node[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const kid of kids.flat()) {
    if (kid === undefined || kid === null || kid === false) continue;
    node.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return node;
}

const KIT_SVG = "http://www.w3.org/2000/svg";
const KIT_ICONS = {
  shield: ["M12 3 5 6v5.5c0 4.2 2.9 7.9 7 9.5 4.1-1.6 7-5.3 7-9.5V6l-7-3Z"],
  folder: ["M3.5 6.5A1.5 1.5 0 0 1 5 5h4.2l1.8 2H19a1.5 1.5 0 0 1 1.5 1.5v9A1.5 1.5 0 0 1 19 19H5a1.5 1.5 0 0 1-1.5-1.5v-11Z"],
  filter: ["M4 6h16", "M7 12h10", "M10 18h4"],
  chevron: ["m7 10 5 5 5-5"],
};

function kitIcon(name, className) {
  const svg = document.createElementNS(KIT_SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "kit-icon " + (className || ""));
  for (const d of KIT_ICONS[name] || []) {
    const path = document.createElementNS(KIT_SVG, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}


function kitLogo(tool, className) {
  const src = TOOL_LOGOS[tool];
  if (!src) return ui("span", {className: "kit-logo " + (className || ""), "aria-hidden": "true"});
  return ui("img", {className: "kit-logo " + (className || ""), src, alt: "", width: 18, height: 18});
}

// Four logos in tool order, each marked active when the tool holds the rule or item.
function kitAgents(targets) {
  const held = new Set(targets || []);
  return ui("span", {className: "kit-agents"}, TOOLS.map((tool) => {
    const label = toolName(tool) + (held.has(tool) ? " is configured" : " is not configured");
    const logo = kitLogo(tool, held.has(tool) ? "is-active" : "");
    logo.setAttribute("alt", label);
    logo.title = label;
    return logo;
  }));
}

// The scope marker of a row: "Every project", the project folder's name, or the placeholder text.
function kitScopeMarker(group, placeholder) {
  if (placeholder) return ui("span", {className: "kit-scope is-missing"}, "Not configured globally");
  if (group.scope !== "project") return ui("span", {className: "kit-scope"}, "Every project");
  const full = group.project || "";
  const trimmed = full.replace(/\/+$/, "");
  const name = trimmed.slice(trimmed.lastIndexOf("/") + 1);
  return ui("span", {className: "kit-scope", title: full}, name || "One project");
}

// Popovers and row menus: one open at a time, Escape and a click outside close them.
const kitOpen = {panel: null, trigger: null};

function kitClosePanel(restoreFocus) {
  if (!kitOpen.panel) return;
  kitOpen.panel.hidden = true;
  kitOpen.trigger.setAttribute("aria-expanded", "false");
  if (restoreFocus) kitOpen.trigger.focus();
  kitOpen.panel = kitOpen.trigger = null;
}

function kitTogglePanel(trigger, panel) {
  const wasOpen = kitOpen.panel === panel;
  kitClosePanel(false);
  if (wasOpen) return;
  // Menus of other pages (the catalog's) close too.
  for (const other of document.querySelectorAll("[data-kit-panel]:not([hidden])")) other.hidden = true;
  panel.hidden = false;
  trigger.setAttribute("aria-expanded", "true");
  kitOpen.panel = panel;
  kitOpen.trigger = trigger;
  const first = panel.querySelector("button:not([disabled]), input, select");
  if (first) first.focus();
}

function kitPanel(trigger, panel) {
  panel.hidden = true;
  panel.dataset.kitPanel = "";
  trigger.setAttribute("aria-expanded", "false");
  trigger.setAttribute("aria-haspopup", "true");
  trigger.addEventListener("click", (event) => {
    event.stopPropagation();
    kitTogglePanel(trigger, panel);
  });
  panel.addEventListener("click", (event) => event.stopPropagation());
}

document.addEventListener("click", () => kitClosePanel(false));
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && kitOpen.panel) {
    event.stopPropagation();
    kitClosePanel(true);
  }
});

// A removable pill for an active filter.
function kitPill(label, onRemove) {
  return ui("button", {type: "button", className: "kit-pill", title: "Remove " + label, onclick: onRemove},
    label, ui("span", {className: "kit-pill-x", "aria-hidden": "true"}, "×"));
}

// A drop-down picker of one value; the chosen option is ticked and names the picker.
function kitPicker(label, options, current, onPick) {
  const text = ui("span", {className: "kit-picker-label"});
  const trigger = ui("button", {type: "button", className: "kit-button kit-picker", "aria-label": label},
    text, kitIcon("chevron", "kit-chevron"));
  const list = ui("div", {className: "kit-menu kit-picker-menu", role: "menu"});
  const wrap = ui("div", {className: "kit-anchor"}, trigger, list);
  kitPanel(trigger, list);
  const draw = (value) => {
    list.replaceChildren(...options.map(([optionValue, optionLabel]) =>
      ui("button", {type: "button", role: "menuitemradio", className: "kit-menu-item",
        "aria-checked": optionValue === value ? "true" : "false",
        onclick: () => { kitClosePanel(true); onPick(optionValue); }},
      ui("span", {className: "kit-tick", "aria-hidden": "true"}, optionValue === value ? "✓" : ""), optionLabel)));
    text.textContent = (options.find(([optionValue]) => optionValue === value) || options[0])[1];
  };
  draw(current);
  return {element: wrap, set: draw};
}

// The section a page draws into.
function kitPageRoot(name) {
  return document.getElementById("page-" + name);
}

// Rovu follows a page's context only while that page shows.
function kitSetContext(page) {
  if (state.page === page) updateCompanionContext();
}

// ---- permissions --------------------------------------------------------------------------

const PERM_EFFECTS = [["allow", "Allowed"], ["ask", "Ask first"], ["deny", "Blocked"]];
const PERM_EFFECT_LABEL = Object.fromEntries(PERM_EFFECTS);
const PERM_SCOPES = [["all", "All"], ["global", "Every project"], ["project", "One project"]];
const PERM_NOT_GENERIC = "This is shown for visibility and is not safe to copy as a generic rule.";

const perm = {
  effect: "all",
  scope: "all",
  search: "",
  loaded: false,
  view: null,
};

function permKey(group) {
  return group.effect + "\0" + (group.source || "rule") + "\0" + String(group.rule || "").toLocaleLowerCase();
}

function permMount(section) {
  if (perm.view) return perm.view;
  const root = section || kitPageRoot("permissions");
  if (!root) return null;

  const search = ui("input", {type: "search", className: "kit-search", placeholder: "Search rules",
    "aria-label": "Search rules", autocomplete: "off", spellcheck: false});
  search.addEventListener("input", () => { perm.search = search.value; renderPermissions(); });

  const effectPicker = kitPicker("Effect", [["all", "All rules"], ...PERM_EFFECTS], perm.effect, (value) => {
    perm.effect = value;
    renderPermissions();
  });

  const scopeInputs = PERM_SCOPES.map(([value, label]) => {
    const input = ui("input", {type: "radio", name: "perm-scope", value, checked: value === perm.scope});
    input.addEventListener("change", () => { perm.scope = value; renderPermissions(); });
    return ui("label", {className: "kit-choice"}, input, ui("span", {}, label));
  });
  const filterButton = ui("button", {type: "button", className: "kit-button"}, kitIcon("filter"), "Filter");
  const popover = ui("div", {className: "kit-popover", role: "dialog", "aria-label": "Filter rules"},
    ui("fieldset", {className: "kit-fieldset"}, ui("legend", {}, "Where"), scopeInputs),
    ui("div", {className: "kit-popover-foot"},
      ui("button", {type: "button", className: "kit-button is-quiet", onclick: () => {
        perm.effect = "all";
        perm.scope = "all";
        renderPermissions();
      }}, "Clear"),
      ui("button", {type: "button", className: "kit-button is-primary", onclick: () => kitClosePanel(true)}, "Done")));
  kitPanel(filterButton, popover);

  const form = ui("form", {className: "kit-toolbar", role: "search"},
    search, effectPicker.element, ui("div", {className: "kit-anchor"}, filterButton, popover));
  form.addEventListener("submit", (event) => { event.preventDefault(); renderPermissions(); });

  const pills = ui("div", {className: "kit-pills"});
  const status = ui("p", {className: "kit-status", role: "status"});
  const list = ui("div", {className: "perm-list"});
  root.replaceChildren(
    ui("header", {className: "kit-head"},
      ui("div", {},
        ui("h1", {}, "Permissions"),
        ui("p", {className: "kit-lead"}, "See saved rules, remembered approvals, and session access in one place."))),
    form, pills, status, list);
  perm.view = {root, search, effectPicker, scopeInputs, pills, status, list};
  return perm.view;
}

async function loadPermissions() {
  const view = permMount();
  state.permissions = await api("/api/permissions");
  perm.loaded = true;
  if (view) renderPermissions();
}

// The first visit fetches; later visits keep what is there (a finished scan reloads it through refresh).
function showPermissions() {
  if (!perm.loaded) return loadPermissions();
}

function permVisible(group) {
  if (perm.effect !== "all" && group.effect !== perm.effect) return false;
  if (perm.scope !== "all" && group.scope !== perm.scope) return false;
  const needle = perm.search.trim().toLowerCase();
  return !needle || String(group.rule || "").toLowerCase().includes(needle);
}

function renderPermissions() {
  const view = permMount();
  if (!view) return;
  const groups = (state.permissions && state.permissions.groups) || [];
  const visible = groups.filter(permVisible);

  view.effectPicker.set(perm.effect);
  for (const label of view.scopeInputs) {
    const input = label.querySelector("input");
    input.checked = input.value === perm.scope;
  }
  const pills = [];
  if (perm.effect !== "all") {
    pills.push(kitPill(PERM_EFFECT_LABEL[perm.effect], () => { perm.effect = "all"; renderPermissions(); }));
  }
  if (perm.scope !== "all") {
    const label = perm.scope === "global" ? "Every project" : "One project";
    pills.push(kitPill(label, () => { perm.scope = "all"; renderPermissions(); }));
  }
  view.pills.replaceChildren(...pills);
  view.pills.hidden = pills.length === 0;

  view.status.textContent = visible.length === groups.length
    ? (groups.length === 1 ? "1 rule" : groups.length + " rules")
    : visible.length + " of " + groups.length;

  if (!visible.length) {
    view.list.replaceChildren(ui("p", {className: "kit-empty"},
      perm.search.trim() ? "No matching rules." : "No manual rules found yet."));
    return;
  }

  const sections = [];
  for (const [effect, title] of PERM_EFFECTS) {
    const shown = visible.filter((group) => group.effect === effect);
    if (!shown.length) continue;
    const trees = new Map();
    for (const group of shown) {
      const key = permKey(group);
      if (!trees.has(key)) trees.set(key, []);
      trees.get(key).push(group);
    }
    const context = groups.filter((group) => group.effect === effect);
    sections.push(ui("section", {className: "kit-section perm-section"},
      ui("h2", {className: "kit-section-head"}, title, ui("span", {className: "kit-count"}, String(trees.size))),
      ui("div", {className: "kit-trees"}, [...trees.entries()].map(([key, members]) => permTree(key, members, context)))));
  }
  view.list.replaceChildren(...sections);
}

function permTree(key, members, context) {
  const globals = members.filter((group) => group.scope !== "project");
  const projects = members.filter((group) => group.scope === "project");
  const rows = [];
  if (globals.length) {
    for (const group of globals) rows.push(permRow(group, false));
  } else {
    const stand = context.find((group) => group.scope !== "project" && permKey(group) === key);
    if (stand) rows.push(permRow(stand, false));
    else {
      const first = members[0];
      rows.push(permRow({
        effect: first.effect,
        effect_label: first.effect_label || first.effect,
        rule: first.rule,
        source: first.source || "rule",
        source_label: first.source_label || "Saved rule",
        scope: "global",
        project: null,
        targets: [],
        syncable: false,
      }, true));
    }
  }
  for (const group of projects) rows.push(permRow(group, false));
  return ui("div", {className: "kit-tree" + (projects.length ? " has-children" : "")}, rows);
}

function permRow(group, placeholder) {
  const isProject = group.scope === "project";
  const rule = String(group.rule || "");
  const effectLabel = group.effect_label || PERM_EFFECT_LABEL[group.effect] || group.effect;
  let side = null;
  if (placeholder) side = null;
  else if (group.syncable) side = permMenu(group);
  else {
    side = ui("span", {className: "kit-note perm-fixed", title: PERM_NOT_GENERIC},
      group.source === "session" ? "Session only" : "Tool-specific");
  }
  return ui("div", {className: "kit-row perm-row" + (isProject ? " is-child" : "") + (placeholder ? " is-placeholder" : "")},
    ui("span", {className: "kit-row-icon"}, kitIcon(isProject ? "folder" : "shield")),
    ui("div", {className: "kit-row-main"},
      ui("div", {className: "kit-row-title"},
        ui("span", {className: "perm-badge is-" + group.effect}, effectLabel),
        ui("code", {className: "perm-rule", title: rule}, rule)),
      ui("div", {className: "kit-row-meta"},
        ui("span", {className: "perm-source"}, group.source_label || "Saved rule"),
        kitScopeMarker(group, placeholder))),
    kitAgents(group.targets),
    ui("div", {className: "kit-row-side"}, side));
}

const PERM_ACTIONS = [
  {label: "Sync to tools", path: "/api/permissions/sync", every: false},
  {label: "Sync every project", path: "/api/permissions/sync", every: true},
  {label: "Remove matching", path: "/api/permissions/remove", every: false, danger: true,
    question: "Remove this rule from matching tool settings?"},
  {label: "Remove everywhere", path: "/api/permissions/remove", every: true, danger: true,
    question: "Remove this rule from all known projects and tools?"},
];

function permMenu(group) {
  const trigger = ui("button", {type: "button", className: "kit-menu-button", "aria-label": "Permission actions"}, "⋮");
  const menu = ui("div", {className: "kit-menu kit-row-menu", role: "menu"});
  const items = PERM_ACTIONS.map((action) => ui("button", {
    type: "button", role: "menuitem", className: "kit-menu-item" + (action.danger ? " is-danger" : ""),
    onclick: () => permAct(group, action, items),
  }, action.label));
  menu.append(...items, ui("p", {className: "kit-menu-note"}, "Codex uses its own approval policy."));
  kitPanel(trigger, menu);
  return ui("div", {className: "kit-anchor is-end"}, trigger, menu);
}

async function permAct(group, action, buttons) {
  kitClosePanel(true);
  if (action.question && !window.confirm(action.question)) return;
  for (const button of buttons) button.disabled = true;
  try {
    const answer = await post(action.path, {
      effect: group.effect,
      rule: group.rule,
      scope: group.scope,
      project: group.project || null,
      every_project: action.every,
    });
    showBanner(actionText(answer.actions));
    if (action.question) setCompanionState("calm", "permissions-ready", 4600);
    else setCompanionState("cheer", "permissions-saved", 4600);
    await Promise.all([loadPermissions(), typeof loadOverview === "function" ? loadOverview() : null]);
  } catch (error) {
    showBanner(error.message, true);
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}

PAGES.permissions = {
  init: permMount,
  load: showPermissions,
  refresh: () => loadPermissions().catch((error) => showBanner(error.message, true)),
  context: () => ({mood: "calm", scenario: "permissions-ready"}),
};
