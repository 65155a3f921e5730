/*
 * Feeds small fixture files to discover's readers and checks the rows they add to a model::Report.
 * parse_mcp_file takes the tool and format from the file's path and appends servers to
 * report.mcps; a Codex TOML file also reaches the policy collector in report.permissions.
 * push_hook, collect_commands_dir, consider_skill and collect_skills_dir append hooks, commands,
 * skills and files. skill_description and skill_bundled are checked as plain functions of text or
 * path. read_mcp_secrets returns the env and header values that report rows keep only as key
 * names.
 */
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using model::Scope;
using model::Tool;
using testing_support::FixtureHome;
using Strings = std::vector<std::string>;

// Only home is set, so each test sees just the rows its own reader calls append.
model::Report empty_report(const FixtureHome& home) {
    model::Report report;
    report.home = home.root();
    return report;
}

// Values under env may be secrets, so the row keeps only the variable names. The project is the
// folder holding .mcp.json.
TEST(McpReaders, ProjectMcpJsonKeepsVariableNamesOnly) {
    FixtureHome home;
    const auto file = home.write("code/app/.mcp.json", R"j({"mcpServers": {"db": {
        "command": "psql", "args": ["-h", "localhost"], "env": {"DB_PASSWORD": "hunter2-secret"}}}})j");
    auto report = empty_report(home);
    discover::parse_mcp_file(report, file);
    ASSERT_EQ(report.mcps.size(), 1u);
    const auto& hit = report.mcps[0];
    EXPECT_EQ(hit.name, "db");
    EXPECT_EQ(hit.tool, Tool::Claude);  // no tool folder in the path
    EXPECT_EQ(hit.scope, Scope::Project);
    EXPECT_EQ(hit.project, home.root() / "code/app");
    EXPECT_EQ(hit.transport, "stdio");
    EXPECT_EQ(hit.command, "psql");
    EXPECT_EQ(hit.args, (Strings{"-h", "localhost"}));
    EXPECT_EQ(hit.env_keys, Strings{"DB_PASSWORD"});
    // The secret value must not leak into any free-text field of the row.
    for (const auto& text : {hit.command, hit.url, hit.cwd, hit.name})
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// OpenCode keeps a server's program and arguments in one command array. Its first string is the
// command and the other strings are args, so the integer 1 is dropped and "8080" kept. Type remote
// gives transport http, with header names only. remote-one is written first but lands second,
// because servers follow the sorted key order of the parsed object.
TEST(McpReaders, OpenCodeRemoteAndLocalServers) {
    FixtureHome home;
    const auto file = home.write(".config/opencode/opencode.json", R"j({"mcp": {
        "remote-one": {"type": "remote", "url": "https://mcp.example.com", "headers": {"Authorization": "x"}},
        "local-one": {"type": "local", "command": ["node", "server.js", "--port", 1, "8080"],
                      "environment": {"PORT": "1"}, "enabled": false}}})j");
    auto report = empty_report(home);
    discover::parse_mcp_file(report, file);
    ASSERT_EQ(report.mcps.size(), 2u);
    const auto& local = report.mcps[0];  // key order
    EXPECT_EQ(local.name, "local-one");
    EXPECT_EQ(local.tool, Tool::OpenCode);
    EXPECT_EQ(local.scope, Scope::Global);
    EXPECT_EQ(local.command, "node");
    EXPECT_EQ(local.args, (Strings{"server.js", "--port", "8080"}));
    EXPECT_EQ(local.env_keys, Strings{"PORT"});
    EXPECT_FALSE(local.enabled);
    const auto& remote = report.mcps[1];
    EXPECT_EQ(remote.transport, "http");
    EXPECT_EQ(remote.url, "https://mcp.example.com");
    EXPECT_EQ(remote.header_keys, Strings{"Authorization"});
}

