#include "permissions/write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

#include "paths/json_edit.h"
#include "permissions/collect.h"
#include "permissions/spelling.h"
#include "testing/fixture_home.h"

using model::PermissionEffect;
using model::Scope;
using model::Tool;
using nlohmann::ordered_json;
using permissions::Rule;
using testing_support::FixtureHome;
namespace fs = std::filesystem;

namespace {

// The refusal of an operation that must fail; a success reads as a failed expectation, not a crash.
template <class T>
std::string error_of(const std::expected<T, std::string>& done) {
    return done ? std::string("(it succeeded)") : done.error();
}


Rule rule(std::string text, PermissionEffect effect, std::optional<std::string> project = std::nullopt) {
    Rule r;
    r.text = std::move(text);
    r.effect = effect;
    r.project = std::move(project);
    r.scope = r.project ? Scope::Project : Scope::Global;
    return r;
}

// The file's value as the tools read it (comments, and OpenCode's trailing commas, allowed).
ordered_json json_at(const FixtureHome& home, const fs::path& p) {
    return ordered_json::parse(paths::json_edit::blank_comments(home.read(p), true));
}

}  // namespace

TEST(PermissionWrite, GlobalAllowRuleReachesEachToolInItsSpellingAndSkipsCodex) {
    FixtureHome home;
    const auto p = home.paths();
    auto done = permissions::sync(p, rule("  Bash(npm run test:*)  ", PermissionEffect::Allow), {}, false, false);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 4u);
    EXPECT_EQ((*done)[0], (model::SyncAction{Tool::Claude, p.claude_settings.string(), "updated", "Allowed rule saved."}));
    EXPECT_EQ((*done)[1], (model::SyncAction{Tool::Cursor, (home.root() / ".cursor/cli-config.json").string(), "updated",
                                             "Allowed rule saved."}));
    EXPECT_EQ((*done)[2].path, (p.opencode_dir / "opencode.json").string());
    EXPECT_EQ((*done)[3], (model::SyncAction{Tool::Codex, p.codex_config.string(), "skipped",
                                             "Codex uses a separate approval policy, so this rule was not changed."}));
    // A new file holds only what the rule needs; Claude Code keeps the rule as the user wrote it.
    EXPECT_EQ(json_at(home, p.claude_settings)["permissions"], ordered_json::parse(R"j({"allow":["Bash(npm run test:*)"]})j"));
    EXPECT_EQ(json_at(home, ".cursor/cli-config.json"), ordered_json::parse(R"j({"permissions":{"allow":["Shell(npm:run test *)"]}})j"));
    EXPECT_EQ(json_at(home, p.opencode_dir / "opencode.json")["permission"],
              ordered_json::parse(R"j({"bash":{"npm run test *":"allow"}})j"));
    EXPECT_FALSE(home.exists(".codex"));
}

// A tool that cannot express a rule is reported as skipped with the reason, and its file is not
// touched (nor created).
TEST(PermissionWrite, ToolsThatCannotExpressTheRuleAreSkipped) {
    struct Case {
        const char* rule;
        PermissionEffect effect;
        const char* claude;
        const char* cursor;
        const char* opencode;
    } cases[] = {
        {"Bash(git status)", PermissionEffect::Ask, "updated", "Cursor has no ask list, so this rule was not copied there.",
         "updated"},
        {"Read(.env)", PermissionEffect::Deny, "updated", "updated",
         "OpenCode matches file paths differently, so this rule was not copied there."},
        {"Agent(Explore)", PermissionEffect::Deny, "updated", "Cursor has no rule like this, so it was not copied there.",
         "OpenCode has no rule like this, so it was not copied there."},
        {"task", PermissionEffect::Deny, "Claude Code has no rule like this, so it was not copied there.",
         "Cursor has no rule like this, so it was not copied there.", "updated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        FixtureHome home;
        auto done = permissions::sync(home.paths(), rule(c.rule, c.effect), {}, false, false);
        ASSERT_TRUE(done.has_value()) << done.error();
        const char* expected[] = {c.claude, c.cursor, c.opencode};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& a = (*done)[i];
            if (std::string(expected[i]) == "updated") {
                EXPECT_EQ(a.action, "updated") << a.path;
            } else {
                EXPECT_EQ(a.action, "skipped") << a.path;
                EXPECT_EQ(a.detail, expected[i]);
                EXPECT_FALSE(fs::exists(a.path)) << a.path;
            }
        }
    }
}

