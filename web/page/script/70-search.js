// Search page: finds past sessions by words or related meaning and shows a session's messages.

const SES_PAGE = 12;
const SES_TYPING_WAIT = 220;
const SES_DAYS = [[0, "Any time"], [7, "Past week"], [30, "Past month"], [90, "Past 3 months"], [365, "Past year"]];
const SES_TURNS = [[0, "Any length"], [5, "5+ turns"], [20, "20+ turns"], [50, "50+ turns"], [100, "100+ turns"]];
const SES_SORTS = [
  ["updated-desc", "Recently updated"],
  ["created-desc", "Recently created"],
  ["turns-desc", "Most turns"],
  ["updated-asc", "Oldest update"],
  ["created-asc", "Oldest created"],
];
const SES_DEFAULTS = {created: 0, updated: 0, turns: 0, sort: "updated-desc"};

const ses = {
  hits: [],
  visible: SES_PAGE,
  counter: 0,
  timer: null,
  indexBuilt: false,
  meta: {indexed: 0, mode: "exact", query: ""},
  running: false,
  searched: false,
  tools: new Set(TOOLS),
  mode: "exact",
  filters: {...SES_DEFAULTS},
  conversations: new Map(), // tool and path → the promise of its messages, read once
  view: null,
};

// Times from the tools are seconds, or milliseconds when large.
function sesSeconds(value) {
  const n = Number(value) || 0;
  return n > 10000000000 ? n / 1000 : n;
}

function sesDate(value) {
  const seconds = sesSeconds(value);
  if (!seconds) return "Unknown";
  return new Date(seconds * 1000).toLocaleDateString(undefined, {day: "numeric", month: "short", year: "numeric"});
}

function sesMessageTime(value) {
  const seconds = sesSeconds(value);
  return new Date(seconds * 1000).toLocaleString(undefined,
    {day: "numeric", month: "short", hour: "numeric", minute: "2-digit"});
}

