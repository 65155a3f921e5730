// Throw-away homes for the permissions, storage and search pages: rule files of every source,
// filled storage buckets and session transcripts, written the way the tools write them.
import fs from "node:fs";
import path from "node:path";
import {execFileSync} from "node:child_process";

export function write(file, text) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, text);
}

export function writeJson(file, value) {
  write(file, JSON.stringify(value, null, 2) + "\n");
}

// Permission rules: saved rules of two spellings in one tree, a remembered approval, a session grant.
export function permissionHome(home) {
  const project = path.join(home, "work", "shop");
  fs.mkdirSync(project, {recursive: true});
  writeJson(path.join(home, ".claude", "settings.json"), {
    permissions: {allow: ["Bash(ls)"], ask: ["Bash(git push:*)"]},
  });
  writeJson(path.join(home, ".claude.json"), {
    projects: {[project]: {permissions: {allow: ["bash(LS)"]}, allowedTools: ["WebFetch(domain:example.com)"]}},
  });
  write(path.join(home, ".codex", "sessions", "2026", "01", "02", "rollout-a.jsonl"),
    JSON.stringify({type: "turn_context", payload: {thread_settings: {approval_policy: "on-request"}}}) + "\n");
  return {project};
}

// `n` Claude Code transcripts, newest first by name; `text(i)` gives the user message of each.
export function claudeSessions(home, n, text, options = {}) {
  const folder = path.join(home, ".claude", "projects", "-work-" + (options.project || "shop"));
  const base = options.base || Math.floor(Date.now() / 1000) - 3600;
  for (let i = 0; i < n; i++) {
    const file = path.join(folder, `session-${String(i).padStart(4, "0")}.jsonl`);
    const when = new Date((base - i * 60) * 1000).toISOString();
    const lines = [
      {type: "user", cwd: "/code/" + (options.project || "shop"), timestamp: when, sessionId: "s" + i,
        message: {role: "user", content: text(i)}},
      {type: "assistant", timestamp: when, sessionId: "s" + i,
        message: {role: "assistant", content: [{type: "text", text: options.reply ? options.reply(i) : "Done: " + text(i)}]}},
    ];
    write(file, lines.map((line) => JSON.stringify(line)).join("\n") + "\n");
    const seconds = base - i * 60;
    fs.utimesSync(file, seconds, seconds);
  }
  return folder;
}

// One OpenCode session in opencode.db, through python's sqlite3 (the database is OpenCode's).
export function openCodeSession(home, {id, title, directory, created, updated, text}) {
  const db = path.join(home, ".local", "share", "opencode", "opencode.db");
  fs.mkdirSync(path.dirname(db), {recursive: true});
  const script = `
import sqlite3, sys, json
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE IF NOT EXISTS session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER, time_updated INTEGER);
CREATE TABLE IF NOT EXISTS message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT);
CREATE TABLE IF NOT EXISTS part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT, time_created INTEGER);
CREATE TABLE IF NOT EXISTS session_input (session_id TEXT, prompt TEXT, delivery TEXT);
""")
a = json.loads(sys.argv[2])
db.execute("INSERT INTO session VALUES (?,?,?,?,?)", (a["id"], a["title"], a["directory"], a["created"], a["updated"]))
db.execute("INSERT INTO message VALUES (?,?,?)", (a["id"] + "-m", a["id"], json.dumps({"role": "user"})))
db.execute("INSERT INTO part VALUES (?,?,?,?,?)", (a["id"] + "-p", a["id"] + "-m", a["id"], json.dumps({"type": "text", "text": a["text"]}), a["updated"]))
db.commit()
`;
  execFileSync("python3", ["-c", script, db, JSON.stringify({id, title, directory, created, updated, text})]);
  return db;
}

// Fills every storage bucket of every tool with a few files of `size` bytes each.
export function storageHome(home, size = 2048, options = {}) {
  const blob = Buffer.alloc(size, 120);
  const put = (rel) => {
    const file = path.join(home, rel);
    fs.mkdirSync(path.dirname(file), {recursive: true});
    if (!fs.existsSync(file)) fs.writeFileSync(file, blob); // a real opencode.db may be there already
  };
  const claude = ["projects/-work-shop/a.jsonl", "history.jsonl", "file-history/s1/f.txt", "shell-snapshots/s.sh",
    "session-env/e", "cache/c", "downloads/d", "backups/b.json", "plugins/p/index.js", "claude-helpers/h.py"];
  for (const rel of claude) put(path.join(".claude", rel));
  put(".claude.json.backup");
  put(".claude/projects/-work-shop/memory.md");
  const codex = ["sessions/2026/01/01/r.jsonl", "tmp/t", ".tmp/t", "shell_snapshots/s", "log/l.log", "cache/c",
    "state.sqlite", "plugins/p/x"];
  for (const rel of codex) put(path.join(".codex", rel));
  if (!options.skipOpenCode) {
    for (const rel of ["storage/session/s.json", "log/l.log", "opencode.db"]) put(path.join(".local/share/opencode", rel));
    put(".config/opencode/node_modules/m/index.js");
  }
  if (!options.skipCursor) {
    const app = ".config/Cursor"; // the Cursor editor's data on Linux
    for (const rel of ["projects/p/agent-transcripts/t.jsonl", "projects/p/agent-tools/o.txt",
      "statsig-cache.json.abc.tmp"]) put(path.join(".cursor", rel));
    for (const rel of ["Cache/c", "CachedData/c", "Code Cache/c", "GPUCache/c", "logs/l", "CachedExtensionVSIXs/v",
      "User/globalStorage/anysphere.cursor-agent-worker/w.log",
      "User/globalStorage/anysphere.cursor-agent-worker/agent-cli/bin",
      "User/globalStorage/state.vscdb", "User/workspaceStorage/w/state.vscdb"]) put(path.join(app, rel));
  }
}
