// A generated home for the page benchmark: 3,000 permission groups (global rules of three effects
// and project rules that join their trees), every storage bucket filled, and 500 session transcripts.
import fs from "node:fs";
import path from "node:path";
import {claudeSessions, storageHome, writeJson} from "../../tests/web/pages_fixture.mjs";

export const RULES = 3000;
export const SESSIONS = 500;

export function generate(home) {
  const commands = (i) => `Bash(tool-${i}:*)`;
  // 2,400 global rules (1,200 allowed, 600 ask first, 600 blocked) ...
  writeJson(path.join(home, ".claude", "settings.json"), {
    permissions: {
      allow: Array.from({length: 1200}, (_, i) => commands(i)),
      ask: Array.from({length: 600}, (_, i) => `Read(./area-${i}/**)`),
      deny: Array.from({length: 600}, (_, i) => `WebFetch(domain:site-${i}.example)`),
    },
  });
  // ... and 600 project rules in 30 projects, each the project copy of a global rule.
  const projects = {};
  for (let p = 0; p < 30; p++) {
    const folder = path.join(home, "work", `project-${p}`);
    fs.mkdirSync(folder, {recursive: true});
    projects[folder] = {permissions: {allow: Array.from({length: 20}, (_, i) => commands(p * 20 + i))}};
  }
  writeJson(path.join(home, ".claude.json"), {projects});

  storageHome(home, 64 * 1024);
  claudeSessions(home, SESSIONS, (i) => `Refactor the parser module, part ${i}: split the tokenizer and keep the lexer tables`, {
    reply: (i) => `Done with part ${i}. `.repeat(20),
  });
}
