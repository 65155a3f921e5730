// A model-based run: from a home full of the user's own servers, skills, hooks, comments and odd
// formatting in all four tools, a seeded random sequence of saves, edits, target changes, scope
// moves, renames, disables, syncs, adopts and deletes. After every step:
//   - every file, link and member that no saved entry ever owned is as it was at the start
//     (files no step wrote are byte for byte the same; the user's comments are all still there);
//   - every enabled entry is present in each of its targets, a disabled one in none;
//   - every tool file still parses by its tool's own rules.
// Every few steps the step's recorded change is undone, which must give back every file, link,
// folder and mode of the home (and the registry) exactly as before the step; undoing that undo
// must give back the state after it.
// CORVANE_INVARIANT_SEEDS=n and CORVANE_INVARIANT_STEPS=n run longer locally.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "discover/discover.h"
#include "history/history.h"
#include "history/internal.h"
#include "paths/json_edit.h"
#include "paths/store_dir.h"
#include "paths/toml.h"
#include "registry/registry.h"
#include "server/catalog.h"
#include "sync/sync.h"
#include "testing/fixture_home.h"
#include "testing/tools_accept.h"

namespace {

using model::Entry;
using model::Kind;
using model::Scope;
using model::Tool;
using nlohmann::json;
using testing_support::FixtureHome;
namespace fs = std::filesystem;
namespace sync = corvane::sync;

// The user's own home-level servers, plus a server under a project key. members_ later pins
// "/mcpServers/u-claude", "/numStartups" and "/projects" in this file, and the outside edit in
// outside_edits() rewrites the numStartups value.
const char* const kClaudeJson = R"j({
    "numStartups": 7,
    "mcpServers": {
        "u-claude": {"type": "stdio", "command": "uc", "args": ["--x"], "alwaysAllow": ["t"]}
    },
    "projects": {
        "/elsewhere": {"mcpServers": {"u-local": {"command": "ul"}}}
    }
}
)j";
// A permissions block and a PreToolUse hook that no saved entry can own, so check_member requires
// both to keep their exact parsed values after every step.
const char* const kClaudeSettings = R"j({
  "permissions": {"allow": ["Bash(ls)"], "deny": []},
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "user-guard.sh"}]}
    ]
  }
}
)j";
// The line comment here is one that check() must find again, byte for byte, in the file's text
// after any step writes it. The same file also gets a second hard-linked name in build_home.
const char* const kCursorMcp = "{\n  // servers I use every day\n  \"mcpServers\": {\n    \"u-cursor\": { \"url\": \"https://c.test\" }\n  }\n}\n";
// Tab-indented hooks file whose stop hook is listed in members_ with no tool, so it must never
// change.
const char* const kCursorHooks = "{\n\t\"version\": 1,\n\t\"hooks\": {\n\t\t\"stop\": [\n\t\t\t{ \"command\": \"user-stop.sh\" }\n\t\t]\n\t}\n}\n";
// Servers in every form Codex reads: an inline table and dotted keys under [mcp_servers], a
// section with a commented sub-table.
const char* const kCodex =
    "# Codex, set up by hand\nmodel = \"o3\"   # the model\n\n"
    "[mcp_servers]\nu-inline = { command = \"ui\", args = [\"a\"] }   # inline server\n"
    "u-dotted.command = \"ud\"\nu-dotted.args = [\"x\"]\n\n"
    "[mcp_servers.u-codex]\ncommand = \"ux\"\nstartup_timeout_sec = 30\n\n"
    "[mcp_servers.u-codex.env]\n# the user's env\nU_KEY = 'v'\n\n"
    "[projects.\"/elsewhere\"]\ntrust_level = \"trusted\"\n";
// OpenCode servers in both of the places OpenCode reads them.
const char* const kOpenCode =
    "{\n  // OpenCode\n  \"theme\": \"dark\",\n  \"mcp\": {\n    /* mine */\n"
    "    \"u-open\": {\"type\": \"local\", \"command\": [\"uo\"], \"timeout\": 9000, \"enabled\": true},\n"
    "    \"servers\": {\"u-nest\": {\"type\": \"remote\", \"url\": \"https://n.test\"}},\n  },\n"
    "  \"permission\": {\"npm run *\": \"allow\", \"npm *\": \"ask\",},\n}\n";
// Project-scope servers for work/app. u-proj counts as owned only by an entry with Project scope
// whose project folder matches project_ under paths::same_folder.
const char* const kProjectMcp = "{\"mcpServers\": {\"u-proj\": {\"command\": \"up\"}}}\n";
// A format with two %s, both filled with the same skill name by skill_text.
const char* const kSkill = "---\nname: %s\ndescription: The user's own %s\n---\n\nDo it by hand.\n";

// Fills kSkill through snprintf into a fixed 256-byte buffer, which truncates anything longer. The
// names passed in here are short.
std::string skill_text(const std::string& name) {
    char buf[256];
    std::snprintf(buf, sizeof buf, kSkill, name.c_str(), name.c_str());
    return buf;
}

// How each tool reads its files.
enum class Rules { StrictJson, Jsonc, JsoncTrailing, Toml, Text };

// Extension wins first, then a substring of the whole path. For example,
// ".config/opencode/opencode.jsonc" gives JsoncTrailing because "opencode" appears in it,
// ".cursor/mcp.json" gives Jsonc, and "work/app/.mcp.json" falls through to StrictJson.
Rules rules_for(const fs::path& p) {
    const std::string s = p.string();
    if (p.extension() == ".toml") return Rules::Toml;
    if (p.extension() == ".md") return Rules::Text;
    if (s.find("opencode") != std::string::npos) return Rules::JsoncTrailing;
    if (s.find(".cursor") != std::string::npos) return Rules::Jsonc;
    return Rules::StrictJson;
}

