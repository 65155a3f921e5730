#include "drift/drift.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "registry/registry.h"
#include "sync/sync.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
namespace sync = corvane::sync;
using model::Entry;
using model::Kind;
using model::Tool;
using testing_support::FixtureHome;

Entry server(const std::string& name) {
    Entry e;
    e.kind = Kind::Mcp;
    e.name = name;
    e.command = "npx";
    e.args = {"-y", "srv@1"};
    e.env = {{"TOKEN", "t"}};
    return e;
}

Entry text_entry(Kind kind, const std::string& name) {
    Entry e;
    e.kind = kind;
    e.name = name;
    e.description = "Checks: the work";
    e.body = "Read the diff.";
    return e;
}

Entry hook(const std::string& name) {
    Entry e;
    e.kind = Kind::Hook;
    e.name = name;
    e.command = "./guard.sh";
    e.hook_event_claude = "PreToolUse";
    e.hook_event_cursor = "beforeShellExecution";
    e.matcher = "Bash";
    return e;
}

Entry save(const paths::Paths& p, Entry e, bool publish) {
    auto saved = registry::save_entry(p, std::move(e), publish);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved ? saved->first : Entry{};
}

Entry saved(const paths::Paths& p, const std::string& name) {
    const auto reg = registry::load(p);
    for (const auto& e : reg->entries)
        if (e.name == name) return e;
    ADD_FAILURE() << name << " is not saved";
    return {};
}

// "claude:in_sync codex:edited(args) ..." in the tools' order.
std::string states(const paths::Paths& p, const std::string& name) {
    sync::FileCache files;
    std::string out;
    for (const auto& s : drift::compare(p, saved(p, name), files)) {
        out += (out.empty() ? "" : " ") + std::string(s.tool.word()) + ":" + std::string(drift::word(s.state));
        std::string keys;
        for (const auto& k : s.keys) keys += (keys.empty() ? "" : ",") + k;
        if (!keys.empty()) out += "(" + keys + ")";
    }
    return out;
}

std::vector<drift::ToolState> compare(const paths::Paths& p, const std::string& name) {
    sync::FileCache files;
    return drift::compare(p, saved(p, name), files);
}

void edit_json(const FixtureHome& home, const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
    auto value = nlohmann::json::parse(home.read(file));
    change(value);
    home.write(file, value.dump(2));
}

void replace(const FixtureHome& home, const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = home.read(file);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << text;
    home.write(file, text.replace(at, from.size(), to));
}

const std::string kAllInSync = "claude:in_sync codex:in_sync opencode:in_sync cursor:in_sync";

// A home with one entry of each kind published to every tool.
void publish_all(const paths::Paths& p) {
    save(p, server("github"), true);
    save(p, text_entry(Kind::Skill, "review"), true);
    save(p, text_entry(Kind::Tool, "deploy"), true);
    save(p, hook("guard"), true);
}

}  // namespace