// OpenCode applies the last pattern that matches: a copied pattern must win for the commands it
// names, without reordering the user's patterns or adding a catch-all the user did not write.
TEST(PermissionWrite, OpenCodeLastMatchingPatternWins) {
    struct Case {
        const char* name;
        const char* before;
        const char* rule;
        PermissionEffect effect;
        const char* after;  // null: unchanged
    } cases[] = {
        {"a new pattern goes last",
         "{\n  \"permission\": {\n    \"bash\": {\"*\": \"ask\", \"git *\": \"deny\"}, // mine\n    \"edit\": \"ask\"\n  }\n}\n",
         "Bash(git status)", PermissionEffect::Allow,
         "{\n  \"permission\": {\n    \"bash\": {\"*\": \"ask\", \"git *\": \"deny\", \"git status\": \"allow\"}, // mine\n"
         "    \"edit\": \"ask\"\n  }\n}\n"},
        {"a pattern no later one overrides changes where it stands",
         "{\"permission\": {\"bash\": {\"npm *\": \"allow\", \"git *\": \"deny\"}}}", "Bash(npm *)",
         PermissionEffect::Ask, "{\"permission\": {\"bash\": {\"npm *\": \"ask\", \"git *\": \"deny\"}}}"},
        {"a later pattern of the same effect does not count",
         "{\"permission\": {\"bash\": {\"git status\": \"ask\", \"git *\": \"allow\"}}}", "Bash(git status)",
         PermissionEffect::Allow, "{\"permission\": {\"bash\": {\"git status\": \"allow\", \"git *\": \"allow\"}}}"},
        {"an overridden pattern moves to the end",
         "{\"permission\": {\"bash\": {\"git push *\": \"ask\", \"git *\": \"allow\"}}}", "Bash(git push:*)",
         PermissionEffect::Deny, "{\"permission\": {\"bash\": {\"git *\": \"allow\", \"git push *\": \"deny\"}}}"},
        {"a whole-tool effect stays first as \"*\"", "{\"permission\": {\"bash\": \"ask\"}}", "Bash(git status)",
         PermissionEffect::Allow, "{\"permission\": {\"bash\": {\"*\":\"ask\",\"git status\":\"allow\"}}}"},
        {"a whole-tool rule sets the tool's effect", "{\"permission\": {\"bash\": \"ask\"}}", "Bash", PermissionEffect::Deny,
         "{\"permission\": {\"bash\": \"deny\"}}"},
        {"every tool's effect stays first as \"*\"", "{\"permission\": \"ask\"}", "WebFetch", PermissionEffect::Deny,
         "{\"permission\": {\"*\":\"ask\",\"webfetch\":\"deny\"}}"},
        {"a later catch-all decides: nothing is written", "{\"permission\": {\"bash\": {\"git *\": \"allow\"}, \"*\": \"ask\"}}",
         "Bash(rm *)", PermissionEffect::Deny, nullptr},
        {"already standing: no byte changes", "{\"permission\": {\"bash\": {\"rm *\": \"deny\", \"git *\": \"allow\"}}}",
         "Bash(rm:*)", PermissionEffect::Deny, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureHome home;
        home.write(".config/opencode/opencode.json", c.before);
        auto done = permissions::sync(home.paths(), rule(c.rule, c.effect), {}, false, false);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(home.read(".config/opencode/opencode.json"), c.after ? c.after : c.before);
        const auto& action = (*done)[2];
        if (c.after) EXPECT_EQ(action.action, "updated");
        else if (std::string(c.name).starts_with("already")) EXPECT_EQ(action.action, "kept");
        else EXPECT_EQ(action, (model::SyncAction{Tool::OpenCode, (home.root() / ".config/opencode/opencode.json").string(), "skipped",
                                                  "A later \"permission\" entry in this file overrides this rule, so it was not copied there."}));
    }
}

namespace {

// The user's files as the tools write them, with rules and members of their own.
void seed(const FixtureHome& home, const fs::path& app) {
    home.write(".claude/settings.json",
               "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\"Bash(make *)\"],\n    \"deny\": [\"Read(.env)\"]\n  }\n}\n");
    home.write(".cursor/cli-config.json",
               "{\"version\": 1, \"editor\": {\"vimMode\": false}, \"permissions\": {\"allow\": [\"Shell(make)\"], \"deny\": []}}\n");
    home.write(".config/opencode/opencode.jsonc",
               "{\n  // mine\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"permission\": {\n    \"bash\": \"ask\", // careful\n"
               "    \"edit\": {\"*\": \"ask\", \"docs/**\": \"allow\"},\n    \"task\": \"deny\",\n  },\n}\n");
    home.write(app / ".claude/settings.local.json", "{\"permissions\": {\"ask\": [\"Bash(git push *)\"]}}\n");
    home.write(app / ".cursor/cli.json", "{\"permissions\": {\"allow\": [\"Shell(git:log *)\"]}}\n");
    home.write(app / "opencode.json", "{\"permission\": {\"bash\": {\"*\": \"ask\", \"git *\": \"allow\"}}}\n");
}

// Every file of the tools' folders, with its bytes.
std::map<std::string, std::string> tool_files(const FixtureHome& home) {
    std::map<std::string, std::string> out;
    for (const char* folder : {".claude", ".cursor", ".config/opencode", "app"}) {
        std::error_code ec;
        if (!fs::exists(home.root() / folder, ec)) continue;
        for (const auto& e : fs::recursive_directory_iterator(home.root() / folder))
            if (e.is_regular_file()) out[e.path().string()] = home.read(e.path());
    }
    return out;
}

// Whether two texts are one rule in `tool`'s file.
bool same_in(Tool tool, const std::string& a, const std::string& b) {
    const auto ma = permissions::read_any(a), mb = permissions::read_any(b);
    if (tool == Tool::Cursor) {
        const auto sa = permissions::cursor_spelling(ma), sb = permissions::cursor_spelling(mb);
        return sa && sb && *sa == *sb;
    }
    if (tool == Tool::OpenCode) {
        const auto sa = permissions::opencode_spelling(ma), sb = permissions::opencode_spelling(mb);
        return sa && sb && sa->key == sb->key && sa->pattern == sb->pattern;
    }
    return permissions::rule_key(a) == permissions::rule_key(b);
}

// The effects `file` holds the rule under, as a scan reads the file back.
std::set<std::string> effects_in(const FixtureHome& home, Tool tool, const fs::path& file, const std::string& text) {
    std::set<std::string> out;
    auto value = paths::read_json(file);
    if (!value) return out;
    model::Report report;
    report.home = home.root();
    permissions::collect_json(report, file, *value);
    for (const auto& hit : report.permissions)
        if (same_in(tool, hit.rule, text)) out.insert(std::string(hit.effect.word()));
    return out;
}

}  // namespace

// Whatever the rule and whatever the files held: after a copy each tool that got it holds it
// under the copied effect and under no other, a tool that did not is skipped, the same copy
// again changes no byte, and a removal leaves no spelling of it.
TEST(PermissionWrite, EveryCopyStandsUnderOneEffectAndAgainChangesNothing) {
    const char* rules[] = {"Bash(npm run test:*)", "Bash(git status)", "Bash(git *)", "Bash", "Bash(ls)", "WebFetch", "Edit", "Write",
                           "Read(./src/**)", "mcp__github__create_issue", "WebSearch", "Agent(Explore)", "task"};
    const PermissionEffect sequence[] = {PermissionEffect::Allow, PermissionEffect::Deny, PermissionEffect::Ask,
                                         PermissionEffect::Deny, PermissionEffect::Allow};
    for (const char* text : rules) {
        SCOPED_TRACE(text);
        FixtureHome home;
        const auto p = home.paths();
        const auto app = home.mkdir("app");
        seed(home, app);
        for (const auto effect : sequence) {
            SCOPED_TRACE(effect.word());
            auto done = permissions::sync(p, rule(text, effect), {app}, true, false);
            ASSERT_TRUE(done.has_value()) << done.error();
            for (const auto& a : *done) {
                if (a.tool == Tool::Codex) continue;
                const auto held = effects_in(home, *a.tool, a.path, text);
                EXPECT_LE(held.size(), 1u) << a.path;
                if (a.action == "skipped") continue;
                EXPECT_TRUE(a.action == "updated" || a.action == "kept") << a.path << " " << a.action;
                EXPECT_EQ(held, std::set<std::string>{std::string(effect.word())}) << a.path;
            }
            const auto before = tool_files(home);
            auto again = permissions::sync(p, rule(text, effect), {app}, true, false);
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(tool_files(home), before);
            for (const auto& a : *again) EXPECT_TRUE(a.action == "kept" || a.action == "skipped") << a.path << " " << a.action;
        }
        auto removed = permissions::sync(p, rule(text, PermissionEffect::Allow), {app}, true, true);
        ASSERT_TRUE(removed.has_value()) << removed.error();
        for (const auto& a : *removed) {
            if (a.tool == Tool::Codex) continue;
            EXPECT_TRUE(effects_in(home, *a.tool, a.path, text).empty()) << a.path;
        }
        // The user's other members and comments are still there.
        EXPECT_EQ(json_at(home, ".claude/settings.json")["model"], "opus");
        EXPECT_EQ(json_at(home, ".cursor/cli-config.json")["editor"], ordered_json::parse(R"j({"vimMode": false})j"));
        const auto opencode = home.read(".config/opencode/opencode.jsonc");
        EXPECT_NE(opencode.find("// mine\n  \"$schema\": \"https://opencode.ai/config.json\","), std::string::npos) << opencode;
    }
}

// Removing a rule takes out each tool's spelling of it, and the copies an earlier version wrote
// in Claude Code's spelling into the other tools (which they never matched).
TEST(PermissionWrite, RemovalTakesEverySpellingAndOldCopies) {
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude/settings.json", R"j({"permissions": {"allow": ["Bash(npm run test:*)", "Bash(npm run test *)", "Read"]}})j");
    home.write(".cursor/cli-config.json", R"j({"permissions": {"allow": ["Shell(npm:run test *)", "Bash(npm run test:*)", "Read(**)"]}})j");
    home.write(".config/opencode/opencode.json",
               R"j({"permission": {"Bash(npm run test:*)": "allow", "bash": {"*": "ask", "npm run test *": "allow"}}})j");
    auto done = permissions::sync(p, rule("Bash(npm run test *)", PermissionEffect::Allow), {}, false, true);
    ASSERT_TRUE(done.has_value()) << done.error();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*done)[i].action, "removed") << (*done)[i].path;
    EXPECT_EQ(home.read(".claude/settings.json"), R"j({"permissions": {"allow": ["Read"]}})j");
    EXPECT_EQ(home.read(".cursor/cli-config.json"), R"j({"permissions": {"allow": ["Read(**)"]}})j");
    EXPECT_EQ(home.read(".config/opencode/opencode.json"), R"j({"permission": {"bash": {"*": "ask"}}})j");

    // A rule a tool cannot hold: its old copy there still goes; with none, the tool is skipped.
    home.write(".cursor/cli-config.json", R"j({"permissions": {"allow": ["Bash(ls)"]}})j");
    done = permissions::sync(p, rule("Bash(ls)", PermissionEffect::Allow), {}, false, true);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ((*done)[1].action, "removed");
    EXPECT_EQ(home.read(".cursor/cli-config.json"), R"j({"permissions": {"allow": []}})j");
    done = permissions::sync(p, rule("Bash(ls)", PermissionEffect::Allow), {}, false, true);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ((*done)[1], (model::SyncAction{Tool::Cursor, (home.root() / ".cursor/cli-config.json").string(), "skipped",
                                             "Cursor cannot limit a command to no arguments, so this rule was not copied there."}));
}

