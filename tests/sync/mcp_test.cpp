#include <map>

#include <gtest/gtest.h>

#include "paths/toml.h"
#include "sync/sync.h"
#include "helpers.h"

// Inside `corvane`, `sync::` names the module rather than POSIX sync().
namespace corvane {
using model::Scope;
using model::Tool;
using nlohmann::ordered_json;
using sync_test::json_of;
using sync_test::mcp;
using testing_support::FixtureHome;

namespace {

model::Entry remote(const std::string& name) {
    auto e = mcp(name);
    e.transport = "http";
    e.command.clear();
    e.args.clear();
    e.url = "https://x.test/mcp";
    e.headers = {{"Authorization", "Bearer t"}};
    return e;
}

}  // namespace

// Where each tool's server lands and in exactly what shape.
TEST(McpWriters, ShapePerToolScopeAndTransport) {
    struct Case {
        Tool tool;
        bool project;
        bool is_remote;
        std::string file;  // relative to the home (global) or the project
        std::string json_pointer;
        std::string definition;  // JSON; empty for Codex
    };
    const std::vector<Case> cases = {
        {Tool::Claude, false, false, ".claude.json", "/mcpServers/docs",
         R"({"type":"stdio","command":"npx","args":["-y","srv"],"env":{"K":"v"},"cwd":"/w"})"},
        {Tool::Claude, true, true, ".mcp.json", "/mcpServers/docs",
         R"({"type":"http","url":"https://x.test/mcp","headers":{"Authorization":"Bearer t"}})"},
        {Tool::Claude, false, true, ".claude.json", "/mcpServers/docs",
         R"({"type":"http","url":"https://x.test/mcp","headers":{"Authorization":"Bearer t"}})"},
        {Tool::Claude, true, false, ".mcp.json", "/mcpServers/docs",
         R"({"type":"stdio","command":"npx","args":["-y","srv"],"env":{"K":"v"},"cwd":"/w"})"},
        {Tool::Cursor, false, false, ".cursor/mcp.json", "/mcpServers/docs",
         R"({"command":"npx","args":["-y","srv"],"env":{"K":"v"},"cwd":"/w"})"},
        {Tool::Cursor, true, true, ".cursor/mcp.json", "/mcpServers/docs",
         R"({"url":"https://x.test/mcp","headers":{"Authorization":"Bearer t"}})"},
        {Tool::OpenCode, false, false, ".config/opencode/opencode.json", "/mcp/servers/docs",
         R"({"type":"local","command":["npx","-y","srv"],"environment":{"K":"v"},"cwd":"/w"})"},
        {Tool::OpenCode, true, true, "opencode.json", "/mcp/servers/docs",
         R"({"type":"remote","url":"https://x.test/mcp","headers":{"Authorization":"Bearer t"}})"},
        {Tool::Codex, false, false, ".codex/config.toml", "", ""},
        {Tool::Codex, true, true, ".codex/config.toml", "", ""},
        {Tool::Codex, false, true, ".codex/config.toml", "", ""},
        {Tool::Codex, true, false, ".codex/config.toml", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool.word()) + (c.project ? " project" : " global") + (c.is_remote ? " remote" : " stdio"));
        FixtureHome home;
        const auto project = home.mkdir("work/app");
        auto e = c.is_remote ? remote("docs") : mcp("docs");
        if (!c.is_remote) {
            e.env = {{"K", "v"}};
            e.cwd = "/w";
        }
        if (c.project) {
            e.scope = Scope::Project;
            e.project = project.string();
        }
        auto done = sync::write_mcp(c.tool, home.paths(), e, false);
        ASSERT_TRUE(done.has_value()) << done.error();
        const auto file = (c.project ? project : home.root()) / c.file;
        EXPECT_EQ(sync_test::mode_of(file), 0600u);  // a new file holding secret values
        ASSERT_EQ(done->size(), 1u);
        EXPECT_EQ((*done)[0].path, file.string());
        EXPECT_EQ((*done)[0].tool, c.tool);
        if (c.tool == Tool::Codex) {
            EXPECT_EQ((*done)[0].action, "updated");
            EXPECT_EQ((*done)[0].detail, "MCP server docs");
            auto doc = paths::read_toml(file);
            ASSERT_TRUE(doc.has_value()) << doc.error();
            const auto* server = doc->at_path("mcp_servers.docs").as_table();
            ASSERT_NE(server, nullptr);
            if (c.is_remote) {
                EXPECT_EQ(home.read(file), "[mcp_servers.docs]\nurl = \"https://x.test/mcp\"\n"
                                           "http_headers = { Authorization = \"Bearer t\" }\n");
            } else {
                EXPECT_EQ(home.read(file), "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n"
                                           "cwd = \"/w\"\nenv = { K = \"v\" }\n");
            }
            continue;
        }
        EXPECT_EQ((*done)[0].action, "updated");
        EXPECT_EQ((*done)[0].detail, "Config rewritten.");
        const auto tree = json_of(home, file);
        EXPECT_EQ(tree.at(ordered_json::json_pointer(c.json_pointer)), ordered_json::parse(c.definition));
    }
}

TEST(McpWriters, StdioWithoutArgumentsAndOpenCodeEmptyTexts) {
    FixtureHome home;
    auto e = mcp("docs");
    e.args.clear();
    for (Tool t : Tool::all) ASSERT_TRUE(sync::write_mcp(t, home.paths(), e, false).has_value());
    EXPECT_EQ(json_of(home, ".claude.json")["mcpServers"]["docs"]["args"], ordered_json::array());
    EXPECT_EQ(json_of(home, ".cursor/mcp.json")["mcpServers"]["docs"]["args"], ordered_json::array());
    EXPECT_NE(home.read(".codex/config.toml").find("args = []"), std::string::npos);
    EXPECT_EQ(json_of(home, ".config/opencode/opencode.json")["mcp"]["servers"]["docs"]["command"],
              ordered_json::array({"npx"}));

    e.args = {"", "x", ""};
    ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), e, false).has_value());
    EXPECT_EQ(json_of(home, ".config/opencode/opencode.json")["mcp"]["servers"]["docs"]["command"],
              ordered_json::array({"npx", "x"}));
}

TEST(McpWriters, JsonFilesKeepKeyOrderOtherDataModeAndLinks) {
    FixtureHome home;
    const std::string original = "{\n  // user comment\n  \"zeta\": 1,\n  \"mcpServers\": {\"other\": {\"command\": \"o\"}},\n  \"alpha\": [1, 2]\n}\n";
    const auto real = home.write("dotfiles/claude.json", original);
    ::chmod(real.c_str(), 0600);
    home.symlink(real, ".claude.json");
    ASSERT_TRUE(sync::write_claude_mcp(home.paths(), mcp("docs"), false).has_value());

    EXPECT_TRUE(std::filesystem::is_symlink(home.root() / ".claude.json"));
    EXPECT_EQ(sync_test::mode_of(real), 0600u);
    const auto tree = json_of(home, real);
    std::vector<std::string> keys;
    for (auto& [k, v] : tree.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "mcpServers", "alpha"}));
    std::vector<std::string> servers;
    for (auto& [k, v] : tree["mcpServers"].items()) servers.push_back(k);
    EXPECT_EQ(servers, (std::vector<std::string>{"other", "docs"}));
    // The backup holds the file as it was, comment included.
    EXPECT_EQ(sync_test::backup_count(home.paths().store), 1u);
}