// Global servers of .claude.json come before the per-project ones, and each projects key becomes
// the project path. /code/other has no mcpServers and adds nothing, and a server with only a url
// is http.
TEST(McpReaders, ClaudeGlobalStateReadsProjectServers) {
    FixtureHome home;
    const auto file = home.write(".claude.json", R"j({
        "mcpServers": {"github": {"command": "gh-mcp"}},
        "projects": {"/code/app": {"mcpServers": {"db": {"url": "http://localhost:1"}}}, "/code/other": {}}})j");
    auto report = empty_report(home);
    discover::parse_mcp_file(report, file);
    ASSERT_EQ(report.mcps.size(), 2u);
    EXPECT_EQ(report.mcps[0].name, "github");
    EXPECT_EQ(report.mcps[0].scope, Scope::Global);
    EXPECT_EQ(report.mcps[1].name, "db");
    EXPECT_EQ(report.mcps[1].tool, Tool::Claude);
    EXPECT_EQ(report.mcps[1].scope, Scope::Project);
    EXPECT_EQ(report.mcps[1].project, fs::path("/code/app"));
    EXPECT_EQ(report.mcps[1].transport, "http");
}

// Each server checks one field rule. disabled true beats enabled true, and type sse with a command
// stays stdio while type http alone is http. A non-object value still yields a default row.
// host_bound_to comes from type sdk, a command under .cursor/plugins, or the name computer-use,
// and is empty otherwise.
TEST(McpReaders, JsonServerFieldRules) {
    FixtureHome home;
    const auto file = home.write(".cursor/mcp.json", R"j({"mcpServers": {
        "a-both": {"command": "x", "enabled": true, "disabled": true},
        "b-off": {"command": "x", "disabled": true},
        "c-sse": {"type": "sse", "command": "x"},
        "d-http": {"type": "http"},
        "e-sdk": {"type": "sdk"},
        "f-plain": "not an object",
        "g-host": {"command": "/Users/me/.cursor/plugins/x/run"},
        "computer-use": {"command": "npx"}}})j");
    auto report = empty_report(home);
    discover::parse_mcp_file(report, file);
    ASSERT_EQ(report.mcps.size(), 8u);
    // Rows are looked up by name, since this test asserts field rules, not order.
    const auto hit = [&](std::string_view name) -> const model::McpHit& {
        return *std::find_if(report.mcps.begin(), report.mcps.end(), [&](const auto& m) { return m.name == name; });
    };
    EXPECT_FALSE(hit("a-both").enabled);
    EXPECT_FALSE(hit("b-off").enabled);
    EXPECT_EQ(hit("c-sse").transport, "stdio");
    EXPECT_EQ(hit("d-http").transport, "http");
    EXPECT_EQ(hit("e-sdk").host_bound_to, Tool::Cursor);
    EXPECT_EQ(hit("f-plain").transport, "stdio");
    EXPECT_TRUE(hit("f-plain").command.empty());
    EXPECT_TRUE(hit("f-plain").enabled);
    EXPECT_EQ(hit("g-host").host_bound_to, Tool::Cursor);
    EXPECT_EQ(hit("computer-use").host_bound_to, Tool::Codex);
    EXPECT_EQ(hit("a-both").host_bound_to, std::nullopt);
}

// Codex servers come out in document order, so zeta comes before alpha, unlike the sorted JSON
// readers. The alpha.http_headers and alpha.env tables fold into alpha instead of becoming
// servers, which is why five mcp_servers headings give three rows. The integer in zeta's args is
// dropped, as in the JSON readers.
TEST(McpReaders, CodexTomlSectionsInDocumentOrder) {
    FixtureHome home;
    const auto file = home.write(".codex/config.toml", R"j(approval_policy = "never"

[mcp_servers]
inline-one = { command = "inline-mcp", args = ["-v"] }

[mcp_servers.zeta]
command = "zeta-mcp"
args = ["--a", 1, "--b"]
env = { TOKEN = "secret-token" }
enabled = false

[mcp_servers.alpha]
url = "https://alpha.example.com/mcp"

[mcp_servers.alpha.http_headers]
Authorization = "Bearer x"

[mcp_servers.alpha.env]
A = "1"
)j");
    auto report = empty_report(home);
    discover::parse_mcp_file(report, file);
    // A server written as an inline table inside [mcp_servers] is read too, as Codex reads it.
    ASSERT_EQ(report.mcps.size(), 3u);
    EXPECT_EQ(report.mcps[0].name, "inline-one");
    EXPECT_EQ(report.mcps[0].command, "inline-mcp");
    EXPECT_EQ(report.mcps[0].args, Strings{"-v"});
    const auto& zeta = report.mcps[1];
    EXPECT_EQ(zeta.name, "zeta");
    EXPECT_EQ(zeta.tool, Tool::Codex);
    EXPECT_EQ(zeta.command, "zeta-mcp");
    EXPECT_EQ(zeta.args, (Strings{"--a", "--b"}));
    EXPECT_EQ(zeta.env_keys, Strings{"TOKEN"});
    EXPECT_FALSE(zeta.enabled);
    EXPECT_EQ(zeta.transport, "stdio");
    const auto& alpha = report.mcps[2];
    EXPECT_EQ(alpha.name, "alpha");
    EXPECT_EQ(alpha.transport, "http");
    EXPECT_EQ(alpha.header_keys, Strings{"Authorization"});
    EXPECT_EQ(alpha.env_keys, Strings{"A"});
    // The text also went to the policy collector.
    ASSERT_EQ(report.permissions.size(), 1u);
    // The top-level approval_policy line, not any server, gives this single rule.
    EXPECT_EQ(report.permissions[0].rule, "Approval: never");
}

