#include <gtest/gtest.h>

#include "sync/sync.h"
#include "helpers.h"

// Inside `corvane`, `sync::` names the module rather than POSIX sync().
namespace corvane {

using model::Entry;
using model::Kind;
using model::Scope;
using model::SyncAction;
using model::Tool;
using nlohmann::ordered_json;
using sync_test::json_of;
using testing_support::FixtureHome;
namespace fs = std::filesystem;

namespace {

Entry command_entry() {
    Entry e;
    e.id = "c1";
    e.kind = Kind::Tool;
    e.name = "review";
    e.enabled = true;
    e.description = "Review\nthe diff";
    e.body = "\n\n  Look closely.\n\n";
    return e;
}

Entry skill_entry() {
    Entry e = command_entry();
    e.kind = Kind::Skill;
    e.name = "tidy";
    e.owned = true;
    return e;
}

Entry hook_entry() {
    Entry e;
    e.id = "h1";
    e.kind = Kind::Hook;
    e.name = "guard";
    e.enabled = true;
    e.command = "~/bin/guard.sh";
    return e;
}

}  // namespace

TEST(Publish, CommandFilesInTargetOrderAndRemovedWhenDisabled) {
    FixtureHome home;
    auto e = command_entry();
    e.targets = {Tool::Codex, Tool::Claude};
    auto done = sync::publish(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 2u);
    EXPECT_EQ((*done)[0], (SyncAction{Tool::Codex, (home.root() / ".codex/prompts/review.md").string(), "updated",
                                      "Command file written."}));
    EXPECT_EQ((*done)[1].path, (home.root() / ".claude/commands/review.md").string());
    EXPECT_EQ(home.read(".claude/commands/review.md"), "---\ndescription: Review the diff\n---\n\nLook closely.\n");
    {
        // No description is an empty text, never a null that OpenCode refuses its whole config for.
        auto blank = command_entry();
        blank.description.clear();
        blank.targets = {Tool::OpenCode};
        ASSERT_TRUE(sync::publish(home.paths(), blank));
        EXPECT_EQ(home.read(".config/opencode/commands/review.md"), "---\ndescription: \"\"\n---\n\nLook closely.\n");
    }

    // A same-named file in a tool the entry never targeted is the user's: it stays.
    home.write(".cursor/commands/review.md", "mine");
    e.enabled = false;
    done = sync::publish(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 3u);
    EXPECT_EQ((*done)[0], (SyncAction{Tool::Claude, (home.root() / ".claude/commands/review.md").string(), "removed",
                                      "Command file removed."}));
    EXPECT_EQ((*done)[1].tool, Tool::Codex);
    EXPECT_EQ((*done)[2], (SyncAction{std::nullopt, (home.paths().store / "registry.json").string(), "kept",
                                      "Disabled here. Removed from tool configs until you enable it again."}));
    EXPECT_FALSE(home.exists(".claude/commands/review.md"));
    EXPECT_EQ(home.read(".cursor/commands/review.md"), "mine");
}

TEST(Publish, McpWithoutLaunchIsSkippedWithoutTouchingFiles) {
    for (bool enabled : {true, false}) {
        FixtureHome home;
        auto e = sync_test::mcp("docs");
        e.command = "  ";
        e.enabled = enabled;
        auto done = sync::publish(home.paths(), e);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(*done, (sync::Actions{{std::nullopt, "", "skipped",
                                         "This MCP has no launch command or server address, so it was not copied."}}));
        // Only Velmora's own lock file may appear.
        for (const auto& item : fs::recursive_directory_iterator(home.root()))
            if (item.is_regular_file()) {
                EXPECT_EQ(item.path().filename(), "registry.lock");
            }
    }
}

TEST(Publish, SkillLinksToTheCanonicalCopy) {
    FixtureHome home;
    const auto p = home.paths();
    home.mkdir(".cursor/skills/tidy/own");  // a real folder the user made
    const auto foreign = home.mkdir("elsewhere/tidy");
    home.symlink(foreign, ".codex/skills/tidy");  // a link someone else made
    auto e = skill_entry();

    auto done = sync::write_entry(p, e);
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto canonical = p.store / "skills/tidy";
    ASSERT_EQ(done->size(), 5u);
    EXPECT_EQ((*done)[0], (SyncAction{std::nullopt, (canonical / "SKILL.md").string(), "updated", "Canonical skill"}));
    EXPECT_EQ(home.read(canonical / "SKILL.md"), "---\nname: tidy\ndescription: Review the diff\n---\n\nLook closely.\n");
    EXPECT_EQ((*done)[1].action, "linked");
    EXPECT_EQ((*done)[1].detail, "Skill directory linked to the saved copy.");
    EXPECT_EQ(fs::read_symlink(home.root() / ".claude/skills/tidy"), canonical);
    EXPECT_EQ(fs::read_symlink(home.root() / ".codex/skills/tidy"), canonical);  // write replaces links
    EXPECT_EQ(fs::read_symlink(p.opencode_dir / "skills/tidy"), canonical);
    EXPECT_EQ((*done)[4], (SyncAction{Tool::Cursor, (home.root() / ".cursor/skills/tidy").string(), "skipped",
                                      "A real directory is already there, so it was left in place."}));
    EXPECT_TRUE(home.exists(".cursor/skills/tidy/own"));

    // Removal: our links go, a foreign link and the real folder stay, the canonical copy goes.
    fs::remove(home.root() / ".codex/skills/tidy");
    home.symlink(foreign, ".codex/skills/tidy");
    done = sync::remove_entry(p, e);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 5u);
    EXPECT_EQ((*done)[0], (SyncAction{Tool::Claude, (home.root() / ".claude/skills/tidy").string(), "removed",
                                      "Skill link removed."}));
    EXPECT_EQ((*done)[1], (SyncAction{Tool::Codex, (home.root() / ".codex/skills/tidy").string(), "skipped",
                                      "Link points somewhere else, so it was left in place."}));
    EXPECT_EQ((*done)[2].action, "removed");
    EXPECT_EQ((*done)[3], (SyncAction{Tool::Cursor, (home.root() / ".cursor/skills/tidy").string(), "absent",
                                      "No link at this path."}));
    EXPECT_EQ((*done)[4], (SyncAction{std::nullopt, canonical.string(), "removed", "Canonical skill removed."}));
    EXPECT_FALSE(fs::exists(canonical));
    EXPECT_TRUE(fs::is_symlink(home.root() / ".codex/skills/tidy"));
    EXPECT_TRUE(home.exists(".cursor/skills/tidy/own"));
    EXPECT_TRUE(home.exists("elsewhere/tidy"));
}