function sesMount(section) {
  if (ses.view) return ses.view;
  const root = section || kitPageRoot("sessions");
  if (!root) return null;

  const search = ui("input", {type: "search", className: "kit-search", placeholder: "Search conversations…",
    "aria-label": "Search conversations", autocomplete: "off", spellcheck: false});
  search.addEventListener("input", () => {
    clearTimeout(ses.timer);
    ses.timer = setTimeout(() => {
      searchSessions(search.value.trim()).catch((error) => {
        if (ses.view) ses.view.status.textContent = "Search failed: " + error.message;
      });
    }, SES_TYPING_WAIT);
  });

  // Agents
  const agentLabel = ui("span", {className: "kit-picker-label"});
  const agentButton = ui("button", {type: "button", className: "kit-button kit-picker", "aria-label": "Agents"},
    agentLabel, kitIcon("chevron", "kit-chevron"));
  const agentBoxes = TOOLS.map((tool) => {
    const box = ui("input", {type: "checkbox", value: tool, checked: ses.tools.has(tool)});
    box.addEventListener("change", () => {
      if (box.checked) ses.tools.add(tool);
      else ses.tools.delete(tool);
      sesAgentLabel();
      sesSearchNow();
    });
    return ui("label", {className: "kit-check"}, box, kitLogo(tool), ui("span", {}, toolName(tool)));
  });
  const agentMenu = ui("div", {className: "kit-menu ses-agents", role: "group", "aria-label": "Agents"}, agentBoxes);
  kitPanel(agentButton, agentMenu);

  // Mode
  const modeButtons = [["exact", "Exact", "Match the words you type"],
    ["vector", "Related", "Find conversations with related meaning"]].map(([mode, label, title]) =>
    ui("button", {type: "button", className: "kit-segment", title, "aria-pressed": mode === ses.mode ? "true" : "false",
      onclick: () => {
        if (ses.mode === mode) return;
        ses.mode = mode;
        for (const button of modeButtons) {
          button.setAttribute("aria-pressed", button === modeButtons[mode === "exact" ? 0 : 1] ? "true" : "false");
        }
        sesSearchNow();
      }}, label));
  const modeSwitch = ui("div", {className: "kit-segments", role: "group", "aria-label": "Search mode"}, modeButtons);

  // Filters
  const select = (key, label, options) => {
    const control = ui("select", {className: "kit-field", "aria-label": label},
      options.map(([value, text]) => ui("option", {value: String(value)}, text)));
    control.value = String(ses.filters[key]);
    control.addEventListener("change", () => {
      ses.filters[key] = key === "sort" ? control.value : Number(control.value);
      sesFiltersChanged();
    });
    return {key, control, element: ui("label", {className: "kit-select"}, ui("span", {}, label), control)};
  };
  const selects = [
    select("created", "Created", SES_DAYS),
    select("updated", "Updated", SES_DAYS),
    select("turns", "Conversation", SES_TURNS),
    select("sort", "Sort by", SES_SORTS),
  ];
  const filterCount = ui("span", {className: "kit-counter", hidden: true});
  const filterButton = ui("button", {type: "button", className: "kit-button"}, kitIcon("filter"), "Filter", filterCount);
  const popover = ui("div", {className: "kit-popover", role: "dialog", "aria-label": "Filter sessions"},
    ui("div", {className: "kit-popover-grid"}, selects.map((item) => item.element)),
    ui("div", {className: "kit-popover-foot"},
      ui("button", {type: "button", className: "kit-button is-quiet", onclick: () => {
        ses.filters = {...SES_DEFAULTS};
        sesFiltersChanged();
      }}, "Clear"),
      ui("button", {type: "button", className: "kit-button is-primary", onclick: () => kitClosePanel(true)}, "Done")));
  kitPanel(filterButton, popover);

  const form = ui("form", {className: "kit-toolbar ses-toolbar", role: "search"},
    search,
    ui("div", {className: "kit-anchor"}, agentButton, agentMenu),
    modeSwitch,
    ui("div", {className: "kit-anchor"}, filterButton, popover));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    clearTimeout(ses.timer);
    searchSessions(search.value.trim()).catch((error) => showBanner(error.message, true));
  });

  const pills = ui("div", {className: "kit-pills"});
  const status = ui("p", {className: "kit-status", role: "status"}, "Loading recent sessions…");
  const list = ui("div", {className: "ses-list"});
  const more = ui("button", {type: "button", className: "kit-button ses-more", hidden: true, onclick: () => {
    ses.visible += SES_PAGE;
    renderSessions();
  }});

  root.replaceChildren(
    ui("header", {className: "kit-head"},
      ui("div", {},
        ui("p", {className: "kit-kicker"}, "Conversation archive"),
        ui("h1", {}, "Find a session"),
        ui("p", {className: "kit-lead"}, "Search every coding agent from one private, on-device index."))),
    form, pills, status, list, more);
  ses.view = {root, search, agentLabel, selects, filterCount, pills, status, list, more};
  sesAgentLabel();
  return ses.view;
}

function sesAgentLabel() {
  const n = ses.tools.size;
  ses.view.agentLabel.textContent = n === TOOLS.length ? "All agents"
    : n === 1 ? toolName([...ses.tools][0]) : n + " agents";
}

function sesSearchNow() {
  clearTimeout(ses.timer);
  searchSessions(ses.view.search.value.trim()).catch((error) => {
    if (ses.view) ses.view.status.textContent = "Search failed: " + error.message;
  });
}

function sesFiltersChanged() {
  for (const {key, control} of ses.view.selects) control.value = String(ses.filters[key]);
  renderSessions();
}

// The first visit (or any visit with nothing shown) lists the recent sessions.
function showSessions() {
  if (!ses.hits.length && !ses.running) return searchSessions("");
}

function sesContext() {
  if (ses.running) return {mood: "calm", scenario: "sessions-searching"};
  const shown = ses.view ? ses.view.list.querySelector(".ses-card") !== null : ses.hits.length > 0;
  if (shown) return {mood: "calm", scenario: "sessions-results"};
  if (ses.meta.query) return {mood: "calm", scenario: "sessions-empty"};
  return {mood: "calm", scenario: "sessions-ready"};
}