// This .jsonc file has trailing commas after an array element, an object member and the root's
// last member, and it is still read. The same kind of comma in .cursor/mcp.json, in
// UnreadableFilesContributeNothing, makes that file yield nothing.
TEST(McpReaders, OpenCodeFilesWithTrailingCommas) {
    FixtureHome home;
    auto report = empty_report(home);
    discover::parse_mcp_file(report, home.write(".config/opencode/opencode.jsonc",
                                                "{\n  \"mcp\": {\n    \"docs\": {\"type\": \"local\", \"command\": [\"d\",],},\n  },\n}\n"));
    ASSERT_EQ(report.mcps.size(), 1u);
    EXPECT_EQ(report.mcps[0].command, "d");
    EXPECT_EQ(report.mcps[0].tool, Tool::OpenCode);
}

// OpenCode runs servers kept directly under "mcp" and under "mcp" → "servers" side by side; a
// name in both is the direct one, and "servers" shaped like a server is a server.
TEST(McpReaders, OpenCodeServersInBothPlaces) {
    // Each case gives only the value of "mcp" and the expected name and command pairs.
    struct Case {
        const char* what;
        const char* mcp;
        std::vector<std::pair<std::string, std::string>> servers;  // name, command, in report order
    };
    // In "a name in both", the direct x wins, so its command is direct. An object under servers
    // with a type field is itself a server named servers. In "a container holding servers", the
    // outer servers has no type, so it is a container whose one server happens to be named
    // servers. An empty container adds nothing.
    const Case cases[] = {
        {"direct only", R"({"b": {"type": "local", "command": ["b"]}, "a": {"type": "remote", "url": "https://a"}})",
         {{"a", ""}, {"b", "b"}}},
        {"both places", R"({"d": {"type": "local", "command": ["d"]}, "servers": {"n": {"type": "local", "command": ["n"]}}})",
         {{"d", "d"}, {"n", "n"}}},
        {"a name in both", R"({"servers": {"x": {"type": "local", "command": ["nested"]}}, "x": {"type": "local", "command": ["direct"]}})",
         {{"x", "direct"}}},
        {"a server named servers", R"({"servers": {"type": "local", "command": ["s"], "enabled": true}, "d": {"type": "local", "command": ["d"]}})",
         {{"d", "d"}, {"servers", "s"}}},
        {"a container holding servers", R"({"servers": {"servers": {"type": "local", "command": ["in"]}}})", {{"servers", "in"}}},
        {"an empty container", R"({"servers": {}, "d": {"type": "local", "command": ["d"]}})", {{"d", "d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh home per case keeps earlier files out of the report.
        FixtureHome home;
        auto report = empty_report(home);
        // Every case is wrapped with a // comment and a trailing comma after the mcp value, so
        // each also goes through that tolerance.
        discover::parse_mcp_file(report, home.write(".config/opencode/opencode.jsonc",
                                                    std::string("{\n  // mine\n  \"mcp\": ") + c.mcp + ",\n}\n"));
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& hit : report.mcps) {
            EXPECT_EQ(hit.tool, Tool::OpenCode);
            found.emplace_back(hit.name, hit.command);
        }
        EXPECT_EQ(found, c.servers);
    }

    // Adopting reads the values of the copy OpenCode runs.
    FixtureHome home;
    // Both copies of x carry environment K; read_mcp_secrets has to pick the direct copy, the same
    // one the listing keeps.
    const auto file = home.write(".config/opencode/opencode.json", R"j({"mcp": {
        "servers": {"x": {"type": "local", "command": ["n"], "environment": {"K": "nested"}}},
        "x": {"type": "local", "command": ["d"], "environment": {"K": "direct"}}}})j");
    EXPECT_EQ(discover::read_mcp_secrets(file, "x").first, (std::map<std::string, std::string>{{"K", "direct"}}));
}