// Hand edits after publishing: each shows in the tool it was made in, only Velmora's own members
// count, and applying the saved version again brings every tool back in sync.
TEST(Drift, HandEditsShowWhereTheyWereMade) {
    struct Case {
        const char* label;
        std::function<void(const FixtureHome&)> edit;
        const char* name;
        std::string expected;
        bool apply_mends = true;
    };
    const std::vector<Case> cases{
        {"nothing edited", [](const FixtureHome&) {}, "github", kAllInSync},
        {"a changed argument in Codex",
         [](const FixtureHome& h) { replace(h, ".codex/config.toml", "\"srv@1\"", "\"srv@2\""); }, "github",
         "claude:in_sync codex:edited(args) opencode:in_sync cursor:in_sync"},
        {"keys the user added beside Velmora's",
         [](const FixtureHome& h) {
             edit_json(h, ".claude.json", [](auto& v) { v["mcpServers"]["github"]["timeout"] = 30; });
             edit_json(h, ".cursor/mcp.json", [](auto& v) { v["mcpServers"]["github"]["alwaysAllow"] = {"search"}; });
             edit_json(h, ".config/opencode/opencode.json", [](auto& v) {
                 auto& s = v["mcp"]["servers"]["github"];
                 s["timeout"] = 5000;
                 s["enabled"] = false;
             });
             replace(h, ".codex/config.toml", "command = \"npx\"", "command = \"npx\"\nstartup_timeout_sec = 20");
         },
         "github", kAllInSync},
        {"a changed variable in Cursor and a changed type in Claude Code", [](const FixtureHome& h) {
             edit_json(h, ".cursor/mcp.json", [](auto& v) { v["mcpServers"]["github"]["env"] = {{"TOKEN", "new"}}; });
             edit_json(h, ".claude.json", [](auto& v) { v["mcpServers"]["github"]["type"] = "http"; });
         },
         "github", "claude:edited(type) codex:in_sync opencode:in_sync cursor:edited(env)"},
        {"a server taken out of Cursor",
         [](const FixtureHome& h) { edit_json(h, ".cursor/mcp.json", [](auto& v) { v["mcpServers"].erase("github"); }); },
         "github", "claude:in_sync codex:in_sync opencode:in_sync cursor:missing"},
        {"the Codex server rewritten by hand as an inline table",
         [](const FixtureHome& h) {
             h.write(".codex/config.toml",
                     "# mine\n[mcp_servers]\ngithub = { command = \"npx\", args = [\"-y\", \"srv@1\"], env = { TOKEN = \"t\" } }\n");
         },
         "github", kAllInSync},
        {"the Codex server rewritten by hand as dotted keys",
         [](const FixtureHome& h) {
             h.write(".codex/config.toml",
                     "[mcp_servers]\ngithub.command = \"npx\"\ngithub.args = [\"-y\", \"srv@1\"]\ngithub.env.TOKEN = \"t\"\n");
         },
         "github", kAllInSync},
        {"a Codex server with a key of the other transport and a switch", [](const FixtureHome& h) {
             replace(h, ".codex/config.toml", "command = \"npx\"", "command = \"npx\"\nenabled = false\nbearer_token_env_var = \"T\"");
         },
         "github", "claude:in_sync codex:edited(bearer_token_env_var,enabled) opencode:in_sync cursor:in_sync"},
        {"OpenCode runs a direct copy that shadows the published one",
         [](const FixtureHome& h) {
             edit_json(h, ".config/opencode/opencode.json", [](auto& v) {
                 v["mcp"]["github"] = {{"type", "local"}, {"command", {"npx", "other"}}, {"environment", {{"TOKEN", "t"}}}};
             });
         },
         "github", "claude:in_sync codex:in_sync opencode:edited(command) cursor:in_sync"},
        {"a skill link retargeted by hand",
         [](const FixtureHome& h) {
             fs::remove(h.root() / ".claude/skills/review");
             h.write("elsewhere/review/SKILL.md", "---\nname: review\ndescription: Mine\n---\nOther.\n");
             h.symlink(h.root() / "elsewhere/review", ".claude/skills/review");
         },
         "review", "claude:edited(link) codex:in_sync opencode:in_sync cursor:in_sync"},
        {"the saved skill's text edited through a link: every tool reads it",
         [](const FixtureHome& h) { replace(h, ".codex/skills/review/SKILL.md", "Read the diff.", "Read the whole diff."); },
         "review", "claude:edited(body) codex:edited(body) opencode:edited(body) cursor:edited(body)"},
        {"a command file's description changed in Claude Code",
         [](const FixtureHome& h) { replace(h, ".claude/commands/deploy.md", "Checks: the work", "Other"); }, "deploy",
         "claude:edited(description) codex:in_sync opencode:in_sync cursor:in_sync"},
        {"a command file deleted from OpenCode",
         [](const FixtureHome& h) { fs::remove(h.root() / ".config/opencode/commands/deploy.md"); }, "deploy",
         "claude:in_sync codex:in_sync opencode:missing cursor:in_sync"},
        {"a hook moved to another event in Claude Code and taken out of Cursor",
         [](const FixtureHome& h) {
             edit_json(h, ".claude/settings.json", [](auto& v) {
                 v["hooks"]["PostToolUse"] = v["hooks"]["PreToolUse"];
                 v["hooks"].erase("PreToolUse");
             });
             edit_json(h, ".cursor/hooks.json", [](auto& v) { v["hooks"]["beforeShellExecution"] = nlohmann::json::array(); });
         },
         "guard", "claude:edited(event) cursor:missing"},
        {"a Cursor file the tool cannot read", [](const FixtureHome& h) { h.write(".cursor/mcp.json", "{\"mcpServers\": {"); },
         "github", "claude:in_sync codex:in_sync opencode:in_sync cursor:edited", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FixtureHome home;
        const auto p = home.paths();
        publish_all(p);
        c.edit(home);
        EXPECT_EQ(states(p, c.name), c.expected);
        if (!c.apply_mends) continue;
        const auto reg = registry::load(p);
        for (const auto& e : reg->entries) ASSERT_TRUE(registry::apply_entry(p, e.id).has_value());
        for (const char* name : {"github", "review", "deploy"}) EXPECT_EQ(states(p, name), kAllInSync) << name;
        EXPECT_EQ(states(p, "guard"), "claude:in_sync cursor:in_sync");
    }
}

TEST(Drift, TextsAndPathsSayWhatTheToolHolds) {
    FixtureHome home;
    const auto p = home.paths();
    publish_all(p);
    // An empty map of the server's own transport reads as none, as the writer leaves it.
    Entry bare = server("bare");
    bare.env.clear();
    save(p, bare, true);
    edit_json(home, ".claude.json", [](auto& v) { v["mcpServers"]["bare"]["env"] = nlohmann::json::object(); });
    replace(home, ".codex/config.toml", "[mcp_servers.bare]", "[mcp_servers.bare]\nenv = {}");
    EXPECT_EQ(states(p, "bare"), kAllInSync);
    edit_json(home, ".claude.json", [](auto& v) { v["mcpServers"]["bare"]["headers"] = nlohmann::json::object(); });
    EXPECT_EQ(states(p, "bare"), "claude:edited(headers) codex:in_sync opencode:in_sync cursor:in_sync");

    replace(home, ".codex/config.toml", "\"srv@1\"", "\"srv@2\"");
    edit_json(home, ".cursor/mcp.json", [](auto& v) { v["mcpServers"].erase("github"); });
    const auto s = compare(p, "github");
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].text, "In sync.");
    EXPECT_EQ(s[0].path, (home.root() / ".claude.json").string());
    EXPECT_EQ(s[1].text, "Edited in the tool (args).");
    EXPECT_EQ(s[1].path, (home.root() / ".codex/config.toml").string());
    EXPECT_EQ(s[3].text, "Taken out of the tool.");
    EXPECT_EQ(drift::to_json(s[1]), nlohmann::json::parse(R"({"keys":["args"],"path":")" + s[1].path +
                                                            R"(","state":"edited","text":"Edited in the tool (args).","tool":"codex","can_take":true})"));

    home.write(".cursor/mcp.json", "{");
    const auto broken = compare(p, "github")[3];
    EXPECT_EQ(broken.state, drift::State::Edited);
    EXPECT_FALSE(broken.can_take);
    EXPECT_TRUE(broken.text.starts_with((home.root() / ".cursor/mcp.json").string() + ": ")) << broken.text;

    fs::remove(home.root() / ".claude/skills/review");
    home.mkdir(".claude/skills/review");
    EXPECT_EQ(compare(p, "review")[0].text, "The tool's folder is not Velmora's copy.");
    EXPECT_FALSE(compare(p, "review")[0].can_take);
}