TEST(McpWriters, RemovalReportsAbsentOrRewrites) {
    FixtureHome home;
    const auto e = mcp("docs");
    const std::vector<std::pair<Tool, std::string>> absent = {
        {Tool::Claude, "Claude Code config does not exist."},
        {Tool::Cursor, "Cursor config does not exist."},
        {Tool::Codex, "Codex config does not exist."},
        {Tool::OpenCode, "OpenCode config does not exist."}};
    for (const auto& [tool, message] : absent) {
        auto done = sync::write_mcp(tool, home.paths(), e, true);
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(done->size(), 1u);
        EXPECT_EQ((*done)[0].action, "absent");
        EXPECT_EQ((*done)[0].detail, message);
    }
    EXPECT_FALSE(home.exists(".claude.json"));
    EXPECT_FALSE(home.exists(".codex"));
    EXPECT_FALSE(home.exists(".cursor"));
    EXPECT_FALSE(home.exists(".config"));

    // A file that does not hold the server is left as it is.
    home.write(".cursor/mcp.json", "{\"mcpServers\": {\"other\": {\"command\": \"o\"}}}");
    auto done = sync::write_cursor_mcp(home.paths(), e, true);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)[0].action, "absent");
    EXPECT_EQ((*done)[0].detail, "Nothing to remove here.");
    EXPECT_EQ(home.read(".cursor/mcp.json"), "{\"mcpServers\": {\"other\": {\"command\": \"o\"}}}");

    home.write(".codex/config.toml", "model = \"o3\"\n");
    done = sync::write_codex_mcp(home.paths(), e, true);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)[0].action, "absent");
    EXPECT_EQ(home.read(".codex/config.toml"), "model = \"o3\"\n");
    EXPECT_EQ(sync_test::backup_count(home.paths().store), 0u);

    auto project_entry = e;
    project_entry.scope = Scope::Project;
    for (Tool t : Tool::all) {
        auto skipped = sync::write_mcp(t, home.paths(), project_entry, false);
        ASSERT_TRUE(skipped.has_value());
        EXPECT_EQ((*skipped)[0], sync::skipped(t));
    }
    // A project folder deleted since the entry was saved is not recreated for a config file.
    project_entry.project = (home.root() / "gone").string();
    for (Tool t : Tool::all) {
        auto skipped = sync::write_mcp(t, home.paths(), project_entry, false);
        ASSERT_TRUE(skipped.has_value());
        EXPECT_EQ((*skipped)[0], sync::skipped(t));
    }
    for (auto kind : {model::Kind::Tool, model::Kind::Skill, model::Kind::Hook}) {
        auto other = project_entry;
        other.kind = kind;
        other.command = "run.sh";
        auto done = sync::publish(home.paths(), other);
        ASSERT_TRUE(done.has_value()) << done.error();
        for (const auto& a : *done)
            if (a.tool) {
                EXPECT_TRUE(a.action == "skipped") << a.path;
            }
    }
    EXPECT_FALSE(home.exists("gone"));
}