// Three inputs each add nothing: a trailing comma in a .json file, a broken TOML header, and a
// missing file. An exception escaping parse_mcp_file would fail the test, so all three must be
// absorbed.
TEST(McpReaders, UnreadableFilesContributeNothing) {
    FixtureHome home;
    auto report = empty_report(home);
    discover::parse_mcp_file(report, home.write(".cursor/mcp.json", R"j({"mcpServers": {"a": {},}})j"));
    discover::parse_mcp_file(report, home.write(".codex/config.toml", "[mcp_servers.x\ncommand ="));
    discover::parse_mcp_file(report, home.root() / "missing.json");
    EXPECT_TRUE(report.mcps.empty());
    EXPECT_TRUE(report.permissions.empty());
}

// One record per command, in both tools' forms; anything without a command string is no hook.
TEST(HookReader, OneRecordPerCommand) {
    // Cursor hooks sit in hooks, then event, then a list of command and matcher entries. Claude
    // hooks sit in event, then a list of groups whose matcher applies to each inner command.
    // Nothing is added for a non-string command, a bare string, a prompt hook, an event holding an
    // object, or a whole-array document. Tool and global scope come from the file's path, and
    // within a file events follow sorted key order.
    FixtureHome home;
    auto report = empty_report(home);
    const auto cursor = home.write(".cursor/hooks.json", "{}");
    discover::push_hook(report, cursor, nlohmann::json::parse(R"j({"version": 1, "hooks": {
        "stop": [{"command": "user-stop.sh"}, {"command": 7}, "x"],
        "beforeShellExecution": [{"command": "guard.sh", "matcher": "rm"}]}})j"));
    const auto claude = home.write(".claude/settings.json", "{}");
    discover::push_hook(report, claude, nlohmann::json::parse(R"j({"PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "check.sh"}, {"type": "command", "command": "log.sh"}]},
        {"hooks": [{"type": "prompt", "prompt": "no command"}]}], "Stop": {}})j"));
    discover::push_hook(report, cursor, nlohmann::json::array());
    std::vector<std::string> seen;
    for (const auto& h : report.hooks) seen.push_back(h.event + "|" + h.matcher + "|" + h.command);
    EXPECT_EQ(seen, (Strings{"beforeShellExecution|rm|guard.sh", "stop||user-stop.sh", "PreToolUse|Bash|check.sh",
                             "PreToolUse|Bash|log.sh"}));
    EXPECT_EQ(report.hooks[0].tool, Tool::Cursor);
    EXPECT_EQ(report.hooks[0].scope, Scope::Global);
    EXPECT_EQ(report.hooks[2].tool, Tool::Claude);
}

// Command files of every tool's command folder, by name, with their descriptions; anything that
// is not a readable ".md" file stays out.
TEST(CommandReader, CommandFilesOfEveryTool) {
    // A .txt file and a folder named folder.md are skipped. Descriptions come from front matter or
    // else from the first prose line, and the work/app command is flagged as project.
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude/commands/deploy.md", "---\ndescription: Ship it\n---\n\nDeploy.\n");
    home.write(".claude/commands/notes.txt", "not a command");
    home.mkdir(".claude/commands/folder.md");
    home.write(".codex/prompts/review.md", "Review the diff.\n");
    home.write(".cursor/commands/fix.md", "Fix it.\n");
    home.write(".config/opencode/commands/plan.md", "Plan.\n");
    home.write("work/app/.claude/commands/local.md", "Local.\n");
    auto report = empty_report(home);
    // Rows follow Tool::all order, with each tool's global folder before its project one, which
    // gives the expected list.
    for (const Tool tool : Tool::all) {
        discover::collect_commands_dir(report, paths::command_folder(p, tool, std::nullopt), tool);
        discover::collect_commands_dir(report, paths::command_folder(p, tool, home.root() / "work/app"), tool);
    }
    std::vector<std::string> seen;
    for (const auto& c : report.commands)
        seen.push_back(std::string(c.tool->word()) + ":" + c.name + ":" + c.description + (c.project ? ":project" : ""));
    EXPECT_EQ(seen, (Strings{"claude:deploy:Ship it", "claude:local:Local.:project", "codex:review:Review the diff.",
                             "opencode:plan:Plan.", "cursor:fix:Fix it."}));
}

