// Checks with the served tools' own command-line programs (Claude Code, Codex, OpenCode, pinned
// by package-lock.json) that they accept the configuration files in a home folder.
//
//   node accepts.mjs [--tools DIR] [--codex-home DIR] [--timeout SECONDS] HOME [PROJECT...]
//
// DIR holds the installed node_modules (default: this folder). Each program runs offline with
// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME inside HOME (CODEX_HOME only when given), once per
// PROJECT with the project as the working folder (its .mcp.json, .claude/settings*.json,
// opencode.json(c), .opencode/, .codex/config.toml), or once from an empty folder when no project
// is given. The programs write into the home (Claude Code rewrites ~/.claude.json and moves a
// corrupted one aside, OpenCode adds "$schema" to every config file it loads, all of them add
// state folders): the home and the projects are restored afterwards to what they were, byte for
// byte, with their modes and modification times.
//
// Exit status: 0 when every program accepts its files, 1 when one refuses them (printed with the
// program's own message) or gives no answer in time, 2 when the check itself cannot run.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

// What each program is asked, and how its answer is read. Every command here loads and validates
// the configuration without starting an MCP server or needing an account:
// - `claude doctor` exits 1 when ~/.claude.json is not strict JSON; everything else it loads
//   (settings.json files, MCP servers in ~/.claude.json, local and .mcp.json scopes) is listed
//   under "Invalid settings" with exit status 0, so that section is a refusal too.
// - `codex mcp list` exits 1 when the configuration fails to load (which stops Codex itself);
//   unknown keys are accepted, as Codex does without --strict-config.
// - `opencode debug config` exits 1 when any config file is invalid, except that a server under
//   "mcp": {"servers": {...}} that it cannot read is dropped without a word: every server the
//   files declare must be in the configuration it prints.
const TOOLS = [
  {
    name: "Claude Code",
    package: "@anthropic-ai/claude-code",
    bin: "claude",
    args: ["doctor"],
    problems: (run) => section(run.stdout, "Invalid settings"),
  },
  {
    name: "Codex",
    package: "@openai/codex",
    bin: "codex",
    args: ["mcp", "list"],
    problems: () => [],
  },
  {
    name: "OpenCode",
    package: "opencode-ai",
    bin: "opencode",
    args: ["debug", "config"],
    problems: (run, place) => (run.status === 0 ? droppedOpenCodeServers(run.stdout, place) : []),
  },
];

// Everything that could reach the network or update a program is off; the proxies lead nowhere
// in case a request is made anyway (the check also runs in a namespace without network when
// the system allows one).
const QUIET_ENV = {
  DISABLE_AUTOUPDATER: "1",
  DISABLE_TELEMETRY: "1",
  DISABLE_ERROR_REPORTING: "1",
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
  OPENCODE_DISABLE_AUTOUPDATE: "1",
  OPENCODE_DISABLE_MODELS_FETCH: "1",
  OPENCODE_DISABLE_LSP_DOWNLOAD: "1",
  OPENCODE_DISABLE_DEFAULT_PLUGINS: "1",
  NO_COLOR: "1",
  TERM: "dumb",
  LANG: "C.UTF-8",
  HTTP_PROXY: "http://127.0.0.1:9",
  HTTPS_PROXY: "http://127.0.0.1:9",
  ALL_PROXY: "http://127.0.0.1:9",
  http_proxy: "http://127.0.0.1:9",
  https_proxy: "http://127.0.0.1:9",
  all_proxy: "http://127.0.0.1:9",
};

// Codex warns on every start that it cannot put helper links into a CODEX_HOME under /tmp.
const NOISE = [/could not create PATH aliases/];

function usage(message) {
  process.stderr.write(`${message}\nusage: node accepts.mjs [--tools DIR] [--codex-home DIR] [--timeout SECONDS] HOME [PROJECT...]\n`);
  process.exit(2);
}

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const options = { tools: path.dirname(fileURLToPath(import.meta.url)), codexHome: null, timeout: 60, rest: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => (i + 1 < argv.length ? argv[++i] : usage(`${arg} needs a value`));
    if (arg === "--tools") options.tools = value();
    else if (arg === "--codex-home") options.codexHome = value();
    else if (arg === "--timeout") options.timeout = Number(value());
    else if (arg.startsWith("--")) usage(`unknown option ${arg}`);
    else options.rest.push(arg);
  }
  if (options.rest.length === 0) usage("no home folder given");
  if (!(options.timeout > 0)) usage("--timeout needs a number of seconds");
  return options;
}