// For JSON rules this returns the parsed value. For Toml and Text it returns a null json on
// success. Two TOML files therefore always compare equal through this function, which is why
// expect_same parses TOML a second time to compare it.
std::expected<json, std::string> parse_as_tool(const fs::path& p, const std::string& text) {
    const Rules r = rules_for(p);
    try {
        // json::parse throws on bad input; the catch below turns the exception text into the
        // unexpected value.
        if (r == Rules::StrictJson) return json::parse(text);
        // Comments are blanked before parsing. The second argument is true only for the OpenCode
        // form, which the enum names as also accepting trailing commas.
        if (r == Rules::Jsonc || r == Rules::JsoncTrailing)
            return json::parse(paths::json_edit::blank_comments(text, r == Rules::JsoncTrailing));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // The TOML parser reports failure through its return value rather than by throwing, so it sits
    // outside the try.
    if (r == Rules::Toml) {
        auto doc = paths::parse_toml(text);
        if (!doc) return std::unexpected(doc.error());
        // Codex refuses the whole file when a server has both or neither of command and url.
        if (const auto* servers = doc->get("mcp_servers"); servers && servers->as_table())
            for (const auto& [name, node] : *servers->as_table()) {
                // Inline tables, dotted keys and section tables all show up here as tables. Any
                // other value under mcp_servers fails the file.
                const auto* t = node.as_table();
                if (!t) return std::unexpected("server " + std::string(name.str()) + " is not a table");
                // The double negation turns each lookup into a bool. Equal bools mean both keys
                // are present or both are absent.
                if (!!t->get("command") == !!t->get("url")) return std::unexpected("server " + std::string(name.str()) + " has both or neither");
                if (const auto* args = t->get("args"); args && !args->is_array()) return std::unexpected(std::string("args"));
            }
    }
    // Success with nothing to compare: the Toml and Text cases end here.
    return json();
}

// Everything under the home except Velmora's own folder: path -> "L:"+target or "F:"+bytes.
std::map<fs::path, std::string> snapshot(const FixtureHome& home) {
    // Records only symlinks and regular files, not folders or modes. It is the baseline for
    // check(), which strips the two-character "L:" or "F:" prefix to reach the bytes.
    std::map<fs::path, std::string> out;
    const fs::path store = home.paths().store;
    // The iterator does not follow directory links by default. The u-skill link is therefore
    // recorded as a link, and the files behind it are recorded under dotfiles.
    for (auto it = fs::recursive_directory_iterator(home.root()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        if (paths::starts_with(p, store)) {
            // Skips the whole store subtree, not just its top folder, so nothing the program keeps
            // for itself is ever compared against start_.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) out[p] = "L:" + fs::read_symlink(p).string();
        else if (it->is_regular_file()) out[p] = "F:" + home.read(p);
    }
    return out;
}

// The whole home, Velmora's registry and skill copies included: type, mode and bytes or target.
// The journal's own folders grow with every change and are left out.
std::map<fs::path, std::string> everything(const FixtureHome& home) {
    // Unlike snapshot, this includes folders, modes and the store. Undo compares against it, so
    // the registry and skill copies must come back exactly as well.
    std::map<fs::path, std::string> out;
    const fs::path store = home.paths().store;
    for (auto it = fs::recursive_directory_iterator(home.root()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        // History, backups and the lock file change on every undo itself, so they would never
        // match a before-state.
        if (p == store / "history" || p == store / "backups" || p.filename() == "registry.lock") {
            it.disable_recursion_pending();
            continue;
        }
        // lstat, so a link's own mode is read rather than its target's, and a dangling link does
        // not fail.
        struct stat st{};
        ::lstat(p.c_str(), &st);
        // The mode is printed in decimal with a trailing space. A 0644 file becomes "420
        // F:<bytes>" and a 0755 folder "493 D". Link entries carry no mode prefix.
        const std::string mode = std::to_string(st.st_mode & 07777) + " ";
        if (it->is_symlink()) out[p] = "L:" + fs::read_symlink(p).string();
        else if (it->is_directory()) out[p] = mode + "D";
        else out[p] = mode + "F:" + home.read(p);
    }
    return out;
}

// A user item at the start: where it is and which saved entry would own it.
struct UserMember {
    // The tool file that held the item at the start.
    fs::path file;
    // For TOML the server name follows the "toml:" prefix, and check_member looks it up under
    // mcp_servers.
    std::string pointer;  // JSON pointer, or "toml:<server>"
    Kind kind;
    std::string name;
    std::optional<std::string> project;  // project entries
    // With no tool, owns() is never asked, so check_member always demands the item unchanged.
    std::optional<Tool> tool;            // none: no entry can own it
};

// A (kind, name, project, tool) that some saved entry may have written. The defaulted ordering
// lets it sit in std::set.
struct Owner {
    Kind kind;
    std::string name;
    std::optional<std::string> project;
    Tool tool;
    auto operator<=>(const Owner&) const = default;
};

class ModelRun {
public:
    // Only rng_ is seeded here. undo_rng_ is initialised from seed_ in its own member initialiser,
    // which works because seed_ is declared before it.
    ModelRun(unsigned seed, int steps) : rng_(seed), seed_(seed), steps_(steps) {}

    // Writes every user file, link and mode before create_store and the start_ snapshot, so the
    // baseline includes them all.
    void build_home() {
        project_ = home_.mkdir("work/app").string();
        home_.write(".claude.json", kClaudeJson);
        home_.write(".claude/settings.json", kClaudeSettings);
        home_.write(".cursor/mcp.json", kCursorMcp);
        home_.write(".cursor/hooks.json", kCursorHooks);
        home_.write(".codex/config.toml", kCodex);
        home_.write(".config/opencode/opencode.jsonc", kOpenCode);
        home_.write("work/app/.mcp.json", kProjectMcp);
        home_.write(".claude/skills/u-skill/SKILL.md", skill_text("u-skill"));
        home_.write("dotfiles/u-link/SKILL.md", skill_text("u-link"));
        home_.write("dotfiles/u-link/helper.py", "print('the user's helper')\n");
        // The skill folder under the tool's skills directory is itself a link into dotfiles, which
        // check() requires to stay a link with the same target unless the skill is owned.
        home_.symlink(home_.root() / "dotfiles/u-link", ".claude/skills/u-link");
        // Cursor's servers kept in a dotfiles checkout as a hard link; files others may read; links
        // planted beside tool files by another account, leading to the user's private file.
        ASSERT_EQ(::link((home_.root() / ".cursor/mcp.json").c_str(), (home_.root() / "dotfiles/cursor-mcp.json").c_str()), 0);
        // check() compares each extra name's bytes with its tool-side name instead of with start_.
        // A write that replaced the file rather than writing through it would split the two names.
        hard_links_[home_.root() / "dotfiles/cursor-mcp.json"] = home_.root() / ".cursor/mcp.json";
        // 0644 lets group and others read these files. The secrets check in check() then requires
        // that any of them holding a TOKEN value has lost those bits.
        for (const char* file : {".cursor/mcp.json", ".config/opencode/opencode.jsonc", ".claude.json", ".codex/config.toml"})
            fs::permissions(home_.root() / file, static_cast<fs::perms>(0644));
        // Target of every link in the loop below. Its bytes are in start_, so any step that writes
        // through one of those links changes it and fails check().
        home_.write("private/notes.txt", "the user's private notes\n");
        // Links named like temporary files beside each tool file. They are recorded as links in
        // start_, so a step that follows or replaces one is reported as a changed file.
        for (const char* planted : {".cursor/mcp.json.crv-tmp", ".cursor/.mcp.json.crv-tmp", ".claude.json.crv-tmp",
                                    ".codex/.config.toml.crv-AAAAAA", ".config/opencode/opencode.jsonc.crv-tmp",
                                    "work/app/.mcp.json.crv-tmp", ".claude/.settings.json.crv-tmp"})
            home_.symlink(home_.root() / "private/notes.txt", planted);
        home_.write(".cursor/skills/u-skill2/SKILL.md", skill_text("u-skill2"));
        home_.write(".claude/commands/alpha.md", "---\ndescription: the user's alpha\n---\n\nMine.\n");
        // The service makes its data folder at start, before any change.
        ASSERT_TRUE(paths::create_store(home_.paths().store));
        // The baseline for check() and check_member for the whole run. It is taken once and never
        // updated.
        start_ = snapshot(home_);
        const fs::path h = home_.root();
        // Items with a tool may be rewritten once an entry owns them. Items with std::nullopt are
        // pinned for the whole run.
        members_ = {
            {h / ".claude.json", "/mcpServers/u-claude", Kind::Mcp, "u-claude", std::nullopt, Tool::Claude},
            {h / ".claude.json", "/numStartups", Kind::Mcp, "", std::nullopt, std::nullopt},
            {h / ".claude.json", "/projects", Kind::Mcp, "", std::nullopt, std::nullopt},
            {h / ".claude/settings.json", "/permissions", Kind::Hook, "", std::nullopt, std::nullopt},
            {h / ".claude/settings.json", "/hooks/PreToolUse/0", Kind::Hook, "", std::nullopt, std::nullopt},
            {h / ".cursor/mcp.json", "/mcpServers/u-cursor", Kind::Mcp, "u-cursor", std::nullopt, Tool::Cursor},
            {h / ".cursor/hooks.json", "/hooks/stop", Kind::Hook, "", std::nullopt, std::nullopt},
            {h / ".codex/config.toml", "toml:u-codex", Kind::Mcp, "u-codex", std::nullopt, Tool::Codex},
            {h / ".codex/config.toml", "toml:u-inline", Kind::Mcp, "u-inline", std::nullopt, Tool::Codex},
            {h / ".codex/config.toml", "toml:u-dotted", Kind::Mcp, "u-dotted", std::nullopt, Tool::Codex},
            {h / ".config/opencode/opencode.jsonc", "/mcp/u-open", Kind::Mcp, "u-open", std::nullopt, Tool::OpenCode},
            {h / ".config/opencode/opencode.jsonc", "/mcp/servers/u-nest", Kind::Mcp, "u-nest", std::nullopt, Tool::OpenCode},
            {h / ".config/opencode/opencode.jsonc", "/permission", Kind::Mcp, "", std::nullopt, std::nullopt},
            {h / ".config/opencode/opencode.jsonc", "/theme", Kind::Mcp, "", std::nullopt, std::nullopt},
            {h / "work/app/.mcp.json", "/mcpServers/u-proj", Kind::Mcp, "u-proj", project_, Tool::Claude},
        };
    }

    // The served tools' own programs read the home as the run left it.
    void check_tools_accept() {
        // Passes the project folder so project-scope files under work/app are checked as well as
        // home-level ones.
        const auto accepted = testing_support::tools_accept(home_.root(), {fs::path(project_)});
        EXPECT_TRUE(accepted.has_value()) << accepted.error();
    }

    void go() {
        // Steps run in order on a single home, so each step starts from the state the previous
        // step, and any undo and redo, left behind.
        build_home();
        for (int step = 0; step < steps_; ++step) {
            // A generator of its own, so that the steps of a seed stay the same with or without undo.
            const bool undo_it = std::uniform_int_distribution<int>(0, 99)(undo_rng_) < 15;
            const bool preview_it = std::uniform_int_distribution<int>(0, 99)(undo_rng_) < 15;
            std::map<fs::path, std::string> before;
            // everything() reads every byte in the home, so it runs only when a preview or undo
            // will need the before-state.
            if (undo_it || preview_it) before = everything(home_);
            std::optional<json> preview;
            // The dry run happens before the real step and restores rng_, so the real step picks
            // the same operation and values.
            if (preview_it) preview = dry_step(before);
            std::string did;
            std::optional<std::string> change;
            {
                // Every write one_step makes is recorded as one change. close() gives its id as an
                // optional, and undo and the preview check use it only when it is present.
                history::ChangeScope scope(paths_, "step", "step");
                did = one_step();
                change = scope.close();
            }
            // Set after the step so every failure from check(), check_preview and check_undo
            // carries the step's description.
            SCOPED_TRACE("seed " + std::to_string(seed_) + ", step " + std::to_string(step) + ": " + did);
            if (std::getenv("CORVANE_INVARIANT_TRACE")) std::fprintf(stderr, "step %d: %s\n%s", step, did.c_str(), last_actions_.c_str());
            check();
            if (preview) check_preview(*preview, change);
            if (undo_it && change) check_undo(*change, before);
            // Later steps build on a broken state, so the run stops at the first step that failed
            // and names it.
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "seed " << seed_ << " failed at step " << step << " (" << did << ")";
                return;
            }
        }
    }

private:
    const paths::Paths& p() const { return paths_; }

    // Uniform over 0 to n-1. Callers pass n of at least 1; with 0, n - 1 would wrap around to the
    // largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // True for picks 0 to percent-1. chance(25) is true for 25 of the 100 values.
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    // Each tool is kept with even odds. The empty result, which comes up about once in 16 draws,
    // is expanded by remember() to all of Tool::all.
    std::vector<Tool> random_targets() {
        std::vector<Tool> t;
        for (Tool tool : Tool::all)
            if (chance(50)) t.push_back(tool);
        return t;  // empty: all four
    }

    // Only four names, so new saves and renames often collide. expect_ok accepts the
    // duplicate-name refusal that results.
    std::string random_name() {
        static const char* const kNames[] = {"alpha", "beta", "gamma", "delta"};
        return kNames[pick(4)];
    }

    // Overwrites every field a save writes, so an edit never keeps an old value by accident. Hook
    // commands get a fixed prefix and a ".sh" suffix.
    void randomise(Entry& e) {
        static const char* const kCommands[] = {"npx", "uvx", "node", "/opt/bin/srv"};
        e.command = e.kind == Kind::Hook ? std::string("velmora-hook-") + kCommands[pick(4)] + ".sh" : kCommands[pick(4)];
        e.args.clear();
        // pick(3) gives 0, 1 or 2 arguments, each "--a" plus a digit.
        for (std::size_t i = pick(3); i > 0; --i) e.args.push_back("--a" + std::to_string(pick(9)));
        // A quarter of MCP entries become URL servers with command and args cleared, so no entry
        // ever has both, which is the rule parse_as_tool applies to Codex files.
        if (e.kind == Kind::Mcp && chance(25)) {
            e.command.clear();
            e.args.clear();
            e.url = "https://srv.test/" + std::to_string(pick(9));
            e.transport = "http";
        } else {
            e.url.clear();
            e.transport = "stdio";
        }
        e.env.clear();
        // In about 30% of entries a TOKEN value is set, which makes the secrets check in check()
        // apply to every file that ends up holding it.
        if (chance(30)) e.env["TOKEN"] = "t" + std::to_string(pick(9));
        e.description = chance(50) ? "Does things: " + std::to_string(pick(99)) : "";
        e.body = "Body " + std::to_string(pick(99));
        e.matcher = chance(50) ? "Bash" : "";
    }

    // Records every tool the entry could reach, with the project kept only for Project scope.
    // Entries are never removed from owned_, so anything once owned stays exempt even after a
    // delete.
    void remember(const Entry& e) {
        for (Tool tool : e.targets.empty() ? std::vector<Tool>(Tool::all.begin(), Tool::all.end()) : e.targets)
            owned_.insert({e.kind, e.name, e.scope == Scope::Project ? e.project : std::nullopt, tool});
    }

    // touched_ only grows. Once an action reports updating, removing or linking a path, check()
    // lets that start file differ from start_ for the rest of the run.
    void note(const std::vector<model::SyncAction>& actions) {
        last_actions_.clear();
        for (const auto& a : actions) last_actions_ += json(a).dump() + "\n";
        for (const auto& a : actions)
            if (a.action == "updated" || a.action == "removed" || a.action == "linked") touched_.insert(fs::path(a.path));
    }

    // Three refusal messages are treated as normal outcomes of random steps. Any other error fails
    // the test, but the run continues.
    template <typename R>
    void expect_ok(const R& r, const char* what) {
        if (r) return;
        const std::string& e = r.error();
        if (e == "An entry with that name and scope is already saved." || e == "That entry is not in the registry." ||
            e == "That project path is not a directory.")
            return;
        ADD_FAILURE() << what << " failed: " << e;
    }

    // remember() runs on the requested entry before the save and on the saved one after. Ownership
    // therefore covers both, even if the save changes the entry or is refused.
    std::string save(Entry e) {
        remember(e);
        auto r = registry::save_entry(p(), e, true);
        if (r) {
            remember(r->first);
            note(r->second);
            published_.insert(r->first.id);
        }
        expect_ok(r, "save");
        return "save " + std::string(model::word(e.kind)) + " " + e.name + (e.enabled ? "" : " (disabled)");
    }

    // pick(100) chooses the operation. 0–24 is a new entry (any value when the registry is empty),
    // 25–44 an edit, 45–54 a scope move or rename, 55–67 an enable toggle, 68–75 a sync, 76–87 an
    // adopt, and 88–99 a delete. For example, op 70 syncs a random entry.
    std::string one_step() {
        auto reg = registry::load(p());
        if (!reg) {
            ADD_FAILURE() << reg.error();
            return "load";
        }
        const auto& entries = reg->entries;
        const std::size_t op = pick(100);
        if (entries.empty() || op < 25) {
            Entry e;
            // Mcp appears twice, so about two in five new entries are MCP servers and one in five
            // of each other kind.
            static const Kind kKinds[] = {Kind::Mcp, Kind::Mcp, Kind::Skill, Kind::Tool, Kind::Hook};
            e.kind = kKinds[pick(5)];
            e.name = random_name();
            e.enabled = true;
            if (chance(25)) {
                e.scope = Scope::Project;
                e.project = project_;
            }
            e.targets = random_targets();
            randomise(e);
            return save(e);
        }
        // A copy of a random saved entry. The branches below change it and save it again under the
        // same id.
        Entry e = entries[pick(entries.size())];
        if (op < 45) {
            randomise(e);
            if (chance(50)) e.targets = random_targets();
            return save(e);
        }
        if (op < 55) {
            if (chance(50)) {
                e.scope = e.scope == Scope::Global ? Scope::Project : Scope::Global;
                // The project path sometimes gets a trailing slash. owns() compares folders with
                // same_folder, so both spellings count as one project.
                e.project = e.scope == Scope::Project ? std::optional<std::string>(project_ + (chance(50) ? "/" : "")) : std::nullopt;
            } else {
                e.name = random_name();
            }
            return save(e);
        }
        if (op < 68) {
            e.enabled = !e.enabled;
            return save(e);
        }
        if (op < 76) {
            // A successful sync marks the entry as published, which turns on check_presence for it
            // from now on.
            auto r = sync::publish(p(), e);
            if (r) {
                note(*r);
                published_.insert(e.id);
            }
            expect_ok(r, "sync");
            return "sync " + e.name;
        }
        if (op < 88) {
            // Only names starting with "u-" are the fixture's own items, so adopts take only the
            // user's servers and skills.
            const auto report = discover::scan(p(), false, false);
            std::vector<server::SlotIn> slots;
            // Converts an optional found path into the display string the slot expects, keeping
            // absence as std::nullopt.
            auto text = [](const std::optional<model::Path>& p) {
                return p ? std::optional<std::string>(model::display(*p)) : std::nullopt;
            };
            for (const auto& m : report.mcps)
                if (m.name.rfind("u-", 0) == 0) slots.push_back({Kind::Mcp, m.name, m.scope, text(m.project)});
            for (const auto& s : report.skills)
                if (s.name.rfind("u-", 0) == 0) slots.push_back({Kind::Skill, s.name, s.scope, text(s.project)});
            if (slots.empty()) return "adopt (nothing left)";
            const auto slot = slots[pick(slots.size())];
            // The adopted entry is saved without being added to published_, so check_presence
            // ignores it until a later save or sync publishes it.
            auto adopted = server::adopt_entry(report, slot);
            expect_ok(adopted, "adopt");
            if (!adopted) return "adopt";
            remember(*adopted);
            auto r = registry::save_entry(p(), *adopted, false);
            if (r) remember(r->first);
            expect_ok(r, "adopt save");
            return "adopt " + slot.name;
        }
        // A delete leaves owned_ as it was, so the files the entry had written stay exempt.
        auto r = registry::delete_entry(p(), e.id);
        if (r) note(*r);
        expect_ok(r, "delete");
        return "delete " + e.name;
    }

    // The next step as a dry run: it changes nothing, and the model is put back so that the real
    // step that follows does the same.
    json dry_step(const std::map<fs::path, std::string>& before) {
        // Copies of every piece of model state one_step can change. They are restored below so the
        // dry run leaves no trace in the model.
        const auto rng = rng_;
        const auto owned = owned_;
        const auto touched = touched_;
        const auto published = published_;
        json files;
        {
            // The scope opened with true collects what the step would write. preview() returns
            // that list as JSON before the scope ends.
            history::ChangeScope scope(paths_, "step", "", true);
            (void)one_step();
            files = scope.preview();
        }
        // With no by_value set, every file, link, folder and mode must be byte-identical after the
        // dry run.
        expect_same(before, "after a preview");
        rng_ = rng;
        owned_ = owned;
        touched_ = touched;
        published_ = published;
        ++previews_;
        return files;
    }

    // What the preview showed is what the step wrote: the same files with the same diffs.
    void check_preview(const json& preview, const std::optional<std::string>& change) {
        // Only file entries whose status is not "unchanged" are compared, keyed by path and mapped
        // to their diff.
        std::map<std::string, json> shown, written;
        for (const auto& f : preview)
            if (f["status"] != "unchanged" && f["kind"] == "file") shown[f["path"]] = f["diff"];
        // With no recorded change, written stays empty, so the preview must have shown no changed
        // file.
        if (change) {
            auto record = history::load(paths_, *change);
            ASSERT_TRUE(record) << record.error();
            const std::string registry = (paths_.store / "registry.json").native();
            const auto detail = history::detail_json(paths_, *record);
            ASSERT_TRUE(detail) << detail.error();
            for (const auto& f : (*detail)["files"])
                if (f["path"] != registry && f["kind"] == "file") written[f["path"]] = f["diff"];
        }
        EXPECT_EQ(shown, written) << "preview: " << json(shown).dump(1) << "\nwritten: " << json(written).dump(1);
    }

    // Outside edits made between a step and its undo, as the tools and the user make them: Claude
    // Code counts its starts in ~/.claude.json (the same size), the user notes something at the
    // end of Codex's config. Each is a text edit that can be taken back byte for byte.
    struct OutsideEdit {
        fs::path file;
        std::function<std::string(const std::string&)> apply;
        std::function<std::string(const std::string&)> revert;
    };
    std::vector<OutsideEdit> outside_edits() const {
        // Replaces only the first occurrence and returns the text unchanged if it is missing. "7"
        // to "8" keeps the file the same length.
        const auto counter = [](const char* from, const char* to) {
            return [from, to](const std::string& text) {
                std::string out = text;
                const auto at = out.find(from);
                if (at != std::string::npos) out.replace(at, std::strlen(from), to);
                return out;
            };
        };
        // Appended at the very end. The revert erases the first copy it finds.
        const std::string note = "\n# the user's note, added later\n";
        return {
            {home_.root() / ".claude.json", counter("\"numStartups\": 7", "\"numStartups\": 8"),
             counter("\"numStartups\": 8", "\"numStartups\": 7")},
            {home_.root() / ".codex/config.toml", [note](const std::string& text) { return text + note; },
             [note](const std::string& text) {
                 std::string out = text;
                 if (const auto at = out.find(note); at != std::string::npos) out.erase(at, note.size());
                 return out;
             }},
        };
    }

    // A snapshot entry ("<mode> F:<bytes>") with its bytes passed through `edit`.
    static std::string edited_entry(const std::string& entry, const std::function<std::string(const std::string&)>& edit) {
        // Folder and link entries have no "F:" and pass through as they are. "420 F:abc" keeps
        // "420 F:" and edits only "abc".
        const auto at = entry.find("F:");
        if (at == std::string::npos) return entry;
        return entry.substr(0, at + 2) + edit(entry.substr(at + 2));
    }

    // Undoing the step's change gives the home back as it was before it; undoing the undo gives
    // back the state after it, so the run goes on from where it was. With outside edits between
    // the step and its undo, Velmora's members come back and the outside edits stay.
    void check_undo(const std::string& change, const std::map<fs::path, std::string>& before) {
        // want starts as the before-state, and each outside edit made below is applied to it, so
        // undo is expected to keep those edits.
        std::map<fs::path, std::string> want = before;
        std::set<fs::path> rewritten;
        std::vector<OutsideEdit> made;
        // Half of the undos get outside edits first, drawn from undo_rng_ so rng_ is unaffected.
        if (std::uniform_int_distribution<int>(0, 1)(undo_rng_) == 1)
            for (const auto& e : outside_edits()) {
                // An edit is skipped if its file is not a regular file now or did not exist before
                // the step, since there would be nothing to compare it against.
                if (!fs::is_regular_file(fs::symlink_status(e.file)) || !before.contains(e.file)) continue;
                home_.write(e.file, e.apply(home_.read(e.file)));
                want[e.file] = edited_entry(want[e.file], e.apply);
                rewritten.insert(e.file);
                made.push_back(e);
            }
        // Taken after the outside edits, so the redo must bring back the edited bytes as well as
        // the step's own writes.
        const auto after = everything(home_);
        // The undo is itself a change with its own id. Undoing that id is how the step is redone.
        auto undone = history::undo(paths_, change);
        ASSERT_TRUE(undone) << "undo: " << undone.error() << "\nthe change: "
                            << (history::load(paths_, change) ? history::detail::change_json(*history::load(paths_, change)).dump(1) : "");
        expect_same(want, "after undo", rewritten);
        auto redone = history::undo(paths_, undone->id);
        ASSERT_TRUE(redone) << "undo of the undo: " << redone.error();
        expect_same(after, "after the undo of the undo");
        // The outside edits are taken back after the redo. Otherwise a file no step reported would
        // no longer match start_ in the next check().
        for (const auto& e : made) home_.write(e.file, e.revert(home_.read(e.file)));
        ++undos_;
        if (!made.empty()) ++undos_after_edits_;
    }

    // Files in `by_value` are compared by mode and by what their tool reads (a member put back
    // into a file rewritten since stands where the editor puts it), and must keep the outside edit.
    void expect_same(const std::map<fs::path, std::string>& want, const char* when, const std::set<fs::path>& by_value = {}) {
        // Three cases: a path is missing, a path is compared by mode and parsed value, or a path
        // is compared by its exact snapshot string.
        const auto now = everything(home_);
        for (const auto& [path, was] : want) {
            const auto it = now.find(path);
            if (it == now.end()) {
                ADD_FAILURE() << when << ": gone: " << path;
            } else if (by_value.contains(path)) {
                // Text before the first space is the mode, and the bytes start after "F:".
                const auto mode = [](const std::string& e) { return e.substr(0, e.find(' ')); };
                const auto bytes = [](const std::string& e) { return e.substr(e.find("F:") + 2); };
                const auto a = parse_as_tool(path, bytes(was)), b = parse_as_tool(path, bytes(it->second));
                // TOML is parsed again here because parse_as_tool returns null for any valid TOML
                // file, and two nulls would always compare equal.
                const bool same_value = path.extension() == ".toml"
                                            ? paths::parse_toml(bytes(was)).has_value() && paths::parse_toml(bytes(it->second)).has_value() &&
                                                  *paths::parse_toml(bytes(was)) == *paths::parse_toml(bytes(it->second))
                                            : a && b && *a == *b;
                if (mode(was) != mode(it->second) || !same_value)
                    ADD_FAILURE() << when << ": differs by value: " << path << "\nwant: " << was << "\nnow: " << it->second;
                // Checks that each outside edit is still in place. For the Codex note, the revert
                // strips it and the apply adds it back, which matches only if the note sat at the
                // end. For the counter, a file still reading 7 becomes 8 after revert and apply,
                // so the mismatch is reported.
                for (const auto& e : outside_edits())
                    if (e.file == path && e.apply(e.revert(bytes(it->second))) != bytes(it->second))
                        ADD_FAILURE() << when << ": the outside edit of " << path << " is gone:\n" << it->second;
            } else if (it->second != was) {
                ADD_FAILURE() << when << ": differs: " << path << "\nwas: " << was << "\nnow: " << it->second;
            }
        }
        // Any path in the home that the wanted state lacks is reported, such as a leftover
        // temporary file or folder.
        for (const auto& [path, is] : now)
            if (!want.contains(path)) ADD_FAILURE() << when << ": new: " << path;
    }

public:
    int undos() const { return undos_; }
    int undos_after_edits() const { return undos_after_edits_; }
    int previews() const { return previews_; }

private:
    // Linear search over owned_. Kind, name and tool must match, both sides must be global or both
    // must be project-scoped, and project folders are compared with same_folder.
    bool owns(Kind kind, const std::string& name, const std::optional<std::string>& project, Tool tool) const {
        for (const auto& o : owned_)
            if (o.kind == kind && o.name == name && o.tool == tool &&
                (o.project.has_value() == project.has_value()) &&
                (!project || paths::same_folder(fs::path(*o.project), fs::path(*project))))
                return true;
        return false;
    }

    // Runs after every step. It checks pinned start files and members, secret-file modes, that
    // tool files parse, and that published entries are present.
    void check() {
        const auto now = snapshot(home_);
        // Files, links and members nobody owned.
        for (const auto& [path, before] : start_) {
            const auto it = now.find(path);
            // A start file may differ only if some action of some earlier step reported its path.
            const bool written = touched_.count(path) > 0;
            const std::string name = path.parent_path().filename().string();
            // For the extra name of a hard link, only the agreement of both names is checked, not
            // the bytes.
            if (const auto alias = hard_links_.find(path); alias != hard_links_.end()) {
                // Every name of a hard-linked file sees what was written through any of them.
                EXPECT_EQ(home_.read(path), home_.read(alias->second)) << "hard link split: " << path;
                continue;
            }
            // The skill name is the folder that holds SKILL.md. For the linked skill this is the
            // dotfiles folder, whose name matches the link's.
            if (path.filename() == "SKILL.md") {
                // A user's skill stays where it is, as it is, a link as a link; an adopted one's
                // SKILL.md takes the edits made to it.
                ASSERT_TRUE(it != now.end()) << "a user's skill is gone: " << path;
                bool taken = false;
                // Only Scope::Global skills are looked up, since the fixture's skills all sit in
                // home folders.
                for (Tool t : Tool::all) taken = taken || owns(Kind::Skill, name, std::nullopt, t);
                if (!taken) {
                    EXPECT_EQ(it->second, before) << path;
                }
                continue;
            }
            // Exact match is required, so a file that turned into a link, or vanished, also fails
            // here.
            if (!written) {
                EXPECT_TRUE(it != now.end() && it->second == before) << "a file no step wrote changed: " << path;
                continue;
            }
            // A written .md file is a command file an entry wrote, and only its presence as a
            // written path matters here.
            if (path.extension() == ".md") continue;  // a command file an entry wrote
            ASSERT_TRUE(it != now.end()) << "a user's config file is gone: " << path;
            // Every comment of the user's is still there.
            const std::string text = it->second.substr(2);
            const std::string was = before.substr(2);
            const std::string blanked = paths::json_edit::blank_comments(was, true);
            for (std::size_t i = 0; i < was.size();) {
                // Strict JSON and TOML files have no comments to track, so the scan ends
                // immediately for them.
                if (rules_for(path) == Rules::Toml || rules_for(path) == Rules::StrictJson) break;
                if (blanked[i] == was[i]) {
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < was.size() && blanked[j] != was[j] && was[j] != '\n') ++j;
                const std::string comment = was.substr(i, j - i);
                if (comment.find("//") != std::string::npos || comment.find("/*") != std::string::npos) {
                    EXPECT_NE(text.find(comment), std::string::npos) << "comment lost in " << path << ": " << comment;
                }
                // Skips the character that ended the run, which is either a newline or the first
                // unblanked character after it.
                i = j + 1;
            }
            // The file's header comment and the model line with its trailing comment must survive
            // every rewrite exactly.
            if (path.extension() == ".toml") {
                EXPECT_NE(text.find("# Codex, set up by hand"), std::string::npos);
                EXPECT_NE(text.find("model = \"o3\"   # the model"), std::string::npos);
                // A server's own comments go only with the server.
                if (const auto at = text.find("\nu-inline = {"); at != std::string::npos) {
                    const auto end = text.find('\n', at + 1);
                    EXPECT_TRUE(text.substr(at + 1, end - at - 1).ends_with("}   # inline server")) << text;
                }
                // While no entry owns u-codex, its env sub-table must stay verbatim, comment
                // included.
                if (!owns(Kind::Mcp, "u-codex", std::nullopt, Tool::Codex)) {
                    EXPECT_NE(text.find("[mcp_servers.u-codex.env]\n# the user's env\nU_KEY = 'v'\n"), std::string::npos) << text;
                }
            }
        }
        for (const auto& m : members_) check_member(m);
        // A file that holds a server's secret values is its owner's alone.
        for (const auto& [path, content] : now) {
            // Links, store files and files without "TOKEN" are skipped. Any other file must give
            // group and others no access at all.
            if (content[0] != 'F' || content.find("TOKEN") == std::string::npos || paths::starts_with(path, p().store)) continue;
            struct stat st{};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u) << "secrets readable by others in " << path;
        }
        // Every file of the tools parses by its tool's rules.
        for (const auto& [path, content] : now) {
            // Extra hard-link names are skipped because their tool-side name is parsed already.
            // .md files pass through Text, so they only need to be readable.
            if (content[0] != 'F' || path.filename() == "SKILL.md" || hard_links_.contains(path)) continue;
            const auto ext = path.extension();
            if (ext != ".json" && ext != ".jsonc" && ext != ".toml" && ext != ".md") continue;  // the user's other files
            auto parsed = parse_as_tool(path, content.substr(2));
            EXPECT_TRUE(parsed.has_value()) << path << ": " << parsed.error();
        }
        check_presence();
    }

    void check_member(const UserMember& m) {
        // The start bytes without the "F:" prefix. start_.at throws if the file was not in the
        // snapshot.
        const auto before = start_.at(m.file).substr(2);
        const auto now_text = home_.read(m.file);
        // Once owned, a member may change. Only for OpenCode is anything still checked: a server
        // that is still there must keep the timeout and enabled keys it started with.
        if (m.tool && owns(m.kind, m.name, m.project, *m.tool)) {
            // An owned server keeps the keys Velmora does not write for as long as it is there.
            if (m.tool != Tool::OpenCode) return;
            const auto a = parse_as_tool(m.file, before), b = parse_as_tool(m.file, now_text);
            ASSERT_TRUE(a && b) << m.file;
            const json::json_pointer ptr(m.pointer);
            // A removed server has no keys left to check.
            if (!b->contains(ptr)) return;
            for (const char* key : {"timeout", "enabled"})
                if (a->at(ptr).contains(key)) {
                    // value() returns null for a missing key, so a dropped key fails the
                    // comparison as well as a changed one.
                    EXPECT_EQ(a->at(ptr).at(key), b->at(ptr).value(key, json())) << m.pointer << " lost " << key;
                }
            return;
        }
        // The whole server table, comments aside, must equal the start one. This works the same
        // for inline, dotted and section forms.
        if (m.pointer.rfind("toml:", 0) == 0) {
            const auto a = paths::parse_toml(before), b = paths::parse_toml(now_text);
            ASSERT_TRUE(a && b);
            const auto key = m.pointer.substr(5);
            const auto* na = a->at_path("mcp_servers").as_table()->get(key);
            const auto* nb = b->at_path("mcp_servers").as_table() ? b->at_path("mcp_servers").as_table()->get(key) : nullptr;
            ASSERT_NE(nb, nullptr) << "user's Codex server " << key << " is gone";
            EXPECT_TRUE(*na->as_table() == *nb->as_table()) << "user's Codex server " << key << " changed";
            return;
        }
        // Any other member must still be at its pointer with the same parsed value.
        const auto a = parse_as_tool(m.file, before), b = parse_as_tool(m.file, now_text);
        ASSERT_TRUE(a && b) << m.file;
        const json::json_pointer ptr(m.pointer);
        ASSERT_TRUE(b->contains(ptr)) << m.file << m.pointer << " is gone";
        EXPECT_EQ(a->at(ptr), b->at(ptr)) << m.file << m.pointer << " changed";
    }

    // Covers only MCP entries that are published and for which Entry::host_tool gives no value.
    // Each of their listed targets must hold the server exactly when the entry is enabled.
    void check_presence() {
        auto reg = registry::load(p());
        ASSERT_TRUE(reg.has_value());
        for (const auto& e : reg->entries) {
            // An adopted entry stays as found until it is published.
            if (e.kind != Kind::Mcp || Entry::host_tool(e) || !published_.count(e.id)) continue;
            // Only the explicit targets are checked, so an entry with an empty list, meaning all
            // four tools, is not checked here.
            for (Tool tool : e.targets) {
                const bool here = server_present(e, tool);
                EXPECT_EQ(here, e.enabled) << e.name << " in " << tool.word() << (e.enabled ? " missing" : " still there")
                                           << " (" << json(e).dump() << ")\nlast actions: " << last_actions_;
            }
        }
    }

    // The base is the entry's project folder for Project scope and the home otherwise. Each tool
    // then has its own file under that base.
    bool server_present(const Entry& e, Tool tool) const {
        const fs::path base = e.scope == Scope::Project ? fs::path(*e.project) : home_.root();
        const bool project = e.scope == Scope::Project;
        // A server counts as present only if it points at the entry's current URL, or current
        // command. A stale copy under the same name does not count.
        auto json_has = [&](const fs::path& file, const json::json_pointer& ptr) {
            std::error_code ec;
            if (!fs::exists(file, ec)) return false;
            auto v = parse_as_tool(file, home_.read(file));
            if (!v || !v->contains(ptr)) return false;
            const json& s = v->at(ptr);
            if (!e.url.empty()) return s.value("url", "") == e.url;
            // The array form keeps the program as its first element, so only that element is
            // compared.
            if (s.contains("command") && s["command"].is_array()) return !s["command"].empty() && s["command"][0] == e.command;
            return s.value("command", "") == e.command;
        };
        switch (tool) {
            // A project-scope server goes in the project's .mcp.json, and a global one in the
            // home-level .claude.json.
            case Tool::Claude: return json_has(project ? base / ".mcp.json" : base / ".claude.json", json::json_pointer("/mcpServers/" + e.name));
            case Tool::Cursor: return json_has(base / ".cursor/mcp.json", json::json_pointer("/mcpServers/" + e.name));
            // opencode_server_place decides between the two layouts. json_has then reads the
            // server from whichever one was found.
            case Tool::OpenCode: {
                // Where OpenCode runs it from: directly under "mcp" or under "mcp" → "servers".
                const fs::path file = project ? base / "opencode.json" : base / ".config/opencode/opencode.jsonc";
                std::error_code ec;
                if (!fs::exists(file, ec)) return false;
                const auto v = parse_as_tool(file, home_.read(file));
                if (!v || !v->contains("mcp")) return false;
                const auto place = model::opencode_server_place(v->at("mcp"), e.name);
                if (!place) return false;
                return json_has(file, json::json_pointer(place == model::OpenCodePlace::Direct ? "/mcp/" + e.name
                                                                                               : "/mcp/servers/" + e.name));
            }
            // at_path takes the dotted key, so a name with a dot in it would be read as a nested
            // key.
            case Tool::Codex: {
                const fs::path file = project ? base / ".codex/config.toml" : base / ".codex/config.toml";
                std::error_code ec;
                if (!fs::exists(file, ec)) return false;
                auto doc = paths::parse_toml(home_.read(file));
                if (!doc) return false;
                const auto* t = doc->at_path("mcp_servers." + e.name).as_table();
                if (!t) return false;
                // Both the presence and the value of the string are required. A url given with the
                // wrong type reads as absent.
                if (!e.url.empty()) return t->get_as<std::string>("url") && t->get_as<std::string>("url")->get() == e.url;
                return t->get_as<std::string>("command") && t->get_as<std::string>("command")->get() == e.command;
            }
        }
        return false;
    }

    // Declared first so paths_, which is initialised from it, sees a constructed home.
    FixtureHome home_;
    paths::Paths paths_ = home_.paths();
    std::mt19937 rng_;
    unsigned seed_;
    int steps_;
    std::string project_;
    std::map<fs::path, std::string> start_;
    std::vector<UserMember> members_;
    // Only grows, through remember(), so ownership lasts for the rest of the run.
    std::set<Owner> owned_;
    // Paths any action reported writing. check() uses them to tell files that may differ from
    // pinned ones.
    std::set<fs::path> touched_;
    // Ids of entries saved or synced by a step. check_presence ignores all others.
    std::set<std::string> published_;
    // The home-side name is the key and the tool's own file is the value. check() reads both and
    // requires equal bytes.
    std::map<fs::path, fs::path> hard_links_;  // another name -> the tool's name of the same file
    // The JSON lines of the last noted actions, printed when a presence check fails and when
    // tracing is on.
    std::string last_actions_;
    // A second stream derived from seed_, so undo and preview choices never shift the steps rng_
    // produces.
    std::mt19937 undo_rng_{seed_ ^ 0x9e3779b9u};
    int undos_ = 0;
    int undos_after_edits_ = 0;
    int previews_ = 0;
};

// An unset or empty variable gives the fallback. Text that is not a number gives 0 through atoi,
// which runs no seeds or no steps.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

// Seeds run one after another from the first seed. Each run gets a fresh home from its own
// ModelRun.
TEST(Invariant, NothingVelmoraDoesNotOwnChanges) {
    const int seeds = env_int("CORVANE_INVARIANT_SEEDS", 1);
    const int steps = env_int("CORVANE_INVARIANT_STEPS", 200);
    const unsigned first = static_cast<unsigned>(env_int("CORVANE_INVARIANT_FIRST_SEED", 20261215));
    for (int i = 0; i < seeds; ++i) {
        const unsigned seed = first + static_cast<unsigned>(i);
        ModelRun run(seed, steps);
        run.go();
        // The tools' own check runs only when the seed passed, since a failed run stops partway
        // through.
        if (!HasFailure()) run.check_tools_accept();
        // Recorded in the test's properties, so the report shows how many undos each seed
        // exercised.
        RecordProperty("undos_seed_" + std::to_string(seed), run.undos());
        std::printf("seed %u: %d steps, %d undone and redone (%d after outside edits), %d previewed\n", seed, steps, run.undos(),
                    run.undos_after_edits(), run.previews());
        // Stops at the first failing seed and prints the two variables that rerun just that seed.
        if (HasFailure()) {
            ADD_FAILURE() << "failing seed: " << seed << " (CORVANE_INVARIANT_FIRST_SEED=" << seed << " CORVANE_INVARIANT_SEEDS=1)";
            return;
        }
    }
}