// A description key is read with or without front matter, with quotes removed. A block marker (>-,
// |, >) takes the next line that is neither blank nor ---, trimmed, and falls back when nothing
// follows. With no description, the first line that is neither a heading nor --- is used,
// untrimmed and even from inside front matter. CRLF endings are stripped, and text is cut to 160
// characters.
TEST(SkillDescription, FrontMatterAndFallbackRules) {
    const std::string long_text(300, 'x');
    std::string accented;
    // é is two bytes in UTF-8, so 200 of them are 400 bytes. The cap of 160 counts characters, so
    // the result is 320 bytes, not 160.
    for (int i = 0; i < 200; ++i) accented += "é";
    std::string accented_160;
    for (int i = 0; i < 160; ++i) accented_160 += "é";
    struct Case {
        std::string text;
        std::string description;
    } cases[] = {
        {"---\nname: tidy\ndescription: Keeps things tidy\n---\nBody", "Keeps things tidy"},
        {"---\ndescription: \"Quoted text\"\n---\n", "Quoted text"},
        {"---\ndescription: >-\n  Folded line of text\n  more\n---\n", "Folded line of text"},
        {"---\ndescription: |\n\n---\n  After the marker\n", "After the marker"},
        {"---\ndescription: >\n\n---\n\nname: next\n", "name: next"},  // the next line, whatever it is
        {"Intro prose\ndescription: >\n\n---\n", "Intro prose"},      // a block marker with nothing after
        {"# Title\nSecond line\n", "Second line"},
        {"\n\n---\n  indented first prose  \n", "  indented first prose  "},
        {"description: " + long_text, std::string(160, 'x')},
        {"description: " + accented, accented_160},
        {"---\r\ndescription: With CRLF\r\n---\r\n", "With CRLF"},
        {"---\nname: x\n---\nBody", "name: x"},
        {"", ""},
        {"# Only a heading\n---\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(discover::skill_description(c.text), c.description);
    }
}

// A skill's name is its folder name, and each skill also adds a files row of kind Skill. A
// SKILL.md under .claude/plugins/cache is bundled. One under code/app/.cursor/skills is a project
// skill of code/app. Bytes that are not UTF-8 give an empty description rather than a failure.
TEST(SkillReader, NameToolScopeAndBundled) {
    FixtureHome home;
    const auto user = home.write(".claude/skills/tidy/SKILL.md", "---\ndescription: Tidy up\n---\n");
    const auto plugin = home.write(".claude/plugins/cache/p/skills/review/SKILL.md", "Review code");
    const auto project = home.write("code/app/.cursor/skills/lint/SKILL.md", std::string("\xff\xfe binary"));
    auto report = empty_report(home);
    discover::consider_skill(report, user, false);
    discover::consider_skill(report, plugin, false);
    discover::consider_skill(report, project, false);
    ASSERT_EQ(report.skills.size(), 3u);
    ASSERT_EQ(report.files.size(), 3u);
    EXPECT_EQ(report.skills[0].name, "tidy");
    EXPECT_EQ(report.skills[0].description, "Tidy up");
    EXPECT_EQ(report.skills[0].tool, Tool::Claude);
    EXPECT_FALSE(report.skills[0].bundled);
    EXPECT_TRUE(report.skills[1].bundled);
    EXPECT_TRUE(report.files[1].bundled);
    EXPECT_EQ(report.files[1].kind, model::FileKind::Skill);
    EXPECT_EQ(report.skills[2].scope, Scope::Project);
    EXPECT_EQ(report.skills[2].project, home.root() / "code/app");
    EXPECT_EQ(report.skills[2].description, "");  // not UTF-8 text

    // These path markers make a skill bundled: skills-cursor, a .system folder under
    // .codex/skills, marketplaces, vendor_imports and node_modules. A plain .claude/skills path is
    // not bundled.
    struct Case {
        const char* path;
        bool bundled;
    } cases[] = {{"/h/.cursor/skills-cursor/a/SKILL.md", true}, {"/h/.codex/skills/.system/a/SKILL.md", true},
                 {"/h/x/marketplaces/a/SKILL.md", true},      {"/h/x/vendor_imports/a/SKILL.md", true},
                 {"/h/x/node_modules/a/SKILL.md", true},      {"/h/.claude/skills/a/SKILL.md", false}};
    for (const auto& c : cases) EXPECT_EQ(discover::skill_bundled(c.path, false), c.bundled) << c.path;
}

// Only a SKILL.md one folder below skills counts. group/b is too deep, and the SKILL.md lying in
// skills itself is too shallow. A missing folder adds nothing and does not throw.
TEST(SkillReader, SkillsFolderIsReadOneLevelDeep) {
    FixtureHome home;
    home.write(".claude/skills/a/SKILL.md", "A");
    home.write(".claude/skills/group/b/SKILL.md", "B");
    home.write(".claude/skills/SKILL.md", "top");
    auto report = empty_report(home);
    discover::collect_skills_dir(report, home.root() / ".claude/skills", false);
    discover::collect_skills_dir(report, home.root() / "missing", false);
    ASSERT_EQ(report.skills.size(), 1u);
    EXPECT_EQ(report.skills[0].name, "a");
}

// Project /a has a db server with no env or headers, yet the values come from /b's db. Non-string
// values such as PORT 5432 are left out of env.
TEST(McpSecrets, JsonFilesFirstHitWins) {
    FixtureHome home;
    const auto claude = home.write(".claude.json", R"j({"projects": {
        "/a": {"mcpServers": {"db": {"command": "x"}}},
        "/b": {"mcpServers": {"db": {"env": {"PASSWORD": "pw", "PORT": 5432}, "headers": {"H": "v"}}}}}})j");
    auto [env, headers] = discover::read_mcp_secrets(claude, "db");
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"PASSWORD", "pw"}}));
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"H", "v"}}));

    // OpenCode servers are found both under servers and directly under mcp, with either
    // environment or env as the key. An unknown name or a missing file gives empty maps.
    const auto opencode = home.write(".config/opencode/opencode.json", R"j({"mcp": {
        "servers": {"one": {"environment": {"A": "1"}}}, "two": {"env": {"B": "2"}}}})j");
    EXPECT_EQ(discover::read_mcp_secrets(opencode, "one").first, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_EQ(discover::read_mcp_secrets(opencode, "two").first, (std::map<std::string, std::string>{{"B", "2"}}));
    EXPECT_TRUE(discover::read_mcp_secrets(opencode, "three").first.empty());
    EXPECT_TRUE(discover::read_mcp_secrets(home.root() / "missing.json", "db").first.empty());

    // With x both at the top level and in a project, the top-level copy's value is returned.
    const auto top = home.write(".cursor/mcp.json", R"j({"mcpServers": {"x": {"env": {"K": "top"}}},
        "projects": {"/p": {"mcpServers": {"x": {"env": {"K": "project"}}}}}})j");
    EXPECT_EQ(discover::read_mcp_secrets(top, "x").first.at("K"), "top");
}