// Runs one search; answers to searches that were overtaken are dropped. Throws the latest
// search's failure so each trigger can report it its own way.
async function searchSessions(query) {
  const view = sesMount();
  const mine = ++ses.counter;
  const tools = TOOLS.filter((tool) => ses.tools.has(tool));
  if (!tools.length) {
    ses.hits = [];
    ses.running = false;
    ses.searched = true;
    ses.meta = {indexed: 0, mode: ses.mode, query};
    renderSessions("Choose at least one agent");
    kitSetContext("sessions");
    return;
  }
  const mode = ses.mode;
  ses.running = true;
  kitSetContext("sessions");
  if (view) {
    view.status.textContent = mode === "vector" && !ses.indexBuilt ? "Indexing conversations on disk…"
      : query ? "Searching conversations…" : "Loading recent sessions…";
  }
  try {
    const answer = await post("/api/sessions/search", {query, tools, mode});
    if (mine !== ses.counter) return;
    ses.hits = Array.isArray(answer.hits) ? answer.hits : [];
    ses.visible = SES_PAGE;
    if (mode === "vector") ses.indexBuilt = true;
    ses.meta = {indexed: Number(answer.indexed) || 0, mode, query};
    ses.searched = true;
    renderSessions();
  } catch (error) {
    if (mine === ses.counter) throw error;
  } finally {
    if (mine === ses.counter) {
      ses.running = false;
      kitSetContext("sessions");
    }
  }
}

function sesFiltered() {
  const now = Date.now() / 1000;
  const {created, updated, turns, sort} = ses.filters;
  const kept = ses.hits.filter((hit) =>
    (!created || sesSeconds(hit.created) >= now - created * 86400) &&
    (!updated || sesSeconds(hit.modified) >= now - updated * 86400) &&
    (Number(hit.turn_count) || 0) >= turns);
  const byUpdated = (a, b) => sesSeconds(b.modified) - sesSeconds(a.modified);
  const order = {
    "updated-desc": byUpdated,
    "created-desc": (a, b) => sesSeconds(b.created) - sesSeconds(a.created),
    "turns-desc": (a, b) => ((Number(b.turn_count) || 0) - (Number(a.turn_count) || 0)) || byUpdated(a, b),
    "updated-asc": (a, b) => sesSeconds(a.modified) - sesSeconds(b.modified),
    "created-asc": (a, b) => sesSeconds(a.created) - sesSeconds(b.created),
  }[sort] || byUpdated;
  return kept.sort(order);
}

function sesOptionLabel(options, value) {
  return (options.find(([optionValue]) => optionValue === value) || options[0])[1];
}

function renderSessions(statusOverride) {
  const view = sesMount();
  if (!view) return;
  const f = ses.filters;

  // Counter and pills
  const pills = [];
  const pill = (label, key) => pills.push(kitPill(label, () => {
    ses.filters[key] = SES_DEFAULTS[key];
    sesFiltersChanged();
  }));
  if (f.created) pill("Created: " + sesOptionLabel(SES_DAYS, f.created), "created");
  if (f.updated) pill("Updated: " + sesOptionLabel(SES_DAYS, f.updated), "updated");
  if (f.turns) pill(sesOptionLabel(SES_TURNS, f.turns), "turns");
  if (f.sort !== SES_DEFAULTS.sort) pill(sesOptionLabel(SES_SORTS, f.sort), "sort");
  view.pills.replaceChildren(...pills);
  view.pills.hidden = pills.length === 0;
  view.filterCount.textContent = String(pills.length);
  view.filterCount.hidden = pills.length === 0;

  const hits = sesFiltered();
  const shown = hits.slice(0, ses.visible);
  const n = hits.length;
  view.status.textContent = statusOverride ||
    ((n === 1 ? "1 session" : n + " sessions") +
     (n < ses.hits.length ? " of " + ses.hits.length : "") +
     (ses.meta.mode === "vector" ? " · " + ses.meta.indexed + " indexed" : ""));

  if (!shown.length) {
    const filtering = f.created || f.updated || f.turns;
    view.list.replaceChildren(ui("p", {className: "kit-empty"},
      ses.meta.query ? "No conversations match that search."
        : filtering ? "No sessions match these filters."
        : "No sessions were found for the selected agents."));
  } else {
    view.list.replaceChildren(...shown.map(sesCard));
  }
  const hidden = n - shown.length;
  view.more.hidden = hidden <= 0;
  view.more.textContent = "Show " + Math.min(SES_PAGE, Math.max(hidden, 0)) + " more";
}

// Highlights in `text` every match of `pattern` (a global regular expression) as <mark> nodes.
function sesHighlight(text, pattern) {
  const out = [];
  let at = 0;
  if (pattern) {
    for (const match of text.matchAll(pattern)) {
      if (!match[0]) continue;
      if (match.index > at) out.push(document.createTextNode(text.slice(at, match.index)));
      out.push(ui("mark", {}, match[0]));
      at = match.index + match[0].length;
    }
  }
  if (at < text.length) out.push(document.createTextNode(text.slice(at)));
  return out;
}