TEST(Publish, AdoptedSkillLinksToItsSourceAndKeepsIt) {
    FixtureHome home;
    const auto source = home.write("mine/tidy/SKILL.md", "---\nname: tidy\n---\n").parent_path();
    auto e = skill_entry();
    e.owned = false;
    e.source_path = source.string();
    e.targets = {Tool::Claude};
    auto done = sync::write_entry(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ(fs::read_symlink(home.root() / ".claude/skills/tidy"), source);
    done = sync::remove_entry(home.paths(), e);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)[0].action, "removed");
    EXPECT_EQ(home.read(source / "SKILL.md"), "---\nname: tidy\n---\n");
}

TEST(Publish, AdoptedSkillWhoseSourceIsTheUsersOwnLink) {
    FixtureHome home;
    const auto dotfiles = home.write("dotfiles/tidy/SKILL.md", "---\nname: tidy\n---\n").parent_path();
    const auto link = home.symlink(dotfiles, ".claude/skills/tidy");
    auto e = skill_entry();
    e.owned = false;
    e.source_path = link.string();
    e.targets = {Tool::Claude, Tool::Cursor};
    auto done = sync::write_entry(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ((*done)[0], (model::SyncAction{Tool::Claude, link.string(), "kept", "Your own skill folder stays in place."}));
    EXPECT_EQ(fs::read_symlink(link), dotfiles);  // the user's link is untouched
    // The other tools see the user's folder itself, not a link to a link.
    EXPECT_EQ(fs::read_symlink(home.root() / ".cursor/skills/tidy"), dotfiles);
    done = sync::remove_entry(home.paths(), e);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)[0].action, "kept");
    EXPECT_EQ(fs::read_symlink(link), dotfiles);
    EXPECT_FALSE(fs::is_symlink(home.root() / ".cursor/skills/tidy"));
}