TEST(McpWriters, OpenCodeFileChoiceAndServersNamedLikeTheContainer) {
    FixtureHome home;
    const auto project = home.mkdir("app");
    home.write("app/opencode.jsonc", "{\n  // keep me parsable\n  \"mcp\": {\"docs\": {\"type\": \"local\", \"command\": [\"old\"]}, \"other\": {\"type\": \"local\", \"command\": [\"o\"]}}\n}\n");
    auto e = mcp("docs");
    e.scope = Scope::Project;
    e.project = project.string();
    auto done = sync::write_opencode_mcp(home.paths(), e, false);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ((*done)[0].path, (project / "opencode.jsonc").string());
    auto tree = json_of(home, project / "opencode.jsonc");
    EXPECT_EQ(tree["mcp"]["docs"]["command"], ordered_json::array({"npx", "-y", "srv"}));
    EXPECT_TRUE(tree["mcp"].contains("other"));
    EXPECT_FALSE(tree["mcp"].contains("servers"));
    EXPECT_FALSE(home.exists("app/opencode.json"));

    // A server named like the container does not wipe the other servers.
    auto named = mcp("servers");
    ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), mcp("docs"), false).has_value());
    ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), named, true).has_value());
    EXPECT_TRUE(json_of(home, ".config/opencode/opencode.json")["mcp"]["servers"].contains("docs"));
    named.scope = Scope::Project;
    named.project = project.string();
    ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), named, false).has_value());
    tree = json_of(home, project / "opencode.jsonc");
    EXPECT_TRUE(tree["mcp"].contains("docs"));
    EXPECT_EQ(tree["mcp"]["servers"]["servers"]["command"], ordered_json::array({"npx", "-y", "srv"}));
}

// A server the user keeps directly under "mcp" is edited where it stands: only the keys Velmora
// writes change, its other keys and comments stay; removing it takes out that server alone.
TEST(McpWriters, OpenCodeDirectServerIsEditedWhereItStands) {
    FixtureHome home;
    const std::string before =
        "{\n"
        "  // my servers\n"
        "  \"mcp\": {\n"
        "    \"docs\": {\n"
        "      \"type\": \"local\",\n"
        "      // slow to start\n"
        "      \"command\": [\"old\"],\n"
        "      \"enabled\": false,\n"
        "      \"timeout\": 20000\n"
        "    },\n"
        "    \"servers\": {\n"
        "      \"velmora\": {\"type\": \"local\", \"command\": [\"v\"]}\n"
        "    }\n"
        "  }\n"
        "}\n";
    home.write(".config/opencode/opencode.jsonc", before);
    ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), mcp("docs"), false).has_value());
    const std::string edited = home.read(".config/opencode/opencode.jsonc");
    std::string want = before;
    want.replace(want.find("[\"old\"]"), 7, "[\n        \"npx\",\n        \"-y\",\n        \"srv\"\n      ]");
    EXPECT_EQ(edited, want);

    ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), mcp("docs"), true).has_value());
    EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"),
              "{\n"
              "  // my servers\n"
              "  \"mcp\": {\n"
              "    \"servers\": {\n"
              "      \"velmora\": {\"type\": \"local\", \"command\": [\"v\"]}\n"
              "    }\n"
              "  }\n"
              "}\n");
}