function sesEscape(text) {
  return text.replace(/[.*+?^${}()|[\]\\\/-]/g, "\\$&");
}

function sesPattern(query, mode) {
  if (!query) return null;
  if (mode !== "vector") return new RegExp(sesEscape(query), "giu");
  const seen = new Set();
  const words = [];
  for (const word of query.split(/[^\p{L}\p{N}_-]+/u)) {
    if ([...word].length < 2 || seen.has(word.toLowerCase())) continue;
    seen.add(word.toLowerCase());
    words.push(word);
  }
  if (!words.length) return null;
  words.sort((a, b) => b.length - a.length);
  return new RegExp(words.map(sesEscape).join("|"), "giu");
}

function sesCard(hit) {
  const title = hit.title || hit.recap || "Untitled session";
  const snippet = (hit.snippets || [])[0];
  const related = ses.meta.mode === "vector";
  const turns = Number(hit.turn_count) || 0;
  const conversation = ui("div", {className: "ses-conversation", hidden: true});
  const toggle = ui("button", {type: "button", className: "kit-button is-quiet ses-toggle", "aria-expanded": "false"},
    "Show conversation");
  toggle.addEventListener("click", () => sesToggleConversation(hit, toggle, conversation));

  return ui("article", {className: "ses-card"},
    ui("header", {className: "ses-card-head"},
      ui("h3", {className: "ses-title"}, title),
      kitLogo(hit.tool, "ses-logo")),
    ui("div", {className: "ses-context"},
      hit.project
        ? ui("span", {className: "kit-badge ses-project", title: hit.project}, kitIcon("folder"), hit.project)
        : ui("span", {className: "kit-badge ses-project is-none"}, kitIcon("folder"), "No project detected"),
      ui("span", {className: "ses-label"}, hit.label || toolName(hit.tool))),
    snippet
      ? ui("blockquote", {className: "ses-excerpt"},
        related ? ui("span", {className: "ses-excerpt-label"}, "Closest passage") : null,
        ui("span", {className: "ses-excerpt-text"}, sesHighlight(String(snippet), sesPattern(ses.meta.query, ses.meta.mode))))
      : null,
    ui("footer", {className: "ses-foot"},
      toggle,
      ui("span", {title: "User messages in this conversation"}, turns === 1 ? "1 turn" : turns + " turns"),
      ui("span", {title: "Session data stored on disk"}, bytes(hit.bytes)),
      ui("span", {}, "Created " + sesDate(hit.created)),
      ui("span", {}, "Updated " + sesDate(hit.modified))),
    conversation);
}

async function sesToggleConversation(hit, toggle, box) {
  if (!box.hidden) {
    box.hidden = true;
    toggle.textContent = "Show conversation";
    toggle.setAttribute("aria-expanded", "false");
    return;
  }
  box.hidden = false;
  toggle.textContent = "Hide conversation";
  toggle.setAttribute("aria-expanded", "true");
  setCompanionState("calm", "sessions-conversation", 4600);
  if (box.dataset.filled) return;

  const key = hit.tool + "\0" + hit.path;
  let pending = ses.conversations.get(key);
  if (!pending) {
    pending = post("/api/sessions/messages", {tool: hit.tool, path: hit.path}).then((answer) => answer.messages || []);
    ses.conversations.set(key, pending);
  }
  box.replaceChildren(ui("p", {className: "kit-hint"}, "Loading conversation…"));
  let messages;
  try {
    messages = await pending;
  } catch (error) {
    ses.conversations.delete(key); // a failed read may be tried again
    box.replaceChildren(ui("p", {className: "kit-hint is-error"}, "Could not load this conversation. " + error.message));
    return;
  }
  box.dataset.filled = "1";
  if (!messages.length) {
    box.replaceChildren(ui("p", {className: "kit-hint"}, "No readable messages were found in this session."));
    return;
  }
  box.replaceChildren(...messages.map((message) => ui("div", {className: "ses-message is-" + (message.role === "user" ? "user" : "assistant")},
    ui("div", {className: "ses-message-head"},
      ui("strong", {}, message.role === "user" ? "You" : "Assistant"),
      sesSeconds(message.timestamp) ? ui("time", {}, sesMessageTime(message.timestamp)) : null),
    ui("p", {className: "ses-message-text"}, message.text))));
}

PAGES.sessions = {init: sesMount, load: showSessions, context: sesContext};