// Saved in Velmora only: the tools' copies are not Velmora's, unless they hold the same values.
TEST(Drift, SavedInVelmoraOnly) {
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude.json", R"({"mcpServers": {"github": {"type": "stdio", "command": "npx", "args": ["-y", "srv@1"], "env": {"TOKEN": "t"}}}})");
    home.write(".cursor/mcp.json", R"({"mcpServers": {"github": {"command": "npx", "args": ["-y", "srv@0"]}}})");
    // As adopting or "Save to Velmora" keeps it: the Claude copy matches, the others do not.
    const Entry e = save(p, server("github"), false);
    EXPECT_FALSE(e.published);
    EXPECT_EQ(states(p, "github"), "claude:in_sync codex:not_published opencode:not_published cursor:not_published");
    EXPECT_EQ(compare(p, "github")[1].text, "Saved in Velmora only.");
    EXPECT_EQ(registry::load(p)->entries[0].published, false);

    // An edit saved in Velmora only leaves every tool's copy as it was.
    Entry changed = e;
    changed.args = {"-y", "srv@2"};
    save(p, changed, false);
    EXPECT_EQ(states(p, "github"), "claude:not_published codex:not_published opencode:not_published cursor:not_published");

    // "Apply to tools" publishes it and records that it was.
    ASSERT_TRUE(registry::apply_entry(p, e.id).has_value());
    EXPECT_TRUE(registry::load(p)->entries[0].published);
    EXPECT_EQ(states(p, "github"), kAllInSync);
    EXPECT_EQ(registry::apply_entry(p, "no-such-id").error(), "That entry is not in the registry.");
}