TEST(PermissionWrite, EveryProjectTargetsAndProjectFiles) {
    FixtureHome home;
    const auto a = home.mkdir("a"), b = home.mkdir("b"), c = home.mkdir("c");
    home.write("a/opencode.jsonc", "{}");
    auto done = permissions::sync(home.paths(), rule("Read", PermissionEffect::Deny, a.string()), {b, a, c, home.root() / "gone"},
                                  true, false);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 16u);
    EXPECT_EQ((*done)[0].path, (a / ".claude/settings.local.json").string());
    EXPECT_EQ((*done)[0].detail, "Blocked rule saved.");
    EXPECT_EQ((*done)[1].path, (a / ".cursor/cli.json").string());
    EXPECT_EQ((*done)[2].path, (a / "opencode.json").string());  // never the .jsonc
    EXPECT_EQ((*done)[3].path, (a / ".codex/config.toml").string());
    EXPECT_EQ((*done)[4].path, (b / ".claude/settings.local.json").string());
    EXPECT_EQ((*done)[8].path, (c / ".claude/settings.local.json").string());
    // A project that no longer exists is not recreated.
    EXPECT_EQ((*done)[12].action, "skipped");
    EXPECT_EQ((*done)[12].detail, "That project folder is no longer available.");
    EXPECT_FALSE(home.exists("gone"));
    EXPECT_EQ(json_at(home, c / ".cursor/cli.json")["permissions"]["deny"], ordered_json::array({"Read(**)"}));
    EXPECT_EQ(json_at(home, c / "opencode.json")["permission"], ordered_json::parse(R"j({"read": "deny"})j"));
}

