// Saving, editing and deleting entries over tool files that already hold the user's own settings.
#include <gtest/gtest.h>

#include "paths/paths.h"
#include "registry/registry.h"
#include "sync/sync.h"
#include "testing/fixture_home.h"

namespace {

using model::Entry;
using model::Kind;
using model::Scope;
using model::Tool;
using testing_support::FixtureHome;
namespace fs = std::filesystem;
namespace sync = corvane::sync;

Entry server(const std::string& name, std::vector<Tool> targets) {
    Entry e;
    e.kind = Kind::Mcp;
    e.name = name;
    e.enabled = true;
    e.command = "npx";
    e.args = {"docs-server"};
    e.targets = std::move(targets);
    return e;
}

std::size_t backup_files(const fs::path& store) {
    std::size_t n = 0;
    std::error_code ec;
    if (!fs::exists(store / "backups", ec)) return 0;
    for (const auto& item : fs::recursive_directory_iterator(store / "backups"))
        if (!item.is_directory()) ++n;
    return n;
}

}  // namespace

// Dropping targets withdraws only from the dropped tools; a kept target is edited in place.
TEST(KeepsUserFiles, ChangingTargetsTouchesOnlyWhatChanges) {
    FixtureHome home;
    const auto p = home.paths();
    const std::string codex =
        "# servers\n[mcp_servers.docs]\n# launch\ncommand = \"npx\"\nargs = [\"docs-server\"]\nstartup_timeout_sec = 30 # slow start\n";
    home.write(".codex/config.toml", codex);
    auto saved = registry::save_entry(p, server("docs", {}), true);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_TRUE(nlohmann::json::parse(home.read(".cursor/mcp.json"))["mcpServers"].contains("docs"));

    auto only_codex = saved->first;
    only_codex.targets = {Tool::Codex};
    auto again = registry::save_entry(p, only_codex, true);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(home.read(".codex/config.toml"), codex);
    EXPECT_FALSE(nlohmann::json::parse(home.read(".claude.json"))["mcpServers"].contains("docs"));
    EXPECT_FALSE(nlohmann::json::parse(home.read(".cursor/mcp.json"))["mcpServers"].contains("docs"));

    // The user's own "figma" in Cursor, which Velmora's "figma" never targeted, stays.
    const std::string cursor = "{\n  \"mcpServers\": {\n    \"figma\": {\"url\": \"https://figma.test\"}\n  }\n}\n";
    home.write(".cursor/mcp.json", cursor);
    auto figma = registry::save_entry(p, server("figma", {Tool::Claude, Tool::Codex}), true);
    ASSERT_TRUE(figma.has_value()) << figma.error();
    auto fewer = figma->first;
    fewer.targets = {Tool::Claude};
    auto done = registry::save_entry(p, fewer, true);
    ASSERT_TRUE(done.has_value()) << done.error();
    for (const auto& a : done->second) EXPECT_NE(a.tool, Tool::Cursor) << a.path;
    EXPECT_EQ(home.read(".cursor/mcp.json"), cursor);
    ASSERT_TRUE(registry::delete_entry(p, figma->first.id).has_value());
    EXPECT_EQ(home.read(".cursor/mcp.json"), cursor);
}

// An adopted skill that is the user's link: its body is saved, and the link is recorded in the
// backups before anything replaces it.
TEST(KeepsUserFiles, EditingAnAdoptedSkillKeepsTheUsersSkill) {
    FixtureHome home;
    const auto p = home.paths();
    const std::string skill_md = "---\nname: lint\ndescription: Lint it\n---\n\nRun the linter on every file.\n";
    home.write("dotfiles/lint/SKILL.md", skill_md);
    const auto link = home.symlink(home.root() / "dotfiles/lint", ".claude/skills/lint");
    EXPECT_EQ(sync::skill_body(skill_md), "Run the linter on every file.");

    Entry adopted;
    adopted.kind = Kind::Skill;
    adopted.name = "lint";
    adopted.enabled = true;
    adopted.targets = {Tool::Claude};
    adopted.description = "Lint it";
    adopted.body = sync::skill_body(home.read(link / "SKILL.md"));
    adopted.source_path = link.string();
    auto saved = registry::save_entry(p, adopted, false);
    ASSERT_TRUE(saved.has_value()) << saved.error();

    auto edited = saved->first;
    edited.description = "Lint every file";
    edited.owned = true;  // as the editor saves it
    auto done = registry::save_entry(p, edited, true);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_NE(home.read(link / "SKILL.md").find("Run the linter on every file."), std::string::npos);
    EXPECT_EQ(home.read("dotfiles/lint/SKILL.md"), skill_md);

    // The replaced link is in the backups, as a link to the user's folder.
    bool recorded = false;
    for (const auto& item : fs::recursive_directory_iterator(p.store / "backups"))
        if (item.is_symlink() && fs::read_symlink(item.path()) == home.root() / "dotfiles/lint") recorded = true;
    EXPECT_TRUE(recorded);

    ASSERT_TRUE(registry::delete_entry(p, saved->first.id).has_value());
    EXPECT_EQ(home.read("dotfiles/lint/SKILL.md"), skill_md);
}