TEST(Drift, DisabledEntriesAreExpectedAbsent) {
    FixtureHome home;
    const auto p = home.paths();
    Entry off = server("quiet");
    off.enabled = false;
    save(p, off, true);
    Entry skill = text_entry(Kind::Skill, "notes");
    skill.enabled = false;
    save(p, skill, true);
    EXPECT_EQ(states(p, "quiet"), kAllInSync);
    EXPECT_EQ(compare(p, "quiet")[0].text, "Off, and not in the tool.");
    EXPECT_EQ(states(p, "notes"), kAllInSync);

    // Put back into a tool by hand: the tool runs what Velmora has turned off.
    home.write(".claude.json", R"({"mcpServers": {"quiet": {"command": "npx"}}})");
    EXPECT_EQ(states(p, "quiet"), "claude:edited codex:in_sync opencode:in_sync cursor:in_sync");
    EXPECT_EQ(compare(p, "quiet")[0].text, "Off in Velmora, but the tool still has it.");

    // Someone else's folder of that name is not the entry's.
    home.write(".claude/skills/notes/SKILL.md", "---\nname: notes\ndescription: x\n---\nx\n");
    EXPECT_EQ(states(p, "notes"), kAllInSync);

    // Turned off in Velmora only: the tool's copy is not Velmora's doing.
    Entry later = server("later");
    later.enabled = false;
    home.write(".cursor/mcp.json", R"({"mcpServers": {"later": {"command": "npx"}}})");
    save(p, later, false);
    EXPECT_EQ(states(p, "later"), "claude:in_sync codex:in_sync opencode:in_sync cursor:not_published");
}

TEST(Drift, PlacesThatAreGoneOrNotVelmoras) {
    FixtureHome home;
    const auto p = home.paths();
    const auto project = home.mkdir("code/app");
    Entry local = server("local");
    local.scope = model::Scope::Project;
    local.project = project.string();
    local.targets = {Tool::Cursor, Tool::Claude};
    save(p, local, true);
    EXPECT_EQ(states(p, "local"), "claude:in_sync cursor:in_sync");
    EXPECT_TRUE(home.exists("code/app/.mcp.json"));
    fs::remove_all(project);
    EXPECT_EQ(states(p, "local"), "claude:missing cursor:missing");
    EXPECT_EQ(compare(p, "local")[0].text, "Project path is missing.");

    // A server its host manages is never published, so nothing is compared.
    save(p, server("computer-use"), true);
    EXPECT_EQ(states(p, "computer-use"), "");
}

// "Take the tool's version": the saved entry takes the tool's values and stays saved only, so
// that tool is in sync and the others wait for "Apply to tools".
TEST(Drift, TakingTheToolsVersion) {
    FixtureHome home;
    const auto p = home.paths();
    publish_all(p);
    replace(home, ".codex/config.toml", "env = { TOKEN = \"t\" }", "env = { TOKEN = \"u\", MORE = \"1\" }\ncwd = \"/srv\"");
    replace(home, ".codex/config.toml", "\"srv@1\"", "\"srv@2\"");
    auto taken = drift::tool_version(p, saved(p, "github"), Tool::Codex);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->args, (std::vector<std::string>{"-y", "srv@2"}));
    EXPECT_EQ(taken->env, (std::map<std::string, std::string>{{"MORE", "1"}, {"TOKEN", "u"}}));
    EXPECT_EQ(taken->cwd, "/srv");
    save(p, *taken, false);
    EXPECT_EQ(states(p, "github"), "claude:not_published codex:in_sync opencode:not_published cursor:not_published");

    // From OpenCode's one array of program and arguments, and a remote server from Cursor.
    edit_json(home, ".config/opencode/opencode.json",
              [](auto& v) { v["mcp"]["servers"]["github"]["command"] = {"uvx", "gh-mcp", "--ro"}; });
    taken = drift::tool_version(p, saved(p, "github"), Tool::OpenCode);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->command, "uvx");
    EXPECT_EQ(taken->args, (std::vector<std::string>{"gh-mcp", "--ro"}));
    edit_json(home, ".cursor/mcp.json", [](auto& v) {
        v["mcpServers"]["github"] = {{"url", "https://mcp.example/x"}, {"headers", {{"Authorization", "Bearer k"}}}};
    });
    taken = drift::tool_version(p, saved(p, "github"), Tool::Cursor);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->transport, "http");
    EXPECT_EQ(taken->url, "https://mcp.example/x");
    EXPECT_EQ(taken->headers.at("Authorization"), "Bearer k");
    EXPECT_TRUE(taken->command.empty() && taken->args.empty() && taken->env.empty());

    // A command file's text, and a hook's event.
    replace(home, ".cursor/commands/deploy.md", "Read the diff.", "Ship it.");
    replace(home, ".cursor/commands/deploy.md", "description: \"Checks: the work\"", "description: 'It''s done'");
    taken = drift::tool_version(p, saved(p, "deploy"), Tool::Cursor);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->body, "Ship it.");
    EXPECT_EQ(taken->description, "It's done");
    save(p, *taken, false);
    EXPECT_EQ(states(p, "deploy"), "claude:not_published codex:not_published opencode:not_published cursor:in_sync");
    home.write(".claude/commands/deploy.md", "---\r\ndescription: >\r\n  Two\r\n  lines\r\n---\r\nBody.\r\n");
    EXPECT_EQ(drift::tool_version(p, saved(p, "deploy"), Tool::Claude)->description, "Two lines");
    edit_json(home, ".claude/settings.json", [](auto& v) { v["hooks"]["PreToolUse"][0]["matcher"] = "Edit"; });
    taken = drift::tool_version(p, saved(p, "guard"), Tool::Claude);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->matcher, "Edit");

    // Nothing to take.
    edit_json(home, ".claude.json", [](auto& v) { v["mcpServers"].erase("github"); });
    EXPECT_EQ(drift::tool_version(p, saved(p, "github"), Tool::Claude).error(),
              "Claude Code does not have this server, so there is nothing to take.");
    EXPECT_EQ(drift::tool_version(p, saved(p, "guard"), Tool::Codex).error(),
              "Velmora does not publish this entry to Codex.");
}