TEST(PermissionWrite, RefusalsAndFailuresTouchNothing) {
    FixtureHome home;
    const auto p = home.paths();
    EXPECT_EQ(error_of(permissions::sync(p, rule(" ", PermissionEffect::Allow), {}, false, false)), "Choose a permission rule to sync.");
    EXPECT_EQ(error_of(permissions::sync(p, rule(std::string(501, 'x'), PermissionEffect::Allow), {}, false, false)),
              "Choose a permission rule to sync.");
    EXPECT_TRUE(permissions::sync(p, rule(std::string(500, 'x'), PermissionEffect::Allow), {}, false, true).has_value());
    // No control character reaches a tool's file (or, through a report, a terminal).
    for (const char* text : {"Bash(ls)\x1b[2J", "Bash(ls\nrm -rf /)", "Bash(\x07)", "Read(\x7f)", "Bash(ls \xc2\x9b" "31m)"})
        for (bool remove : {false, true})
            EXPECT_EQ(error_of(permissions::sync(p, rule(text, PermissionEffect::Allow), {}, false, remove)),
                      "A permission rule cannot hold control characters.");
    fs::remove_all(home.root() / ".claude");
    auto no_project = rule("Read", PermissionEffect::Allow);
    no_project.scope = Scope::Project;
    EXPECT_EQ(error_of(permissions::sync(p, no_project, {}, false, false)), "Choose a project first.");
    EXPECT_EQ(error_of(permissions::sync(p, rule("Read", PermissionEffect::Allow, (home.root() / "missing").string()), {}, false, false)),
              "That project folder is no longer available.");
    EXPECT_FALSE(home.exists(".claude"));

    const std::string broken = "{\"permissions\": {\"allow\": [}";
    home.write(".cursor/cli-config.json", broken);
    auto done = permissions::sync(p, rule("Read", PermissionEffect::Allow), {}, false, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().rfind((home.root() / ".cursor/cli-config.json").string() + ": ", 0), 0u);
    EXPECT_EQ(home.read(".cursor/cli-config.json"), broken);

    // The parser's echo of the broken text (here a token) stays out of the message.
    const std::string secret = "{\"env\": {\"TOKEN\": \"sk-secret\\q\"}}";
    home.write(".cursor/cli-config.json", secret);
    done = permissions::sync(p, rule("Read", PermissionEffect::Allow), {}, false, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().find("sk-secret"), std::string::npos) << done.error();
    EXPECT_EQ(home.read(".cursor/cli-config.json"), secret);
}