// Over OpenCode files holding servers in either place or both: saving changes only the copy
// OpenCode runs (or adds a new one where OpenCode reads it), keeping its user keys; removing
// takes out just that copy. Every other member stays as it was.
TEST(McpWriters, OpenCodeTouchesOnlyTheCopyOpenCodeRuns) {
    const char* const files[] = {
        R"({"docs": {"type": "local", "command": ["d"], "timeout": 9}, "other": {"type": "remote", "url": "https://o"}})",
        R"({"other": {"type": "local", "command": ["o"]}, "servers": {"nested": {"type": "local", "command": ["n"], "enabled": true}}})",
        R"({"servers": {"docs": {"type": "local", "command": ["n"]}}, "docs": {"type": "local", "command": ["d"], "timeout": 9}})",
        R"({"servers": {"type": "local", "command": ["s"], "timeout": 5}, "other": {"type": "local", "command": ["o"]}})",
        R"({"servers": {"servers": {"type": "local", "command": ["in"], "timeout": 5}}})",
        R"({"servers": {}})",
    };
    using Place = std::pair<std::string, bool>;  // name, nested
    // Every server of the file by where it stands (shadowed copies included).
    auto members = [](const ordered_json& mcp) {
        std::map<Place, ordered_json> out;
        const bool container = model::opencode_has_container(mcp);
        for (const auto& [name, value] : mcp.items())
            if (!(container && name == "servers")) out[{name, false}] = value;
        if (container)
            for (const auto& [name, value] : mcp.at("servers").items()) out[{name, true}] = value;
        return out;
    };
    auto place_of = [](const ordered_json& mcp, const std::string& name) -> std::optional<Place> {
        const auto place = model::opencode_server_place(mcp, name);
        if (!place) return std::nullopt;
        return Place{name, *place == model::OpenCodePlace::Nested};
    };
    for (const char* file : files) {
        for (const std::string name : {"docs", "nested", "servers", "fresh"}) {
            SCOPED_TRACE(std::string(file) + " / " + name);
            FixtureHome home;
            const std::string text = std::string("{\n  // mine\n  \"theme\": \"dark\",\n  \"mcp\": ") + file + ",\n}\n";
            home.write(".config/opencode/opencode.jsonc", text);
            const auto before = json_of(home, ".config/opencode/opencode.jsonc");
            const auto was = members(before.at("mcp"));
            const auto runs = place_of(before.at("mcp"), name);

            ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), mcp(name), false).has_value());
            const auto after = json_of(home, ".config/opencode/opencode.jsonc");
            EXPECT_NE(home.read(".config/opencode/opencode.jsonc").find("// mine"), std::string::npos);
            EXPECT_EQ(after.at("theme"), "dark");
            const auto now = members(after.at("mcp"));
            const auto written = place_of(after.at("mcp"), name);
            ASSERT_TRUE(written.has_value());
            if (runs) {
                EXPECT_EQ(*written, *runs);
            } else {
                // A new server goes under "servers", unless "servers" is a server itself.
                const auto& mcp_before = before.at("mcp");
                const bool servers_is_a_server = mcp_before.contains("servers") && !model::opencode_has_container(mcp_before);
                EXPECT_EQ(written->second, !servers_is_a_server);
            }
            const auto& server = now.at(*written);
            EXPECT_EQ(server.at("type"), "local");
            EXPECT_EQ(server.at("command"), ordered_json::array({"npx", "-y", "srv"}));
            if (runs)
                for (const char* key : {"timeout", "enabled"})
                    if (was.at(*runs).contains(key)) {
                        EXPECT_TRUE(server.contains(key) && server.at(key) == was.at(*runs).at(key)) << key;
                    }
            for (const auto& [place, value] : was)
                if (place != *written) {
                    EXPECT_TRUE(now.contains(place) && now.at(place) == value) << place.first << (place.second ? " nested" : "");
                }

            ASSERT_TRUE(sync::write_opencode_mcp(home.paths(), mcp(name), true).has_value());
            const auto removed = json_of(home, ".config/opencode/opencode.jsonc");
            auto want = now;
            want.erase(*written);
            EXPECT_EQ(members(removed.at("mcp")), want);
            EXPECT_EQ(removed.at("theme"), "dark");
        }
    }
}