TEST(Publish, HooksMoveBetweenEventsAndKeepOtherHooks) {
    FixtureHome home;
    home.write(".claude/settings.json", R"({
  "model": "opus",
  "hooks": {"PreToolUse": [
    {"matcher": "Bash", "hooks": [{"type": "command", "command": "~/bin/guard.sh"}]},
    {"matcher": "*", "hooks": [{"type": "command", "command": "~/bin/guard.sh"}, {"type": "command", "command": "mine.sh"}]}
  ]}
})");
    home.write(".cursor/hooks.json", R"({"version": 2, "hooks": {"beforeShellExecution": [{"command": "~/bin/guard.sh"}]}})");
    auto e = hook_entry();
    e.hook_event_claude = "PostToolUse";
    e.hook_event_cursor = "afterFileEdit";
    auto done = sync::publish(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 4u);
    EXPECT_EQ((*done)[0], (SyncAction{Tool::Claude, (home.root() / ".claude/settings.json").string(), "updated",
                                      "Config rewritten."}));
    EXPECT_EQ((*done)[1].tool, Tool::Cursor);
    EXPECT_EQ((*done)[2], (SyncAction{Tool::Codex, (home.root() / ".codex/config.toml").string(), "skipped",
                                      "Codex has no shared hooks file. The hook is saved here for Claude and Cursor."}));
    EXPECT_EQ((*done)[3], (SyncAction{Tool::OpenCode, (home.root() / ".config/opencode/opencode.jsonc").string(),
                                      "skipped",
                                      "OpenCode plugin hooks use a different format. The hook is saved here for Claude and Cursor."}));

    const auto claude = json_of(home, ".claude/settings.json");
    EXPECT_EQ(claude["model"], "opus");
    EXPECT_EQ(claude["hooks"]["PreToolUse"], ordered_json::parse(
        R"([{"matcher": "*", "hooks": [{"type": "command", "command": "mine.sh"}]}])"));
    EXPECT_EQ(claude["hooks"]["PostToolUse"], ordered_json::parse(
        R"([{"matcher": "*", "hooks": [{"type": "command", "command": "~/bin/guard.sh"}]}])"));
    const auto cursor = json_of(home, ".cursor/hooks.json");
    EXPECT_EQ(cursor["version"], 2);
    EXPECT_EQ(cursor["hooks"]["beforeShellExecution"], ordered_json::array());
    EXPECT_EQ(cursor["hooks"]["afterFileEdit"], ordered_json::parse(R"([{"command": "~/bin/guard.sh"}])"));
    EXPECT_EQ(sync_test::backup_count(home.paths().store), 2u);

    // Removing leaves the empty event arrays and the user's own hook.
    done = sync::remove_entry(home.paths(), e);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->size(), 2u);
    EXPECT_EQ(json_of(home, ".claude/settings.json")["hooks"]["PostToolUse"], ordered_json::array());
    EXPECT_EQ(json_of(home, ".claude/settings.json")["hooks"]["PreToolUse"].size(), 1u);
}

