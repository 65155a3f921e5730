#include "permissions/write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "paths/json_edit.h"
#include "testing/fixture_home.h"

using model::PermissionEffect;
using model::Scope;
using model::Tool;
using nlohmann::ordered_json;
using permissions::Rule;
using testing_support::FixtureHome;
namespace fs = std::filesystem;

namespace {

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

TEST(PermissionWrite, GlobalAllowRuleReachesThreeToolsAndSkipsCodex) {
    FixtureHome home;
    const auto p = home.paths();
    auto done = permissions::sync(p, rule("  Bash(ls:*)  ", PermissionEffect::Allow), {}, false, false);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 4u);
    EXPECT_EQ((*done)[0], (model::SyncAction{Tool::Claude, p.claude_settings.string(), "updated", "Allowed rule saved."}));
    EXPECT_EQ((*done)[1].path, (home.root() / ".cursor/cli-config.json").string());
    EXPECT_EQ((*done)[2].path, (p.opencode_dir / "opencode.json").string());
    EXPECT_EQ((*done)[3], (model::SyncAction{Tool::Codex, p.codex_config.string(), "skipped",
                                             "Codex uses a separate approval policy, so this rule was not changed."}));
    // A new file holds only what the rule needs.
    EXPECT_EQ(json_at(home, p.claude_settings)["permissions"], ordered_json::parse(R"j({"allow":["Bash(ls:*)"]})j"));
    EXPECT_EQ(json_at(home, ".cursor/cli-config.json"), ordered_json::parse(R"j({"permissions":{"allow":["Bash(ls:*)"]}})j"));
    EXPECT_EQ(json_at(home, p.opencode_dir / "opencode.json")["permission"], ordered_json::parse(R"j({"Bash(ls:*)":"allow"})j"));
    EXPECT_FALSE(home.exists(".codex"));
}

TEST(PermissionWrite, RulesMoveBetweenEffectsAndAreRemoved) {
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude/settings.json", R"j({"permissions": {"deny": ["Bash(rm:*)", "Read"], "allow": ["Bash(rm:*)"]}, "model": "x"})j");
    home.write(".config/opencode/opencode.json",
               "{\n  // order matters here\n  \"permission\": {\"npm run *\": \"allow\", \"npm *\": \"ask\", \"bash\": \"deny\"}\n}\n");
    ASSERT_TRUE(permissions::sync(p, rule("Bash(rm:*)", PermissionEffect::Ask), {}, false, false).has_value());
    ASSERT_TRUE(permissions::sync(p, rule("Bash(rm:*)", PermissionEffect::Ask), {}, false, false).has_value());
    auto claude = json_at(home, p.claude_settings);
    EXPECT_EQ(claude["permissions"], ordered_json::parse(R"j({"deny":["Read"],"allow":[],"ask":["Bash(rm:*)"]})j"));
    EXPECT_EQ(claude["model"], "x");

    // OpenCode: an existing key keeps its place (last match wins), a new one goes last.
    ASSERT_TRUE(permissions::sync(p, rule("npm run *", PermissionEffect::Deny), {}, false, false).has_value());
    ASSERT_TRUE(permissions::sync(p, rule("git *", PermissionEffect::Allow), {}, false, false).has_value());
    std::vector<std::string> keys;
    const auto opencode = json_at(home, ".config/opencode/opencode.json");
    for (auto& [k, v] : opencode["permission"].items()) keys.push_back(k + "=" + v.get<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"npm run *=deny", "npm *=ask", "bash=deny", "Bash(rm:*)=ask", "git *=allow"}));

    auto done = permissions::sync(p, rule("Bash(rm:*)", PermissionEffect::Allow), {}, false, true);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)[0].action, "removed");
    EXPECT_EQ((*done)[0].detail, "Permission rule removed.");
    EXPECT_EQ(json_at(home, p.claude_settings)["permissions"],
              ordered_json::parse(R"j({"deny":["Read","npm run *"],"allow":["git *"],"ask":[]})j"));
    done = permissions::sync(p, rule("npm *", PermissionEffect::Allow), {}, false, true);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(json_at(home, ".config/opencode/opencode.json")["permission"].contains("npm *"));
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
    EXPECT_EQ((*done)[2].path, (a / "opencode.json").string());  // never the .jsonc
    EXPECT_EQ((*done)[3].path, (a / ".codex/config.toml").string());
    EXPECT_EQ((*done)[4].path, (b / ".claude/settings.local.json").string());
    EXPECT_EQ((*done)[8].path, (c / ".claude/settings.local.json").string());
    // A project that no longer exists is not recreated.
    EXPECT_EQ((*done)[12].action, "skipped");
    EXPECT_EQ((*done)[12].detail, "That project folder is no longer available.");
    EXPECT_FALSE(home.exists("gone"));
    EXPECT_EQ(json_at(home, c / ".cursor/cli-config.json")["permissions"]["deny"], ordered_json::array({"Read"}));
}

TEST(PermissionWrite, RefusalsAndFailuresTouchNothing) {
    FixtureHome home;
    const auto p = home.paths();
    EXPECT_EQ(permissions::sync(p, rule(" ", PermissionEffect::Allow), {}, false, false).error(), "Choose a permission rule to sync.");
    EXPECT_EQ(permissions::sync(p, rule(std::string(501, 'x'), PermissionEffect::Allow), {}, false, false).error(),
              "Choose a permission rule to sync.");
    EXPECT_TRUE(permissions::sync(p, rule(std::string(500, 'x'), PermissionEffect::Allow), {}, false, true).has_value());
    fs::remove_all(home.root() / ".claude");
    auto no_project = rule("Read", PermissionEffect::Allow);
    no_project.scope = Scope::Project;
    EXPECT_EQ(permissions::sync(p, no_project, {}, false, false).error(), "Choose a project first.");
    EXPECT_EQ(permissions::sync(p, rule("Read", PermissionEffect::Allow, (home.root() / "missing").string()), {}, false, false).error(),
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
    home.write(".config/opencode/config.json", "{\"permission\": {\"Edit\": \"ask\"}}\n");
    ASSERT_TRUE(permissions::sync(p, rule("Edit", PermissionEffect::Allow), {}, false, false).has_value());
    EXPECT_EQ(home.read(".claude/settings.json"),
              "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\",\n      \"Edit\"\n    ]\n  },\n  \"model\": \"opus\"\n}\n");
    // OpenCode: the rule is changed in the file that holds it, the others stay as they are.
    EXPECT_EQ(home.read(".config/opencode/config.json"), "{\"permission\": {\"Edit\": \"allow\"}}\n");
    EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"), opencode);

    ASSERT_TRUE(permissions::sync(p, rule("Bash", PermissionEffect::Deny), {}, false, false).has_value());
    EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"),
              "{\n  // my rules\n  \"permission\": {\n    \"npm *\": \"ask\", // careful\n    \"Bash\": \"deny\",\n"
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