TEST(McpWriters, BrokenFilesAreNeverRewritten) {
    struct Case {
        Tool tool;
        const char* file;
        const char* content;
    };
    const Case cases[] = {
        {Tool::Claude, ".claude.json", "{\"mcpServers\": {},}"},
        {Tool::Cursor, ".cursor/mcp.json", "not json"},
        {Tool::OpenCode, ".config/opencode/opencode.jsonc", "{\"mcp\": "},
        {Tool::Codex, ".codex/config.toml", "[mcp_servers.docs\ncommand = 1"},
        {Tool::Codex, ".codex/config.toml", "[[mcp_servers]]\nname = \"x\"\n"},
        // A broken string next to a token: the parser's echo of it must not reach the message.
        {Tool::Claude, ".claude.json", "{\"mcpServers\": {\"a\": {\"env\": {\"K\": \"sk-secret\n\"}}}}"},
        {Tool::Cursor, ".cursor/mcp.json", "{\"mcpServers\": {\"a\": {\"headers\": {\"A\": \"sk-secret\\q\"}}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        for (bool remove : {false, true}) {
            FixtureHome home;
            home.write(c.file, c.content);
            auto done = sync::write_mcp(c.tool, home.paths(), mcp("docs"), remove);
            ASSERT_FALSE(done.has_value());
            // The message names the file.
            EXPECT_EQ(done.error().rfind((home.root() / c.file).string() + ": ", 0), 0u) << done.error();
            if (c.tool == Tool::Codex) {
                EXPECT_NE(done.error().find("codex config: "), std::string::npos) << done.error();
            }
            EXPECT_EQ(done.error().find("sk-secret"), std::string::npos) << done.error();
            EXPECT_EQ(home.read(c.file), c.content);
            // No temporary file is left beside it.
            for (const auto& entry : std::filesystem::directory_iterator((home.root() / c.file).parent_path()))
                EXPECT_EQ(entry.path().filename().string().find(".crv-"), std::string::npos) << entry.path();
        }
    }
}

TEST(McpWriters, CodexRepublishKeepsHandWrittenKeysAndComments) {
    FixtureHome home;
    const std::string before = "# mine\n[mcp_servers.docs]\nurl = \"https://old\"\nbearer_token_env_var = \"T\"\nstartup_timeout_sec = 45 # slow\n\n[mcp_servers.keep]\ncommand = \"k\"\n";
    home.write(".codex/config.toml", before);
    ::chmod((home.root() / ".codex/config.toml").c_str(), 0600);
    ASSERT_TRUE(sync::write_codex_mcp(home.paths(), mcp("docs"), false).has_value());
    EXPECT_EQ(home.read(".codex/config.toml"),
              "# mine\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nstartup_timeout_sec = 45 # slow\n\n"
              "[mcp_servers.keep]\ncommand = \"k\"\n");
    EXPECT_EQ(sync_test::mode_of(home.root() / ".codex/config.toml"), 0600u);
    EXPECT_EQ(sync_test::backup_count(home.paths().store), 1u);
}