function stripAnsi(text) {
  return text.replace(/\x1b\[[0-9;?]*[ -\/]*[@-~]/g, "");
}

// The lines under a heading of the program's report, up to the next blank line.
function section(text, heading) {
  const lines = stripAnsi(text).split("\n");
  const start = lines.findIndex((line) => line.trim() === heading);
  if (start < 0) return [];
  const end = lines.findIndex((line, i) => i > start && line.trim() === "");
  return lines.slice(start + 1, end < 0 ? undefined : end).filter((line) => line.trim() !== "");
}

// JSONC as OpenCode reads it: comments and trailing commas dropped. Throws on anything else.
function parseJsonc(text) {
  // Where the next character that is neither blank nor in a comment is, from `i` on.
  const next = (i) => {
    for (;;) {
      while (i < text.length && /\s/.test(text[i])) i++;
      if (text.startsWith("//", i)) i = text.includes("\n", i) ? text.indexOf("\n", i) : text.length;
      else if (text.startsWith("/*", i)) i = text.includes("*/", i + 2) ? text.indexOf("*/", i + 2) + 2 : text.length;
      else return i;
    }
  };
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      const start = i;
      for (i++; i < text.length && text[i] !== '"'; i++) if (text[i] === "\\") i++;
      out += text.slice(start, i + 1);
    } else if (text.startsWith("//", i) || text.startsWith("/*", i)) {
      i = next(i) - 1;
      out += " ";
    } else if (c === "," && "}]".includes(text[next(i + 1)])) {
      continue;
    } else out += c;
  }
  return JSON.parse(out);
}

// The servers OpenCode's files declare for a working folder (global files, then the folder's
// own) that are missing from the configuration it resolved.
function droppedOpenCodeServers(printed, { cwd, env, project }) {
  let resolved;
  try {
    resolved = JSON.parse(printed).mcp || {};
  } catch {
    return ["its configuration (printed by opencode debug config) is not JSON"];
  }
  const globalDir = path.join(env.XDG_CONFIG_HOME, "opencode");
  const files = ["config.json", "opencode.json", "opencode.jsonc"].map((f) => path.join(globalDir, f));
  if (project)
    for (const dir of [cwd, path.join(cwd, ".opencode")])
      files.push(path.join(dir, "opencode.json"), path.join(dir, "opencode.jsonc"));
  const problems = [];
  for (const file of files) {
    let mcp;
    try {
      mcp = parseJsonc(fs.readFileSync(file, "utf8")).mcp;
    } catch {
      continue;  // absent, or unreadable: OpenCode has said so itself
    }
    if (!mcp || typeof mcp !== "object") continue;
    const isObject = (v) => v && typeof v === "object" && !Array.isArray(v);
    // "servers" holds more servers, unless it is itself a server of that name.
    const nested = isObject(mcp.servers) && !("type" in mcp.servers) ? mcp.servers : {};
    const names = [...Object.keys(mcp).filter((k) => !(k === "servers" && nested === mcp.servers)), ...Object.keys(nested)];
    for (const name of names)
      if (!(name in resolved)) problems.push(`server "${name}" of ${file} was dropped from the configuration`);
  }
  return problems;
}

function realDir(p, what) {
  let resolved;
  try {
    resolved = fs.realpathSync(p);
  } catch {
    fail(`${what} ${p} does not exist`);
  }
  if (!fs.statSync(resolved).isDirectory()) fail(`${what} ${p} is not a folder`);
  return resolved;
}

const inside = (child, parent) => child === parent || child.startsWith(parent + path.sep);

// --- Snapshot and restore ---------------------------------------------------------------------

// Every entry below `root` (links not followed): type, mode, times in nanoseconds, the bytes of
// regular files and the targets of links. Each regular file also gets a hard link in `keep`
// (when on the same file system), so that a file a program replaces can get its own inode back.
let keptFiles = 0;
function snapshot(root, keep) {
  const entries = new Map();
  const walk = (p) => {
    const st = fs.lstatSync(p, { bigint: true });
    const entry = { mode: Number(st.mode & 0o7777n), atime: st.atimeNs, mtime: st.mtimeNs };
    if (st.isSymbolicLink()) entry.link = fs.readlinkSync(p);
    else if (st.isFile()) {
      Object.assign(entry, { data: fs.readFileSync(p), inode: inodeOf(st) });
      try {
        const name = path.join(keep, String(keptFiles++));
        fs.linkSync(p, name);
        entry.kept = name;
      } catch {}
    }
    else if (st.isDirectory()) entry.dir = true;
    else entry.other = true;
    entries.set(p, entry);
    if (entry.dir) for (const name of fs.readdirSync(p)) walk(path.join(p, name));
  };
  walk(root);
  return entries;
}

