/*
 * Tests registry persistence, validation and publishing inside a FixtureHome sandbox. Each test
 * takes paths from the fixture, drives registry::save_entry, load, get and delete_entry, then
 * checks both the returned entry with its sync actions and the files left in the store and in tool
 * config files. The bool passed to save_entry decides whether tool files are published; with false
 * only registry.json is written. The last test checks that saves running at the same time, from
 * threads and from forked processes, all survive in one registry file.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "testing/fixture_home.h"

using model::Entry;
using model::Kind;
using model::Scope;
using model::Tool;
using testing_support::FixtureHome;
namespace fs = std::filesystem;

namespace {

// Smallest MCP entry that passes validation: kind, name, enabled and a command. Id, targets,
// transport and timestamps are left empty so save_entry fills them, which the first test relies
// on.
Entry mcp(const std::string& name) {
    Entry e;
    e.kind = Kind::Mcp;
    e.name = name;
    e.enabled = true;
    e.command = "npx";
    return e;
}

// Keeps only the permission bits (07777 masks off the file-type bits), so a private file compares
// equal to 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

// With publish false, the only action is a "kept" one on registry.json, and no tool file is
// created.
TEST(Registry, FirstSaveCreatesAPrivateSortedFile) {
    FixtureHome home;
    const auto p = home.paths();
    auto empty = registry::load(p);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->entries.empty());

    auto saved = registry::save_entry(p, mcp("docs"), false);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const auto& [entry, actions] = *saved;
    // Version nibble 4 and variant nibble 8, 9, a or b: the random (version 4) UUID layout.
    EXPECT_TRUE(std::regex_match(entry.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(entry.created_at, entry.updated_at);
    EXPECT_EQ(entry.created_at.size(), 16u);
    EXPECT_TRUE(entry.owned);
    // An empty targets list is filled with all four tools in this order.
    EXPECT_EQ(entry.targets, (std::vector<Tool>{Tool::Claude, Tool::Codex, Tool::OpenCode, Tool::Cursor}));
    EXPECT_EQ(entry.transport, "stdio");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], (model::SyncAction{std::nullopt, (p.store / "registry.json").string(), "kept",
                                             "Saved in Velmora. Existing tool settings were left unchanged."}));
    EXPECT_FALSE(home.exists(".claude.json"));  // nothing published

    const auto file = p.store / "registry.json";
    // Owner read and write only.
    EXPECT_EQ(mode_of(file), 0600u);
    const std::string text = home.read(file);
    EXPECT_EQ(text.back(), '\n');
    const auto j = nlohmann::json::parse(text);
    // Null and empty fields are still written out, so the file always holds every key.
    EXPECT_TRUE(j["entries"][0]["project"].is_null());
    EXPECT_TRUE(j["entries"][0]["env"].is_object());
    // Keys are written in sorted order: "args" before "body" and "updated_at" before "url".
    EXPECT_LT(text.find("\"args\""), text.find("\"body\""));
    EXPECT_LT(text.find("\"updated_at\""), text.find("\"url\""));
    // Entries sit at four spaces and their keys at six, i.e. two spaces per level inside the
    // "entries" array.
    EXPECT_NE(text.find("\n    {\n      \"args\": []"), std::string::npos);  // two-space indentation
}

TEST(Registry, LoadErrorsAndUnknownKeys) {
    FixtureHome home;
    const auto p = home.paths();
    const auto file = p.store / "registry.json";
    home.write(file, "{\"entries\": [}");
    // rfind(prefix, 0) == 0 tests for a leading "registry: ".
    EXPECT_EQ(registry::load(p).error().rfind("registry: ", 0), 0u);
    // Saved secret values are never echoed back in a parse error.
    home.write(file, "{\"entries\": [{\"env\": {\"TOKEN\": \"sk-secret\n\"}}]}");
    // The raw newline inside the string value makes the JSON invalid; the parse error must not
    // quote the value.
    EXPECT_EQ(registry::load(p).error().find("sk-secret"), std::string::npos) << registry::load(p).error();
    home.write(file, "{}");
    EXPECT_EQ(registry::load(p).error(), "registry: missing field `entries`");

    // A separate FixtureHome so this save does not write to the registry file under test; the
    // returned entry is turned into JSON to be edited.
    auto saved = registry::save_entry(FixtureHome().paths(), mcp("x"), false);  // a valid entry to edit
    nlohmann::json e = saved->first;
    e.erase("created_at");
    home.write(file, nlohmann::json{{"entries", {e}}}.dump());
    EXPECT_EQ(registry::load(p).error(), "registry: missing field `created_at`");
    home.write(file, "{\"entries\": [], \"entries\": []}");
    // Repeated top-level keys are refused rather than one copy being kept.
    EXPECT_EQ(registry::load(p).error(), "registry: duplicate field `entries`");

    e = saved->first;
    e["extra"] = 1;
    e.erase("env");
    // Unknown keys at the entry and top level are accepted, and a missing env is accepted, unlike
    // a missing created_at.
    home.write(file, nlohmann::json{{"entries", {e}}, {"zzz", true}}.dump());
    auto loaded = registry::load(p);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(registry::save(p.store, *loaded).has_value());
    const std::string text = home.read(file);
    // A load followed by a save drops the unknown keys.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("zzz"), std::string::npos);
}

// Every case is refused with its own message before anything is written: afterwards neither the
// store folder nor a tool file exists.
TEST(Registry, ValidationMessagesChangeNoFile) {
    FixtureHome home;
    const auto p = home.paths();
    const auto not_dir = home.write("file.txt", "x");
    struct Case {
        const char* label;
        Entry entry;
        std::string message;
    };
    // Copies the entry, applies the change to the copy and returns it, so each case starts from
    // mcp().
    auto with = [](Entry e, auto change) {
        change(e);
        return e;
    };
    const Case cases[] = {
        {"bad name", with(mcp("a/b"), [](Entry&) {}), "Use a short name of letters, numbers, dots, dashes, or underscores."},
        {"relative project", with(mcp("a"), [](Entry& e) { e.scope = Scope::Project; e.project = "rel/dir"; }),
         "Project entries need an absolute project path."},
        {"no project", with(mcp("a"), [](Entry& e) { e.scope = Scope::Project; e.project = "  "; }),
         "Project entries need an absolute project path."},
        {"project not a folder", with(mcp("a"), [&](Entry& e) { e.scope = Scope::Project; e.project = not_dir.string(); }),
         "That project path is not a directory."},
        {"hook without command", with(mcp("a"), [](Entry& e) { e.kind = Kind::Hook; e.command = " "; }),
         "A hook needs a command."},
        {"mcp without launch", with(mcp("a"), [](Entry& e) { e.command = ""; }), "An MCP server needs a command or a URL."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = registry::save_entry(p, c.entry, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_FALSE(home.exists(p.store));
    EXPECT_FALSE(home.exists(".claude.json"));
}

// Each save goes through with publish false, so only normalisation and duplicate checks are
// exercised.
TEST(Registry, NormalisationOnSave) {
    FixtureHome home;
    const auto p = home.paths();
    const auto project = home.mkdir("app");

    // The mixed-case name is still treated as host-bound: the requested targets are replaced by
    // Codex alone, and the save goes through without a command.
    auto host = mcp("Computer-Use");
    host.command.clear();
    host.targets = {Tool::Claude, Tool::Cursor};
    auto r = registry::save_entry(p, host, false);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->first.targets, std::vector<Tool>{Tool::Codex});

    auto remote = mcp("remote");
    remote.command.clear();
    remote.url = "https://x.test";
    // A URL with no transport gets "http".
    r = registry::save_entry(p, remote, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first.transport, "http");

    auto http_only = mcp("http-only");
    http_only.command.clear();
    http_only.transport = "http";
    // An "http" transport alone is enough to pass the command-or-URL check.
    EXPECT_TRUE(registry::save_entry(p, http_only, false).has_value());

    auto global = mcp("g");
    global.project = project.string();
    // A global entry drops the project it was given.
    r = registry::save_entry(p, global, false);
    EXPECT_FALSE(r->first.project.has_value());

    auto local = mcp("g");
    local.scope = Scope::Project;
    // The project path is trimmed, so "  /x/app " is stored as "/x/app".
    local.project = "  " + project.string() + " ";
    r = registry::save_entry(p, local, false);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->first.project, project.string());

    // Same name "g" as the saved MCP entries but another kind, so no clash; a source_path marks it
    // not owned.
    auto skill = mcp("g");
    skill.kind = Kind::Skill;
    skill.source_path = "/somewhere/g";
    r = registry::save_entry(p, skill, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->first.owned);

    // Same kind, name, scope and project: refused.
    EXPECT_EQ(registry::save_entry(p, mcp("g"), false).error(), "An entry with that name and scope is already saved.");
    // The untrimmed and trimmed project name the same slot, so this second project entry is
    // refused.
    auto again = local;
    again.project = project.string();
    EXPECT_FALSE(registry::save_entry(p, again, false).has_value());

    // An id that is not saved yet is appended as given.
    auto known = mcp("known");
    // An unknown id is not replaced and gets no timestamps, so created_at stays empty.
    known.id = "fixed-id";
    r = registry::save_entry(p, known, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first.id, "fixed-id");
    EXPECT_TRUE(r->first.created_at.empty());
    auto loaded = registry::load(p);
    // Seven saves succeeded: Computer-Use, remote, http-only, global g, project g, skill g and
    // known.
    ASSERT_EQ(loaded->entries.size(), 7u);
    EXPECT_EQ(loaded->entries.back().id, "fixed-id");

    // Changing a saved entry keeps its place.
    auto first = loaded->entries.front();
    // Saving an existing id replaces the entry where it stands rather than moving it to the end.
    first.description = "changed";
    ASSERT_TRUE(registry::save_entry(p, first, false).has_value());
    EXPECT_EQ(registry::load(p)->entries.front().description, "changed");
    EXPECT_EQ(registry::get(p, first.id)->description, "changed");
    EXPECT_EQ(registry::get(p, "nope").error(), "That entry is not in the registry.");
}

TEST(Registry, SaveWithPublishAndDelete) {
    FixtureHome home;
    const auto p = home.paths();
    auto e = mcp("docs");
    e.targets = {Tool::Claude};
    // One target published gives exactly one "updated" action.
    auto r = registry::save_entry(p, e, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->second.size(), 1u);
    EXPECT_EQ(r->second[0].action, "updated");
    EXPECT_NE(home.read(".claude.json").find("docs"), std::string::npos);

    // A removal that fails keeps the entry saved and the tool file as it was.
    const std::string published = home.read(".claude.json");
    const std::string broken = "{\"mcpServers\": ";
    home.write(".claude.json", broken);
    // Removing from the unreadable file fails, so the entry stays saved and the file is left as
    // written.
    auto d = registry::delete_entry(p, r->first.id);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(registry::load(p)->entries.size(), 1u);
    EXPECT_EQ(home.read(".claude.json"), broken);

    // Only the entry's targets are touched: a broken file of another tool is no obstacle.
    home.write(".claude.json", published);
    // Cursor is not a target, so its broken file is never read during the delete.
    home.write(".cursor/mcp.json", broken);
    d = registry::delete_entry(p, r->first.id);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->size(), 1u);
    EXPECT_EQ(home.read(".cursor/mcp.json"), broken);
    EXPECT_TRUE(registry::load(p)->entries.empty());
    EXPECT_EQ(home.read(".claude.json").find("docs"), std::string::npos);
    // A second delete of the same id reports it missing.
    EXPECT_EQ(registry::delete_entry(p, r->first.id).error(), "That entry is not in the registry.");

    // A publish failure writes nothing to the registry.
    home.write(".claude.json", broken);
    // Publishing runs before the registry write: the publish fails and the registry stays empty.
    EXPECT_FALSE(registry::save_entry(p, e, true).has_value());
    EXPECT_TRUE(registry::load(p)->entries.empty());
}

// A global and a project skill of the same name share the canonical folder: deleting one keeps
// the folder the other's links lead to; deleting the last one removes it.
TEST(Registry, SkillsSharingACanonicalFolderKeepItUntilTheLastGoes) {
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
    // Both entries publish links to this one folder in the store.
    const auto canonical = p.store / "skills/tidy";

    // Deleting the project entry removes its project link but keeps the folder, since the global
    // entry's link still points into it.
    auto d = registry::delete_entry(p, l->first.id);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_FALSE(fs::is_symlink(project / ".claude/skills/tidy"));
    EXPECT_TRUE(fs::exists(canonical / "SKILL.md"));
    EXPECT_TRUE(fs::exists(home.root() / ".claude/skills/tidy/SKILL.md"));  // the global link still leads somewhere

    // With no entry left using it, the folder goes too, reported as the last action.
    d = registry::delete_entry(p, g->first.id);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_FALSE(fs::exists(canonical));
    EXPECT_EQ(d->back().detail, "Canonical skill removed.");
}

TEST(Registry, RepublishingAMovedEntryWithdrawsTheOldCopy) {
    FixtureHome home;
    const auto p = home.paths();
    auto hook = mcp("guard");
    hook.kind = Kind::Hook;
    hook.command = "old.sh";
    hook.targets = {Tool::Claude};
    auto r = registry::save_entry(p, hook, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto changed = r->first;
    changed.command = "new.sh";
    // The hook's command changed, so the old command is withdrawn before the new one is written.
    r = registry::save_entry(p, changed, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string settings = home.read(".claude/settings.json");
    EXPECT_EQ(settings.find("old.sh"), std::string::npos);
    EXPECT_NE(settings.find("new.sh"), std::string::npos);

    auto server = mcp("before");
    server.targets = {Tool::Claude, Tool::Cursor};
    r = registry::save_entry(p, server, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto renamed = r->first;
    renamed.name = "after";
    renamed.targets = {Tool::Claude};
    // Renaming and dropping Cursor withdraws "before" from both files and publishes "after" only
    // to the Claude file.
    r = registry::save_entry(p, renamed, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto claude = nlohmann::json::parse(home.read(".claude.json"))["mcpServers"];
    EXPECT_FALSE(claude.contains("before"));
    EXPECT_TRUE(claude.contains("after"));
    EXPECT_FALSE(nlohmann::json::parse(home.read(".cursor/mcp.json"))["mcpServers"].contains("before"));

    // An unchanged place publishes without withdrawing first.
    renamed = r->first;
    renamed.args = {"--v2"};
    // Same name and targets, so a single publish action with no withdrawal.
    r = registry::save_entry(p, renamed, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second.size(), 1u);
}

TEST(Registry, FillBlanksAndPublicEntry) {
    std::map<std::string, std::string> sent{{"K1", ""}, {"K2", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"}, {"K3", "new"}};
    // Only keys that were sent come back. K1, sent empty, takes its saved value; K3 keeps its new
    // value; K4, never sent, is not added; K2 has no saved value and is absent from the result.
    registry::fill_blanks(sent, {{"K1", "s1"}, {"K3", "s3"}, {"K4", "s4"}});
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{"K1", "s1"}, {"K3", "new"}}));

    auto e = mcp("computer-use");
    e.env = {{"TOKEN", "secret"}};
    // Values of env and headers are replaced by empty objects and only their key names listed; a
    // set env key makes authenticated true.
    const auto j = registry::public_entry(e);
    EXPECT_EQ(j["env"], nlohmann::json::object());
    EXPECT_EQ(j["headers"], nlohmann::json::object());
    EXPECT_EQ(j["env_keys"], nlohmann::json::array({"TOKEN"}));
    EXPECT_EQ(j["header_keys"], nlohmann::json::array());
    EXPECT_EQ(j["authenticated"], true);
    EXPECT_EQ(j["host_bound_to"], "codex");
    EXPECT_EQ(j.dump().find("secret"), std::string::npos);
    // A name that is not host-bound gives a null host_bound_to.
    EXPECT_EQ(registry::public_entry(mcp("plain"))["host_bound_to"], nullptr);
}

TEST(Registry, ConcurrentSavesLoseNothing) {
    FixtureHome home;
    const auto p = home.paths();
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::thread> threads;
    // 8 threads × 6 distinct names = 48 saves; each does a read-modify-write of the same
    // registry.json, and none may be lost.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(registry::save_entry(p, mcp("s" + std::to_string(t) + "-" + std::to_string(i)), false).has_value());
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(registry::load(p)->entries.size(), static_cast<std::size_t>(kThreads * kEach));

    // Across processes too.
    std::vector<pid_t> children;
    for (int c = 0; c < 3; ++c) {
        // Forked children save with their own process, so file locking and not only in-process
        // locking is checked: 3 × 5 = 15 more.
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < 5; ++i)
                ok = registry::save_entry(p, mcp("p" + std::to_string(c) + "-" + std::to_string(i)), false).has_value() && ok;
            // std::_Exit ends the child without running atexit handlers or the destructors it
            // inherited from the parent.
            std::_Exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 48 + 15 = 63 entries in total.
    EXPECT_EQ(registry::load(p)->entries.size(), static_cast<std::size_t>(kThreads * kEach + 15));
}