TEST(Publish, NewHookFilesGetDefaults) {
    FixtureHome home;
    const auto project = home.mkdir("app");
    auto e = hook_entry();
    e.scope = Scope::Project;
    e.project = project.string();
    e.targets = {Tool::Claude, Tool::Cursor};
    e.matcher = "";
    ASSERT_TRUE(sync::publish(home.paths(), e).has_value());
    EXPECT_EQ(json_of(home, project / ".claude/settings.local.json")["hooks"]["PreToolUse"][0]["matcher"], "*");
    const auto cursor = json_of(home, project / ".cursor/hooks.json");
    EXPECT_EQ(cursor["version"], 1);
    EXPECT_FALSE(cursor["hooks"]["beforeShellExecution"][0].contains("matcher"));
}

TEST(Publish, FailuresLeaveToolFilesUntouched) {
    FixtureHome home;
    const std::string broken = "{\"hooks\": {\"PreToolUse\": [}";
    home.write(".claude/settings.json", broken);
    auto done = sync::publish(home.paths(), hook_entry());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().rfind((home.root() / ".claude/settings.json").string() + ": ", 0), 0u);
    EXPECT_EQ(home.read(".claude/settings.json"), broken);
    EXPECT_FALSE(home.exists(".cursor/hooks.json"));  // the operation stopped at the first failure

    auto bad = hook_entry();
    bad.name = "../escape";
    EXPECT_FALSE(sync::publish(home.paths(), bad).has_value());
}

TEST(Publish, McpEntriesGoToTheirTargetsAndLeaveAllFour) {
    FixtureHome home;
    auto e = sync_test::mcp("docs");
    e.targets = {Tool::OpenCode, Tool::Claude};
    auto done = sync::publish(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 2u);
    EXPECT_EQ((*done)[0].tool, Tool::Claude);
    EXPECT_EQ((*done)[1].tool, Tool::OpenCode);
    e.enabled = false;
    done = sync::publish(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 3u);
    std::vector<std::string> words;
    for (const auto& a : *done) words.push_back(a.action);
    EXPECT_EQ(words, (std::vector<std::string>{"removed", "removed", "kept"}));
    EXPECT_FALSE(json_of(home, ".claude.json")["mcpServers"].contains("docs"));
}

}  // namespace corvane

namespace corvane {

// Front matter the tools' YAML readers take as written: a description that is not a safe plain
// YAML value is quoted (unquoted, "when: ..." makes Claude Code drop the whole front matter).
TEST(Publish, FrontMatterValuesStayReadableYaml) {
    const std::pair<const char*, const char*> cases[] = {
        {"Review the diff", "Review the diff"},
        {"Use when: tests fail", "\"Use when: tests fail\""},
        {"Fix bugs #1 first", "\"Fix bugs #1 first\""},
        {"[draft] notes", "\"[draft] notes\""},
        {"Say \"hi\"\\now", "Say \"hi\"\\now"},
        {"- list", "\"- list\""},
        {"yes", "\"yes\""},
        {"1.5", "\"1.5\""},
        {"C:\\dir 'x'", "C:\\dir 'x'"},
        {"ends with:", "\"ends with:\""},
        {"a\rb", "\"a\\rb\""},
    };
    for (const auto& [description, written] : cases) {
        SCOPED_TRACE(description);
        FixtureHome home;
        auto e = skill_entry();
        e.description = description;
        e.targets = {Tool::Claude};
        ASSERT_TRUE(sync::write_entry(home.paths(), e).has_value());
        EXPECT_EQ(home.read(home.paths().store / "skills/tidy/SKILL.md"),
                  std::string("---\nname: tidy\ndescription: ") + written + "\n---\n\nLook closely.\n");
        auto c = command_entry();
        c.description = description;
        c.targets = {Tool::Claude};
        ASSERT_TRUE(sync::write_entry(home.paths(), c).has_value());
        EXPECT_EQ(home.read(".claude/commands/review.md"), std::string("---\ndescription: ") + written + "\n---\n\nLook closely.\n");
    }
}

}  // namespace corvane