// Secrets are read both from inline tables and from subtables such as [mcp_servers.api.env].
TEST(McpSecrets, CodexTomlTables) {
    FixtureHome home;
    const auto file = home.write(".codex/config.toml", R"j(
[mcp_servers.docs]
command = "docs"
env = { TOKEN = "t0k", NUM = 3 }
http_headers = { Authorization = "Bearer abc", Retries = 2 }

[mcp_servers.api]
url = "https://api"

[mcp_servers.api.env]
KEY = "k"

[mcp_servers.api.http_headers]
X = "y"
N = 1
)j");
    const auto [env, headers] = discover::read_mcp_secrets(file, "docs");
    // NUM = 3 in the inline env table is dropped, while Retries = 2 in the inline http_headers
    // comes back as the text 2.
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"TOKEN", "t0k"}}));
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Authorization", "Bearer abc"}, {"Retries", "2"}}));
    const auto [api_env, api_headers] = discover::read_mcp_secrets(file, "api");
    EXPECT_EQ(api_env, (std::map<std::string, std::string>{{"KEY", "k"}}));
    // N = 1 in the http_headers subtable is dropped, unlike the inline Retries.
    EXPECT_EQ(api_headers, (std::map<std::string, std::string>{{"X", "y"}}));
    // An unknown server name gives an empty env map.
    EXPECT_TRUE(discover::read_mcp_secrets(file, "none").first.empty());
}

}  // namespace