const inodeOf = (st) => (st ? `${st.dev}:${st.ino}` : null);
const kindOf = (st) => (st.isSymbolicLink() ? "link" : st.isFile() ? "data" : st.isDirectory() ? "dir" : "other");
const kindOfEntry = (entry) => (entry.link !== undefined ? "link" : entry.data ? "data" : entry.dir ? "dir" : "other");

function lstatOrNull(p) {
  try {
    return fs.lstatSync(p, { bigint: true });
  } catch {
    return null;
  }
}

// Sets both times exactly (to the nanosecond), on the link itself for links.
function setTimes(p, entry) {
  const stamp = (ns) => `@${ns / 1000000000n}.${String(ns % 1000000000n).padStart(9, "0")}`;
  for (const [flag, ns] of [["-a", entry.atime], ["-m", entry.mtime]]) {
    const done = spawnSync("touch", ["-h", flag, "-d", stamp(ns), p]);
    if (done.status !== 0) throw new Error(`cannot restore the times of ${p}: ${done.stderr}`);
  }
}

// Puts the tree below `root` back as `entries` recorded it: what the programs added goes, what
// they changed or removed comes back. Untouched entries are left alone (same inode, same times);
// a file a program replaced (a new file renamed over it) gets its own inode back, and a changed
// file is rewritten in place, so its other hard links see the original bytes again.
function restore(root, entries) {
  // Added entries go first, deepest first.
  const remove = (p) => {
    const st = lstatOrNull(p);
    if (!st) return;
    const entry = entries.get(p);
    if (entry && kindOf(st) === kindOfEntry(entry) && entry.link === undefined) {
      if (entry.dir) for (const name of fs.readdirSync(p)) remove(path.join(p, name));
      return;
    }
    if (entry && entry.link !== undefined && kindOf(st) === "link") return;
    if (st.isDirectory()) fs.chmodSync(p, 0o700);
    fs.rmSync(p, { recursive: true, force: true });
  };
  remove(root);

  const touchedDirs = [];
  for (const [p, entry] of entries) {  // parents come before their children
    let st = lstatOrNull(p);
    if (entry.dir) {
      if (!st) fs.mkdirSync(p);
      touchedDirs.push([p, entry]);
      continue;
    }
    if (entry.other) continue;  // a socket or fifo: the programs have no business with it
    if (entry.link !== undefined) {
      if (st && fs.readlinkSync(p) === entry.link && st.mtimeNs === entry.mtime) continue;
      fs.rmSync(p, { force: true });
      fs.symlinkSync(entry.link, p);
      setTimes(p, entry);
      continue;
    }
    if (entry.kept && inodeOf(st) !== entry.inode) {
      if (st) fs.rmSync(p, { force: true });
      fs.linkSync(entry.kept, p);
      st = lstatOrNull(p);
    }
    const same = st && st.mtimeNs === entry.mtime && Number(st.mode & 0o7777n) === entry.mode &&
      fs.readFileSync(p).equals(entry.data);
    if (same) continue;
    if (st) fs.chmodSync(p, 0o600);
    fs.writeFileSync(p, entry.data);
    fs.chmodSync(p, entry.mode);
    setTimes(p, entry);
  }
  // Folders last and deepest first: restoring their contents changed their times.
  for (const [p, entry] of touchedDirs.reverse()) {
    const st = lstatOrNull(p);
    if (Number(st.mode & 0o7777n) !== entry.mode) fs.chmodSync(p, entry.mode);
    if (st.mtimeNs !== entry.mtime) setTimes(p, entry);
  }
}

// --- Running the programs ---------------------------------------------------------------------

// `unshare -rn` gives a process a network of its own with nothing in it, where the system allows
// unprivileged namespaces; elsewhere the environment above keeps the programs offline.
function networkless() {
  const probe = spawnSync("unshare", ["-rn", "true"], { stdio: "ignore" });
  return probe.status === 0 ? ["unshare", "-rn"] : [];
}

function run(command, args, { cwd, env, timeout }) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { cwd, env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    let stdout = "";
    let stderr = "";
    let timedOut = false;
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      timedOut = true;
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
    }, timeout * 1000);
    const finish = (status, error) => {
      clearTimeout(timer);
      // Whatever the program left running in its group goes with it.
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      resolve({ status, error, timedOut, stdout, stderr, seconds });
    };
    child.on("error", (error) => finish(null, error));
    child.on("close", (status) => finish(status, null));
  });
}