TEST(PermissionWrite, LinksModesAndBackupsSurvive) {
    FixtureHome home;
    const auto p = home.paths();
    const auto real = home.write("dotfiles/settings.json", "{\"permissions\": {\"allow\": [\"Read\"]}}");
    ::chmod(real.c_str(), 0600);
    home.symlink(real, ".claude/settings.json");
    ASSERT_TRUE(permissions::sync(p, rule("Edit", PermissionEffect::Allow), {}, false, false).has_value());
    EXPECT_TRUE(fs::is_symlink(p.claude_settings));
    struct stat st{};
    ::stat(real.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(json_at(home, real)["permissions"]["allow"], ordered_json::array({"Read", "Edit"}));
    EXPECT_TRUE(fs::exists(p.store / "backups"));
}

// Copying a rule changes only the rule's own bytes: comments, commented-out blocks and layout
// stay; an unchanged file is not written at all.
TEST(PermissionWrite, CommentsAndLayoutStay) {
    FixtureHome home;
    const auto p = home.paths();
    const std::string settings = "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ]\n  },\n  \"model\": \"opus\"\n}\n";
    const std::string opencode =
        "{\n  // my rules\n  \"permission\": {\n    \"npm *\": \"ask\", // careful\n    /* \"rm *\": \"deny\", */\n  },\n}\n";
    home.write(".claude/settings.json", settings);
    home.write(".config/opencode/opencode.jsonc", opencode);
    home.write(".config/opencode/config.json", "{\"permission\": {\"edit\": \"ask\"}}\n");
    ASSERT_TRUE(permissions::sync(p, rule("Edit", PermissionEffect::Allow), {}, false, false).has_value());
    EXPECT_EQ(home.read(".claude/settings.json"),
              "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\",\n      \"Edit\"\n    ]\n  },\n  \"model\": \"opus\"\n}\n");
    // OpenCode: the rule is changed in the file that holds it, the others stay as they are.
    EXPECT_EQ(home.read(".config/opencode/config.json"), "{\"permission\": {\"edit\": \"allow\"}}\n");
    EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"), opencode);

    ASSERT_TRUE(permissions::sync(p, rule("Bash", PermissionEffect::Deny), {}, false, false).has_value());
    EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"),
              "{\n  // my rules\n  \"permission\": {\n    \"npm *\": \"ask\", // careful\n    \"bash\": \"deny\",\n"
              "    /* \"rm *\": \"deny\", */\n  },\n}\n");

    // The same copy again: nothing is written and no backup is made.
    std::size_t backups = 0;
    for (const auto& f : fs::recursive_directory_iterator(p.store / "backups")) backups += f.is_regular_file();
    auto again = permissions::sync(p, rule("Bash", PermissionEffect::Deny), {}, false, false);
    ASSERT_TRUE(again.has_value());
    for (const auto& a : *again) EXPECT_TRUE(a.action == "kept" || a.action == "skipped") << a.path << " " << a.action;
    std::size_t after = 0;
    for (const auto& f : fs::recursive_directory_iterator(p.store / "backups")) after += f.is_regular_file();
    EXPECT_EQ(after, backups);
}

// "/p/app/" and "/p/app" are one project: its files are written once.
TEST(PermissionWrite, ATrailingSlashIsTheSameProject) {
    FixtureHome home;
    const auto app = home.mkdir("app");
    auto done = permissions::sync(home.paths(), rule("Read", PermissionEffect::Allow, app.string() + "/"),
                                  {app, fs::path(app.string() + "/")}, true, false);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->size(), 4u);
}

// Deep nesting is refused with the file named, and the file stays.
TEST(PermissionWrite, DeeplyNestedFilesAreRefused) {
    FixtureHome home;
    std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    home.write(".claude/settings.json", deep);
    auto done = permissions::sync(home.paths(), rule("Read", PermissionEffect::Allow), {}, false, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find(".claude/settings.json: nested deeper than 512 levels"), std::string::npos) << done.error();
    EXPECT_EQ(home.read(".claude/settings.json"), deep);
    EXPECT_FALSE(home.exists(".cursor/cli-config.json"));
}