namespace {

struct CheckRun {
    int status;
    std::string out, err;
};

CheckRun check(const paths::Paths& p, std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = drift::check_command(p, args, out, err);
    return {status, out.str(), err.str()};
}

}  // namespace

TEST(Check, ExitStatusAndOutput) {
    FixtureHome home;
    const auto p = home.paths();
    const std::string cursor_file = (home.root() / ".cursor/mcp.json").string();
    struct Case {
        const char* label;
        std::function<void()> setup;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases{
        {"no saved entries", [] {}, {}, 0, "No saved entries to check.\n", ""},
        {"no saved entries, as JSON", [] {}, {"--json"}, 0, "{\n  \"checked\": 0,\n  \"drift\": [],\n  \"in_sync\": true\n}\n", ""},
        {"one entry in sync", [&] { save(p, server("github"), true); }, {}, 0, "The saved entry is in sync with its tools.\n", ""},
        {"all in sync", [&] { save(p, text_entry(Kind::Tool, "deploy"), true); }, {}, 0,
         "All 2 saved entries are in sync with their tools.\n", ""},
        {"edited, missing and saved only",
         [&] {
             replace(home, ".codex/config.toml", "\"srv@1\"", "\"srv@2\"");
             edit_json(home, ".cursor/mcp.json", [](auto& v) { v["mcpServers"].erase("github"); });
             const auto project = home.mkdir("code/app");
             Entry only = text_entry(Kind::Skill, "review");
             only.scope = model::Scope::Project;
             only.project = project.string();
             only.targets = {Tool::Claude};
             save(p, only, false);
         },
         {}, 1,
         "server github in Codex: Edited in the tool (args).\n"
         "server github in Cursor: Taken out of the tool.\n"
         "skill review (project " + (home.root() / "code/app").string() + ") in Claude Code: Saved in Velmora only.\n",
         ""},
        {"the same as JSON", [] {}, {"--json"}, 1, "", ""},
        {"other arguments", [] {}, {"--yaml"}, 2, "", "Usage: corvane check [--json]\n"},
        {"a registry that cannot be read", [&] { home.write(p.store / "registry.json", "{"); }, {}, 2, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.setup();
        const auto r = check(p, c.args);
        EXPECT_EQ(r.status, c.status);
        if (std::string(c.label) == "the same as JSON") {
            const auto j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j["checked"], 3);
            EXPECT_EQ(j["in_sync"], false);
            ASSERT_EQ(j["drift"].size(), 3u);
            const auto& missing = j["drift"][1];
            EXPECT_EQ(missing, nlohmann::json::parse(R"({"id":")" + saved(p, "github").id + R"(","keys":[],"kind":"mcp",)"
                                                     R"("name":"github","path":")" + cursor_file + R"(","project":null,)"
                                                     R"("scope":"global","state":"missing","text":"Taken out of the tool.","tool":"cursor","can_take":false})"));
            EXPECT_EQ(j["drift"][0]["keys"], nlohmann::json::array({"args"}));
            EXPECT_EQ(j["drift"][2]["state"], "not_published");
            // Keys sorted, two-space indentation: stable for scripts and diffs.
            EXPECT_EQ(r.out, j.dump(2) + "\n");
        } else if (std::string(c.label) == "a registry that cannot be read") {
            EXPECT_TRUE(r.err.starts_with("registry: ")) << r.err;
        } else {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }
}