// Disabling one of two skills of the same name keeps the canonical folder the other uses, on
// every path that withdraws a skill.
TEST(KeepsUserFiles, SharedCanonicalFolderStaysWhileUsed) {
    FixtureHome home;
    const auto p = home.paths();
    const auto project = home.mkdir("work/app");
    Entry global;
    global.kind = Kind::Skill;
    global.name = "tidy";
    global.enabled = true;
    global.body = "Tidy up.";
    global.targets = {Tool::Claude};
    Entry local = global;
    local.scope = Scope::Project;
    local.project = project.string();
    auto g = registry::save_entry(p, global, true);
    auto l = registry::save_entry(p, local, true);
    ASSERT_TRUE(g.has_value() && l.has_value());

    auto disabled = l->first;
    disabled.enabled = false;
    ASSERT_TRUE(registry::save_entry(p, disabled, true).has_value());
    EXPECT_TRUE(fs::exists(home.root() / ".claude/skills/tidy/SKILL.md"));
    ASSERT_TRUE(sync::publish(p, disabled).has_value());  // the sync route calls publishing directly
    EXPECT_TRUE(fs::exists(home.root() / ".claude/skills/tidy/SKILL.md"));
    ASSERT_TRUE(sync::remove_entry(p, disabled).has_value());
    EXPECT_TRUE(fs::exists(home.root() / ".claude/skills/tidy/SKILL.md"));
}

// A save that cannot edit one of its files changes none; the error names the file.
TEST(KeepsUserFiles, APartlyFailingSaveChangesNothing) {
    FixtureHome home;
    const auto p = home.paths();
    auto saved = registry::save_entry(p, server("docs", {}), true);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const std::string codex = home.read(".codex/config.toml");
    const std::string claude = home.read(".claude.json");
    home.write(".cursor/mcp.json", "{ \"mcpServers\": { \"docs\": {} } ");  // cut short
    const auto backups = backup_files(p.store);

    auto changed = saved->first;
    changed.targets = {Tool::Codex};
    changed.args = {"v2"};
    auto done = registry::save_entry(p, changed, true);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find(".cursor/mcp.json"), std::string::npos) << done.error();
    EXPECT_EQ(home.read(".codex/config.toml"), codex);
    EXPECT_EQ(home.read(".claude.json"), claude);
    EXPECT_EQ(backup_files(p.store), backups);
    EXPECT_EQ(registry::get(p, saved->first.id)->args, std::vector<std::string>{"docs-server"});

    // OpenCode's trailing commas are read as OpenCode reads them.
    home.write(".cursor/mcp.json", "{}\n");
    home.write(".config/opencode/opencode.jsonc", "{\n  \"mcp\": {\n    \"servers\": {},\n  },\n}\n");
    done = registry::save_entry(p, changed, true);
    ASSERT_TRUE(done.has_value()) << done.error();
}

// "/p/app/" and "/p/app" are one project.
TEST(KeepsUserFiles, ATrailingSlashNamesTheSameProject) {
    FixtureHome home;
    const auto p = home.paths();
    const auto project = home.mkdir("work/app");
    auto e = server("docs", {Tool::Claude});
    e.scope = Scope::Project;
    e.project = project.string() + "/";
    ASSERT_TRUE(registry::save_entry(p, e, true).has_value());
    e.project = project.string();
    auto clash = registry::save_entry(p, e, true);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error(), "An entry with that name and scope is already saved.");
    EXPECT_TRUE(paths::same_folder("/p/app/", "/p/app"));
    EXPECT_FALSE(paths::same_folder("/p/app", "/p/ap"));
}