// Publishing a server that is already there as the entry says changes no byte, however the
// user wrote it: an empty environment or header map reads the same as none and stays.
TEST(McpWriters, UnchangedServersKeepEveryByte) {
    struct Case {
        Tool tool;
        const char* file;
        const char* content;
        bool is_remote;
    };
    const Case cases[] = {
        {Tool::Claude, ".claude.json",
         "{\n  \"mcpServers\": {\n    \"docs\": {\"type\": \"stdio\", \"command\": \"npx\", \"args\": [\"-y\", \"srv\"], \"env\": {}}\n  }\n}\n",
         false},
        {Tool::Claude, ".claude.json",
         "{\"mcpServers\": {\"docs\": {\"type\": \"http\", \"url\": \"https://x.test/mcp\", \"headers\": {}}}}", true},
        {Tool::Cursor, ".cursor/mcp.json", "{\"mcpServers\": {\"docs\": {\"env\": {}, \"command\": \"npx\", \"args\": [\"-y\", \"srv\"]}}}\n",
         false},
        {Tool::OpenCode, ".config/opencode/opencode.json",
         "{\"mcp\": {\"servers\": {\"docs\": {\"type\": \"local\", \"command\": [\"npx\", \"-y\", \"srv\"], \"environment\": {}}}}}\n",
         false},
        {Tool::Codex, ".codex/config.toml", "[mcp_servers]\ndocs = { command = 'npx', args = ['-y', 'srv'], env = {} }  # mine\n", false},
        {Tool::Codex, ".codex/config.toml", "[mcp_servers.docs]\nurl = \"https://x.test/mcp\"\n[mcp_servers.docs.http_headers]\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        FixtureHome home;
        home.write(c.file, c.content);
        auto e = mcp("docs");
        if (c.is_remote) {
            e.transport = "http";
            e.command.clear();
            e.args.clear();
            e.url = "https://x.test/mcp";
        }
        auto done = sync::write_mcp(c.tool, home.paths(), e, false);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ((*done)[0].action, "kept");
        EXPECT_EQ(home.read(c.file), c.content);
        EXPECT_EQ(sync_test::backup_count(home.paths().store), 0u);
    }
    // A filled map replaces the empty one; switching transport takes it away.
    FixtureHome home;
    home.write(".cursor/mcp.json", "{\"mcpServers\": {\"docs\": {\"command\": \"npx\", \"args\": [\"-y\", \"srv\"], \"env\": {}}}}\n");
    auto e = mcp("docs");
    e.env = {{"K", "v"}};
    ASSERT_TRUE(sync::write_cursor_mcp(home.paths(), e, false).has_value());
    EXPECT_EQ(json_of(home, ".cursor/mcp.json")["mcpServers"]["docs"]["env"], ordered_json({{"K", "v"}}));
    home.write(".cursor/mcp.json", "{\"mcpServers\": {\"docs\": {\"command\": \"npx\", \"args\": [], \"env\": {}}}}\n");
    ASSERT_TRUE(sync::write_cursor_mcp(home.paths(), remote("docs"), false).has_value());
    EXPECT_FALSE(json_of(home, ".cursor/mcp.json")["mcpServers"]["docs"].contains("env"));
}

// An adopted Codex server edited through the writer stays in its form, with its comment.
TEST(McpWriters, CodexServerKeepsItsFormWhenRepublished) {
    FixtureHome home;
    home.write(".codex/config.toml",
               "[mcp_servers]\ndocs = { command = \"npx\", args = [\"a\"] }   # inline server\n"
               "other.command = \"o\"  # dotted\n");
    auto e = mcp("docs");
    e.args = {"b"};
    e.env = {{"K", "v"}};
    ASSERT_TRUE(sync::write_codex_mcp(home.paths(), e, false).has_value());
    EXPECT_EQ(home.read(".codex/config.toml"),
              "[mcp_servers]\ndocs = { command = \"npx\", args = [\"b\"], env = { K = \"v\" } }   # inline server\n"
              "other.command = \"o\"  # dotted\n");
    auto other = mcp("other");
    other.command = "o";
    other.args.clear();
    ASSERT_TRUE(sync::write_codex_mcp(home.paths(), other, false).has_value());
    EXPECT_EQ(home.read(".codex/config.toml"),
              "[mcp_servers]\ndocs = { command = \"npx\", args = [\"b\"], env = { K = \"v\" } }   # inline server\n"
              "other.command = \"o\"  # dotted\nother.args = []\n");
    ASSERT_TRUE(sync::write_codex_mcp(home.paths(), e, true).has_value());
    EXPECT_EQ(home.read(".codex/config.toml"), "[mcp_servers]\nother.command = \"o\"  # dotted\nother.args = []\n");
}

TEST(McpWriters, HostOwnedServersLeaveTheirHostAlone) {
    FixtureHome home;
    auto e = mcp("computer-use");
    home.write(".claude.json", R"({"mcpServers": {"computer-use": {"command": "x"}}})");
    home.write(".codex/config.toml", "[mcp_servers.computer-use]\ncommand = \"codex-owned\"\n");
    auto done = sync::repair_host_owned_mcp(home.paths(), e, Tool::Codex);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 4u);
    EXPECT_EQ((*done)[0].tool, Tool::Claude);
    EXPECT_EQ((*done)[0].action, "removed");
    EXPECT_EQ((*done)[1].action, "absent");
    EXPECT_EQ((*done)[2].tool, Tool::OpenCode);
    EXPECT_EQ((*done)[3], (model::SyncAction{Tool::Codex, "", "kept",
                                             "This integration is managed by Codex. Its settings stay there."}));
    EXPECT_FALSE(json_of(home, ".claude.json")["mcpServers"].contains("computer-use"));
    EXPECT_EQ(home.read(".codex/config.toml"), "[mcp_servers.computer-use]\ncommand = \"codex-owned\"\n");
}

}  // namespace corvane