// "accepted", or why not: "REFUSED" with what the program said, or "NO ANSWER".
function verdict(tool, result, timeout, place) {
  if (result.error) return ["NO ANSWER", `could not be started: ${result.error.message}`];
  if (result.timedOut) return ["NO ANSWER", `did not finish within ${timeout} s`];
  const problems = tool.problems(result, place);
  if (result.status === 0 && problems.length === 0) return ["accepted"];
  const said = stripAnsi(result.stderr).split("\n")
    .filter((line) => line.trim() !== "" && !NOISE.some((re) => re.test(line)));
  return ["REFUSED", `exit status ${result.status}`, ...problems, ...said];
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const home = realDir(options.rest[0], "home folder");
  const projects = options.rest.slice(1).map((p) => realDir(p, "project folder"));
  const codexHome = options.codexHome ? path.resolve(options.codexHome) : null;

  const modules = path.join(path.resolve(options.tools), "node_modules");
  const tools = TOOLS.map((tool) => {
    const bin = path.join(modules, ".bin", tool.bin);
    let version;
    try {
      version = JSON.parse(fs.readFileSync(path.join(modules, tool.package, "package.json"), "utf8")).version;
    } catch {}
    if (!version || !fs.existsSync(bin))
      fail(`${tool.name} (${tool.package}) is not installed in ${modules}: run npm ci in ${path.resolve(options.tools)}`);
    return { ...tool, binPath: bin, version };
  });

  // The home and each project outside it (and outside the other projects) are put back afterwards.
  const roots = [];
  for (const p of [home, ...projects].sort((a, b) => a.length - b.length))
    if (!roots.some((root) => inside(p, root))) roots.push(p);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-tools-"));
  const keep = path.join(scratch, "keep");
  fs.mkdirSync(keep);
  const saved = roots.map((root) => [root, snapshot(root, keep)]);

  const prefix = networkless();
  const failures = [];
  try {
    const tmp = path.join(scratch, "tmp");
    const empty = path.join(scratch, "work");
    fs.mkdirSync(tmp);
    fs.mkdirSync(empty);
    const env = {
      ...QUIET_ENV,
      PATH: [path.dirname(process.execPath), "/usr/local/bin", "/usr/bin", "/bin"].join(":"),
      HOME: home,
      USER: os.userInfo().username,
      LOGNAME: os.userInfo().username,
      TMPDIR: tmp,
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_DATA_HOME: path.join(home, ".local", "share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_STATE_HOME: path.join(home, ".local", "state"),
      ...(codexHome ? { CODEX_HOME: codexHome } : {}),
    };

    // Folders run one after another (Claude Code rewrites ~/.claude.json on each start); the
    // programs of one folder run side by side.
    const places = projects.length ? projects : [empty];
    for (const [index, cwd] of places.entries()) {
      const jobs = tools.map((tool) => ({ tool, env, label: "" }));
      // Codex reads a project's .codex/config.toml only when the user's config trusts the
      // project: it is checked on its own, under a Codex home that trusts it and holds nothing else.
      if (projects.length && fs.existsSync(path.join(cwd, ".codex", "config.toml"))) {
        const trusting = path.join(scratch, `codex-home-${index}`);
        fs.mkdirSync(trusting);
        fs.writeFileSync(path.join(trusting, "config.toml"), `[projects.${JSON.stringify(cwd)}]\ntrust_level = "trusted"\n`);
        jobs.push({ tool: tools.find((tool) => tool.bin === "codex"), env: { ...env, CODEX_HOME: trusting }, label: " (project trusted)" });
      }
      const results = await Promise.all(jobs.map((job) => {
        const [command, ...args] = [...prefix, job.tool.binPath, ...job.tool.args];
        return run(command, args, { cwd, env: job.env, timeout: options.timeout });
      }));
      for (const [i, job] of jobs.entries()) {
        const { tool } = job;
        const result = results[i];
        const [word, ...lines] = verdict(tool, result, options.timeout, { cwd, env: job.env, project: projects.length > 0 });
        const where = projects.length ? ` in ${cwd}` : "";
        const title = `${tool.name} ${tool.version} (${tool.bin} ${tool.args.join(" ")})${job.label}${where}`;
        if (word !== "accepted") failures.push(title);
        process.stdout.write(`${word}: ${title} [${result.seconds.toFixed(1)} s]\n${lines.map((l) => `  ${l}\n`).join("")}`);
      }
    }
  } finally {
    for (const [root, entries] of saved) restore(root, entries);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  if (failures.length) {
    process.stdout.write(`${failures.length} of the checks of ${home} failed\n`);
    process.exit(1);
  }
}

main().catch((error) => {
  process.stderr.write(`the check could not run: ${error.stack || error}\n`);
  process.exit(2);
});
