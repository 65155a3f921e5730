// The change journal against real operations in a fixture home: every undo gives the tree back
// exactly, an outside edit refuses, a preview writes nothing, a killed operation still reads.
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include "history/history.h"
#include "history/internal.h"
#include "history/old_layout.h"
#include "paths/change.h"
#include "permissions/write.h"
#include "registry/registry.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using model::Entry;
using model::Kind;
using model::Scope;
using model::Tool;
using nlohmann::json;
using testing_support::FixtureHome;

// Everything under the home: type, mode and bytes or link target. The journal's own folders are
// left out (they grow with every change by design).
std::map<std::string, std::string> snapshot(const FixtureHome& home) {
    std::map<std::string, std::string> out;
    const auto store = home.paths().store;
    for (auto it = fs::recursive_directory_iterator(home.root()); it != fs::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        if (p == store / "history" || p == store / "backups" || p.filename() == "registry.lock") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st{};
        ::lstat(p.c_str(), &st);
        std::ostringstream v;
        v << std::oct << (st.st_mode & 07777) << " ";
        if (S_ISLNK(st.st_mode)) v << "link " << fs::read_symlink(p).native();
        else if (S_ISDIR(st.st_mode)) v << "dir";
        else v << "file " << home.read(p);
        out[p.lexically_relative(home.root()).native()] = v.str();
    }
    return out;
}

// Every path under the data folder with its size (registry.lock aside: every operation takes it).
std::map<std::string, std::uintmax_t> store_listing(const paths::Paths& p) {
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(p.store, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() != "registry.lock")
            out[it->path().native()] = it->is_regular_file() ? it->file_size() : 0;
    return out;
}

Entry entry(Kind kind, std::string name, std::vector<Tool> targets = {}) {
    Entry e;
    e.kind = kind;
    e.name = std::move(name);
    e.scope = Scope::Global;
    e.targets = std::move(targets);
    e.enabled = true;
    if (kind == Kind::Mcp) {
        e.command = "npx";
        e.args = {"-y", "server-github"};
        e.env = {{"GITHUB_TOKEN", "ghp_secret_value_123"}};
    }
    if (kind == Kind::Hook) e.command = "echo hook";
    e.description = "A description";
    e.body = "Body text";
    return e;
}

// A home with the tools' files present: other servers, a settings file kept as a link into a
// dotfiles folder, unusual modes.
void populate(const FixtureHome& home) {
    home.write(".claude.json", "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  },\n  \"theme\": \"dark\"\n}\n");
    ::chmod((home.root() / ".claude.json").c_str(), 0640);
    home.write("dotfiles/claude-settings.json", "{\"permissions\": {\"allow\": [\"Bash(ls)\"]}}\n");
    home.symlink(home.root() / "dotfiles/claude-settings.json", ".claude/settings.json");
    home.write(".cursor/mcp.json", "{\"mcpServers\": {}}\n");
    home.write(".codex/config.toml", "# mine\nmodel = \"o3\"\n\n[mcp_servers.keep]\ncommand = \"k\"\n");
    home.mkdir(".config/opencode");
    fs::create_directories(home.paths().store);  // the service makes it at start, private
    fs::permissions(home.paths().store, fs::perms::owner_all, fs::perm_options::replace);
}

// Every regular file below a folder (none when it is missing).
std::set<fs::path> files_below(const fs::path& folder) {
    std::set<fs::path> all;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) all.insert(it->path());
    return all;
}

std::string last_change(const paths::Paths& paths) {
    auto changes = history::list(paths, std::nullopt, 1);
    return changes.empty() ? std::string() : changes[0].id;
}

template <class Op>
std::string recorded(const paths::Paths& paths, const char* operation, Op op) {
    history::ChangeScope scope(paths, operation, operation);
    op();
    return scope.close().value_or("");
}

struct Case {
    const char* name;
    std::function<void(const paths::Paths&)> setup;  // outside the change
    std::function<void(const paths::Paths&)> change;
};

std::string saved_id(const paths::Paths& paths, const std::string& name) {
    auto reg = registry::load(paths);
    for (const auto& e : reg->entries)
        if (e.name == name) return e.id;
    return {};
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"save server", [](auto&) {}, [](auto& p) { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github"), true)); }},
        {"save skill", [](auto&) {}, [](auto& p) { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Skill, "review"), true)); }},
        {"save command and hook",
         [](auto& p) { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "before"), false)); },
         [](auto& p) {
             ASSERT_TRUE(registry::save_entry(p, entry(Kind::Tool, "deploy", {Tool::Claude, Tool::Codex}), true));
             ASSERT_TRUE(registry::save_entry(p, entry(Kind::Hook, "guard"), true));
         }},
        {"adopt (registry only)",
         [](auto& p) { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "first"), true)); },
         [](auto& p) { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Skill, "found"), false)); }},
        {"retarget",
         [](auto& p) {
             ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github"), true));
             ASSERT_TRUE(registry::save_entry(p, entry(Kind::Skill, "review"), true));
         },
         [](auto& p) {
             for (const char* name : {"github", "review"}) {
                 auto e = registry::get(p, saved_id(p, name));
                 ASSERT_TRUE(e);
                 e->targets = {Tool::Claude};
                 ASSERT_TRUE(registry::save_entry(p, *e, true));
             }
         }},
        {"delete",
         [](auto& p) {
             ASSERT_TRUE(registry::save_entry(p, entry(Kind::Skill, "review"), true));
             ASSERT_TRUE(registry::save_entry(p, entry(Kind::Tool, "deploy"), true));
             ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github"), true));
         },
         [](auto& p) {
             for (const char* name : {"review", "deploy", "github"}) ASSERT_TRUE(registry::delete_entry(p, saved_id(p, name)));
         }},
        {"permission copy",
         [](auto& p) { fs::create_directories(p.home / "work/app"); },
         [](auto& p) {
             permissions::Rule rule{"Bash(git status)", std::nullopt, Scope::Global, model::PermissionEffect::Allow};
             ASSERT_TRUE(permissions::sync(p, rule, {p.home / "work/app"}, true, false));
         }},
    };
    return all;
}

TEST(History, UndoGivesEveryTouchedFileBackExactly) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        FixtureHome home;
        const auto p = home.paths();
        populate(home);
        c.setup(p);
        const auto before = snapshot(home);
        const auto id = recorded(p, "save", [&] { c.change(p); });
        ASSERT_FALSE(id.empty());
        const auto changed = snapshot(home);
        ASSERT_NE(changed, before);

        auto undone = history::undo(p, id);
        ASSERT_TRUE(undone) << undone.error();
        EXPECT_EQ(snapshot(home), before);
        EXPECT_EQ(undone->undo_of, id);
        EXPECT_EQ(history::load(p, id)->undone_by, undone->id);
        auto twice = history::undo(p, id);
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error(), "This change has already been undone.");
        EXPECT_EQ(snapshot(home), before);

        // Undoing the undo brings the change back, and with it the change's own undo.
        auto redone = history::undo(p, undone->id);
        ASSERT_TRUE(redone) << redone.error();
        EXPECT_EQ(snapshot(home), changed);
        EXPECT_EQ(history::load(p, id)->undone_by, "");
        auto again = history::undo(p, id);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(snapshot(home), before);
    }
}

TEST(History, OutsideEditRefusesAndRestoresNothing) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    const auto id = recorded(p, "save", [&] {
        ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github", {Tool::Claude, Tool::Cursor}), true));
    });
    home.write(".cursor/mcp.json", "{\"mcpServers\": {\"mine\": {}}}\n");
    const auto edited = snapshot(home);
    auto undone = history::undo(p, id);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), (home.root() / ".cursor/mcp.json").native() + ": the server github changed after this change; nothing was restored.");
    EXPECT_EQ(snapshot(home), edited);
    EXPECT_EQ(last_change(p), id);
}

// A path swapped for something else with the same bytes (a link to an outside file in place of
// the file, a link retargeted) is not what the change left: undo refuses and writes nowhere.
TEST(History, SwappedPathsRefuseUndo) {
    struct Swap {
        const char* name;
        const char* file;
        std::function<void(const FixtureHome&, const fs::path&)> swap;
    };
    const std::vector<Swap> swaps = {
        {"file replaced by a link to an outside copy", ".config/opencode/opencode.json",
         [](const FixtureHome& home, const fs::path& file) {
             const auto outside = home.write("outside/private.json", home.read(file));
             fs::remove(file);
             fs::create_symlink(outside, file);
         }},
        {"linked settings retargeted to an outside copy", ".claude/settings.json",
         [](const FixtureHome& home, const fs::path& file) {
             const auto outside = home.write("outside/private.json", home.read(file));
             fs::remove(file);
             fs::create_symlink(outside, file);
         }},
        {"link replaced by the file it led to", ".claude/settings.json",
         [](const FixtureHome& home, const fs::path& file) {
             const std::string bytes = home.read(file);
             fs::remove(file);
             home.write(file, bytes);
         }},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        FixtureHome home;
        const auto p = home.paths();
        populate(home);
        const auto id = recorded(p, "save", [&] {
            ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github", {Tool::OpenCode}), true));
            permissions::Rule rule{"Bash(git status)", std::nullopt, Scope::Global, model::PermissionEffect::Allow};
            ASSERT_TRUE(permissions::sync(p, rule, {}, false, false));
        });
        const fs::path file = home.root() / swap.file;
        swap.swap(home, file);
        const auto swapped = snapshot(home);
        auto undone = history::undo(p, id);
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error(), file.native() + " changed after this change; nothing was restored.");
        EXPECT_EQ(snapshot(home), swapped);
    }
}

TEST(History, RegistryIsUndoneEntryByEntry) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    const auto first = recorded(p, "save", [&] { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "one"), false)); });
    recorded(p, "save", [&] { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "two"), false)); });
    ASSERT_TRUE(history::undo(p, first));
    auto reg = registry::load(p);
    ASSERT_EQ(reg->entries.size(), 1u);
    EXPECT_EQ(reg->entries[0].name, "two");
}

TEST(History, RecordShowsDiffsWithoutSecretsAndItsBackupsTogether) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    history::ChangeScope scope(p, "save", "Saved server github");
    auto stored = registry::save_entry(p, entry(Kind::Mcp, "github", {Tool::Claude, Tool::Codex}), true);
    ASSERT_TRUE(stored);
    scope.finish(stored->second, "for");
    const auto id = scope.close();
    ASSERT_TRUE(id);
    auto change = history::load(p, *id);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->summary, "Saved server github for Claude Code and Codex");
    EXPECT_TRUE(change->complete);
    struct stat st{};
    ASSERT_EQ(::stat((p.store / "history" / *id / "change.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The folders holding copies of the user's files are private to the user, and so are the copies.
    const auto claude = std::find_if(change->files.begin(), change->files.end(),
                                     [&](const auto& f) { return f.path == (home.root() / ".claude.json").native(); });
    ASSERT_NE(claude, change->files.end());
    const fs::path object = p.store / claude->before.copy;
    EXPECT_EQ(object.parent_path().parent_path(), p.store / "history/objects");
    for (const auto& folder : {p.store / "history", p.store / "history" / *id, object.parent_path().parent_path(), object.parent_path()}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_EQ(::stat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(p.store / "backups"));
    const auto shown = history::detail_json(p, *change);
    ASSERT_TRUE(shown) << shown.error();
    const json& detail = *shown;
    bool saw_claude = false;
    for (const auto& f : detail["files"]) {
        EXPECT_EQ(f["diff"].is_string() ? f["diff"].get<std::string>().find("ghp_secret") : std::string::npos,
                  std::string::npos);
        if (f["path"] == (home.root() / ".claude.json").native()) {
            saw_claude = true;
            EXPECT_EQ(f["status"], "changed");
            EXPECT_TRUE(f["backup"].is_null());  // a compressed object is no copy to show
            EXPECT_NE(f["diff"].get<std::string>().find("+    \"github\": {"), std::string::npos) << f["diff"];
        }
    }
    EXPECT_TRUE(saw_claude);
}

TEST(History, PreviewWritesNothingAndMatchesTheSave) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github"), true));
    auto e = registry::get(p, saved_id(p, "github"));
    e->targets = {Tool::Claude, Tool::OpenCode};
    e->args.push_back("--verbose");
    const auto before = snapshot(home);
    const auto store_before = store_listing(p);
    json preview;
    {
        history::ChangeScope scope(p, "save", "", true);
        ASSERT_TRUE(registry::save_entry(p, *e, true));
        preview = scope.preview();
        EXPECT_FALSE(scope.close());
    }
    EXPECT_EQ(snapshot(home), before);
    // Nor anything of Velmora's own: no record, no copy, no folder.
    EXPECT_EQ(store_listing(p), store_before);
    EXPECT_FALSE(fs::exists(p.store / "history"));

    const auto id = recorded(p, "save", [&] { ASSERT_TRUE(registry::save_entry(p, *e, true)); });
    const auto shown = history::detail_json(p, *history::load(p, id));
    ASSERT_TRUE(shown) << shown.error();
    const json& detail = *shown;
    std::map<std::string, json> saved;
    for (const auto& f : detail["files"])
        if (f["path"] != (p.store / "registry.json").native()) saved[f["path"]] = f["diff"];
    std::map<std::string, json> previewed;
    for (const auto& f : preview) previewed[f["path"]] = f["diff"];
    EXPECT_EQ(previewed, saved);
    EXPECT_GE(previewed.size(), 3u);
}

TEST(History, APipeInARemovedFolderIsNotedNotReadAndItsUndoIsRefused) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    const auto gone = home.root() / ".claude/skills/gone";
    home.write(gone / "SKILL.md", "keep me\n");
    ASSERT_EQ(::mkfifo((gone / "pipe").c_str(), 0600), 0);
    // Reading the pipe would wait for a writer for ever.
    const auto id = recorded(p, "delete", [&] { ASSERT_TRUE(paths::remove_tree(gone)); });
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(fs::exists(gone));
    auto undone = history::undo(p, id);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), "The copy of " + (gone / "pipe").native() + " made before this change is missing; nothing was restored.");
    EXPECT_FALSE(fs::exists(gone));
}

TEST(History, KilledOperationLeavesAJournalThatReads) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    const auto before = snapshot(home);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        history::ChangeScope scope(p, "save", "Saved server github");
        (void)paths::atomic_write(home.root() / ".claude.json", "{}\n");
        (void)paths::atomic_write(home.root() / ".cursor/commands/x.md", "new\n");
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto changes = history::list(p, std::nullopt, 10);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].complete);
    EXPECT_EQ(changes[0].files.size(), 3u);  // .claude.json, the new folder, the command file
    auto undone = history::undo(p, changes[0].id);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(snapshot(home), before);
}

TEST(History, OperationsThatChangeNothingLeaveNoRecord) {
    FixtureHome home;
    const auto p = home.paths();
    {
        history::ChangeScope scope(p, "save", "nothing");
        auto failed = registry::save_entry(p, entry(Kind::Mcp, "bad name!"), true);
        EXPECT_FALSE(failed);
    }
    EXPECT_TRUE(history::list(p, std::nullopt, 10).empty());

    // Saving an entry again as it is rewrites nothing that differs: no record, no copies left.
    populate(home);
    ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github"), true));
    auto saved = registry::get(p, saved_id(p, "github"));
    ASSERT_TRUE(saved);
    const auto backups = [&] { return files_below(p.store / "history"); };
    const auto backups_before = backups();
    const auto id = recorded(p, "save", [&] { ASSERT_TRUE(registry::save_entry(p, *saved, true)); });
    EXPECT_EQ(id, "");
    EXPECT_TRUE(history::list(p, std::nullopt, 10).empty());
    EXPECT_EQ(backups(), backups_before);
}

TEST(History, CleaningIsRecordedAsNotUndoable) {
    FixtureHome home;
    const auto p = home.paths();
    // The record names the first 1,000 paths deleted and counts them all.
    std::vector<std::string> deleted;
    for (int i = 0; i < 1200; ++i) deleted.push_back("/h/.claude/projects/p/" + std::to_string(i) + ".jsonl");
    const auto id = history::record_clean(p, {{"claude-transcripts", "claude-transcripts", Tool::Claude, 3, 2'500'000}}, deleted, 1500);
    ASSERT_TRUE(id);
    auto change = history::load(p, *id);
    EXPECT_EQ(change->summary, "Cleaned 3 files and freed 2.4 MB from Claude Code");
    EXPECT_FALSE(change->undoable);
    const auto detail = history::detail_json(p, *change);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["deleted"]["count"], 1500);
    ASSERT_EQ((*detail)["deleted"]["paths"].size(), 1000u);
    EXPECT_EQ((*detail)["deleted"]["paths"][999], deleted[999]);
    EXPECT_FALSE(history::summary_json(*change).contains("deleted"));  // the list stays light
    auto undone = history::undo(p, *id);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), "This change cannot be undone.");
}

TEST(History, CommandLine) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    std::ostringstream out, err;
    EXPECT_EQ(history::history_command(p, out, err), 0);
    EXPECT_EQ(out.str(), "No changes yet.\n");
    history::ChangeScope scope(p, "save", "Saved server github");
    ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github", {Tool::Claude}), true));
    const auto id = *scope.close();

    out.str("");
    EXPECT_EQ(history::history_command(p, out, err), 0);
    EXPECT_EQ(out.str().substr(0, id.size() + 2), id + "  ");
    EXPECT_NE(out.str().find("  Saved server github\n"), std::string::npos) << out.str();

    out.str("");
    EXPECT_EQ(history::undo_command(p, {"nope"}, out, err), 1);
    EXPECT_EQ(err.str(), "That change is not in the history.\n");
    err.str("");
    EXPECT_EQ(history::undo_command(p, {id}, out, err), 0);
    EXPECT_EQ(out.str(), "Undid: Saved server github\n");
    EXPECT_EQ(err.str(), "");
}

// A summary is text anyone who can write the data folder may have put there: the terminal gets
// its control characters as visible escapes, and no more than 500 characters of it.
TEST(History, CommandLineEscapesWhatASummaryHolds) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    const std::string evil = "Saved rule \x1b[2J\x1b[H\r\n20990101T000000000  2099-01-01 00:00  Forged\x7f\xc2\x9b caf\xc3\xa9";
    history::ChangeScope scope(p, "save", evil);
    ASSERT_TRUE(paths::atomic_write(home.root() / ".claude.json", "{}\n"));
    ASSERT_TRUE(scope.close());
    {
        history::ChangeScope longer(p, "save", std::string(2000, 'x'));
        ASSERT_TRUE(paths::atomic_write(home.root() / ".claude.json", "{\"a\": 1}\n"));
        ASSERT_TRUE(longer.close());
    }
    std::ostringstream out, err;
    ASSERT_EQ(history::history_command(p, out, err), 0);
    const std::string text = out.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << text;
    EXPECT_NE(text.find("  Saved rule \\x1b[2J\\x1b[H\\x0d\\x0a20990101T000000000  2099-01-01 00:00  Forged\\x7f\\u009b caf\xc3\xa9\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  " + std::string(500, 'x') + "\xE2\x80\xA6\n"), std::string::npos) << text;
}

// A zstd frame of `bytes`, declaring its size or not.
std::string frame(const std::string& bytes, bool declare_size = true) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress2(cctx, out.data(), out.size(), bytes.data(), bytes.size()));
    ZSTD_freeCCtx(cctx);
    return out;
}

// Records are input, not truth. Each edit below is refused by undo and by the detail, with an
// error naming the change, and nothing is written or shown: in records as they are kept now
// (copies in the object store) and, for the faults of a copy, in records of the older layout.
TEST(History, EditedRecordsAreRefused) {
    enum Layout { Objects = 1, Older = 2, Both = 3 };
    struct Edit {
        const char* name;
        int layouts;
        // `copy` is the file holding the Claude Code file's earlier bytes; `before` those bytes.
        std::function<void(const FixtureHome&, json& record, const fs::path& copy, const std::string& before)> edit;
        std::string reason;  // {path} is the Claude Code file
    };
    const std::vector<Edit> edits = {
        {"a copy outside the change's folder", Both,
         [](const FixtureHome&, json& r, const fs::path&, auto&) { r["files"][0]["before"]["copy"] = "backups/../../../../etc/passwd"; },
         "the copy of {path} lies outside the change's folder"},
        {"a copy in another change's folder", Both,
         [](const FixtureHome&, json& r, const fs::path&, auto&) { r["files"][0]["before"]["copy"] = "backups/20000101T000000000/.claude.json"; },
         "the copy of {path} lies outside the change's folder"},
        {"a copy outside the object folder", Objects,
         [](const FixtureHome&, json& r, const fs::path&, auto&) { r["files"][0]["before"]["copy"] = "history/objects/../../../../etc/passwd"; },
         "the copy of {path} lies outside the history's object folder"},
        {"the object of other bytes", Objects,
         [](const FixtureHome&, json& r, const fs::path&, auto&) { r["files"][0]["before"]["copy"] = r["files"][0]["after"]["copy"]; },
         "the copy of {path} lies outside the history's object folder"},
        {"a path Velmora never writes", Objects,
         [](const FixtureHome& home, json& r, const fs::path&, auto&) { r["files"][0]["path"] = (home.root() / ".bashrc").native(); },
         "{home}/.bashrc is not a file Velmora writes"},
        {"a path that climbs out of a tool folder", Objects,
         [](const FixtureHome& home, json& r, const fs::path&, auto&) {
             r["files"][0]["path"] = (home.root() / ".claude/../.profile").native();
         },
         "{home}/.claude/../.profile is not a file Velmora writes"},
        {"a set-user-id mode", Objects,
         [](const FixtureHome&, json& r, const fs::path&, auto&) { r["files"][0]["before"]["mode"] = 0104777; },
         "the mode of {path} is not a permission mode"},
        {"a copy replaced by a link to a file outside", Both,
         [](const FixtureHome& home, json&, const fs::path& copy, auto&) {
             const auto outside = home.write("outside/secret.txt", home.read(copy));  // the same size
             fs::remove(copy);
             fs::create_symlink(outside, copy);
         },
         "the copy of {path} is a link"},
        {"a copy's folder replaced by a link", Both,
         [](const FixtureHome& home, json&, const fs::path& copy, auto&) {
             const auto folder = copy.parent_path();
             fs::rename(folder, home.root() / "moved");
             fs::create_symlink(home.root() / "moved", folder);
         },
         "the copy of {path} is a link"},
        {"an oversized copy", Both,
         [](const FixtureHome&, json&, const fs::path& copy, auto&) { fs::resize_file(copy, 2ull << 30); },  // sparse: never read
         "the copy of {path} is not the size recorded"},
        {"a copy altered in place", Both,
         [](const FixtureHome& home, json&, const fs::path& copy, auto&) {
             std::string bytes = home.read(copy);
             bytes[bytes.size() - 2] = bytes[bytes.size() - 2] == 'x' ? 'y' : 'x';
             home.write(copy, bytes);
         },
         "the copy of {path} is not the bytes recorded"},
        {"a frame of other bytes of the same size", Objects,
         [](const FixtureHome& home, json&, const fs::path& copy, const std::string& before) {
             std::string other = before;
             other[other.size() / 2] ^= 1;
             home.write(copy, frame(other));
         },
         "the copy of {path} is not the bytes recorded"},
        {"a frame that declares another size", Objects,
         [](const FixtureHome& home, json&, const fs::path& copy, const std::string& before) { home.write(copy, frame(before + " ")); },
         "the copy of {path} is not the size recorded"},
        {"a frame that declares no size", Objects,
         [](const FixtureHome& home, json&, const fs::path& copy, const std::string& before) { home.write(copy, frame(before, false)); },
         "the copy of {path} is not the size recorded"},
    };
    for (const Layout layout : {Objects, Older})
        for (const auto& e : edits) {
            if (!(e.layouts & layout)) continue;
            SCOPED_TRACE(std::string(e.name) + (layout == Older ? " (older layout)" : ""));
            FixtureHome home;
            const auto p = home.paths();
            populate(home);
            const std::string before = home.read(".claude.json");
            auto id = recorded(p, "save", [&] {
                ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github", {Tool::Claude}), true));
            });
            if (layout == Older) id = history_test::to_old_layout(p, id);
            const fs::path record_file = p.store / "history" / id / "change.json";
            json record = json::parse(home.read(record_file));
            ASSERT_EQ(record["files"][0]["path"], (home.root() / ".claude.json").native());
            const fs::path copy = p.store / record["files"][0]["before"]["copy"].get<std::string>();
            EXPECT_EQ(copy.parent_path().parent_path().filename(), layout == Older ? "backups" : "objects");
            e.edit(home, record, copy, before);
            home.write(record_file, record.dump());

            std::string reason = e.reason;
            for (const auto& [word, value] : {std::pair{std::string("{path}"), (home.root() / ".claude.json").native()},
                                              std::pair{std::string("{home}"), home.root().native()}})
                if (const auto at = reason.find(word); at != std::string::npos) reason.replace(at, word.size(), value);
            const std::string refusal = "The record of change " + id + " was altered outside Velmora (" + reason +
                                        "); it is neither shown nor undone.";
            const auto snap = snapshot(home);
            auto undone = history::undo(p, id);
            ASSERT_FALSE(undone);
            EXPECT_EQ(undone.error(), refusal);
            EXPECT_EQ(snapshot(home), snap);  // bytes and modes: nothing restored, nothing made set-id

            auto change = history::load(p, id);
            if (!change) {
                EXPECT_EQ(change.error(), refusal);
                EXPECT_TRUE(history::list(p, std::nullopt, 10).empty());
            } else {
                auto detail = history::detail_json(p, *change);
                ASSERT_FALSE(detail);
                EXPECT_EQ(detail.error(), refusal);
            }
        }
}

// Every placement of a secret a tool file knows, each shown as a file made (every line added):
// the value never shows, the names around it do.
TEST(History, DiffsHideSecretsWhereverTheySit) {
    const std::string mask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
    // A one-line .mcp.json of 4 KB: long lines are diffed and masked like any other.
    std::string padding(4000, 'a');
    const std::string one_line = R"({"mcpServers":{"db":{"command":"run","args":[")" + padding +
                                 R"(","--password","pw-one-line"],"env":{"DATABASE_URL":"postgres://admin:Hunter2@db:5432/x","STRIPE_SK":"sk_live_51abc"}}}})";
    ASSERT_GT(one_line.size(), 4000u);
    struct Case {
        const char* name;
        std::string path;
        std::string text;
        std::vector<std::string> hidden;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"one-line .mcp.json", "/h/app/.mcp.json", one_line,
         {"Hunter2", "sk_live_51abc", "pw-one-line"}, {"\"DATABASE_URL\":\"" + mask + "\"", "\"STRIPE_SK\"", padding, "\"--password\",\"" + mask}},
        {"Claude Code: env and args over several lines", "/h/.claude.json",
         "{\n  \"mcpServers\": {\n    \"gh\": {\n      \"command\": \"npx\",\n      \"args\": [\n        \"--api-key\",\n"
         "        \"key-in-next-element\",\n        \"--client-secret=inline-secret\",\n        \"--verbose\"\n      ],\n"
         "      \"env\": {\"MODE\": \"mode-value-hidden\", \"N\": 5}\n    }\n  },\n  \"numStartups\": 12\n}\n",
         {"key-in-next-element", "inline-secret", "mode-value-hidden", "\"N\": 5"},
         {"\"--verbose\"", "\"MODE\": \"" + mask + "\"", "\"numStartups\": 12", "--client-secret=" + mask}},
        {"OpenCode JSONC: environment and headers, comments and trailing commas", "/h/.config/opencode/opencode.jsonc",
         "// mine\n{\n  \"mcp\": {\n    \"a\": {\"type\": \"local\", \"command\": [\"x\", \"--token\", \"tok-in-array\"],\n"
         "      \"environment\": {\"PLAIN\": \"env-plain\",},},\n    \"b\": {\"type\": \"remote\", \"url\": \"https://m.example/mcp?apikey=query-secret&region=eu\",\n"
         "      \"headers\": {\"X-Custom\": \"header-value\"},},\n  },\n  \"provider\": {\"p\": {\"options\": {\"apiKey\": \"provider-key\"}}},\n}\n",
         {"tok-in-array", "env-plain", "query-secret", "=eu", "header-value", "provider-key"},
         {"// mine", "\"PLAIN\"", "\"X-Custom\"", "apikey=" + mask + "&region=" + mask, "\"apiKey\""}},
        {"Cursor: bearer token in a header whose name says nothing", "/h/.cursor/mcp.json",
         "{\"mcpServers\": {\"r\": {\"url\": \"https://r.example/sse\", \"headers\": {\"X-Auth\": \"Bearer bearer-in-header\"}}}}\n",
         {"bearer-in-header", "Bearer"}, {"\"X-Auth\": \"" + mask + "\"", "https://r.example/sse"}},
        {"Codex: env sub-table, inline http_headers, dotted keys, a multi-line string", "/h/.codex/config.toml",
         "model = \"o3\"\n\n[mcp_servers.db]\ncommand = \"run\"\nargs = [\n  \"--password\",\n  \"toml-next-line\",\n]\n"
         "http_headers = { \"X-Key\" = \"inline-header\", Other = 'literal-header' }\nenv.DOTTED = \"dotted-value\"\n\n"
         "[mcp_servers.db.env]\nDATABASE_URL = \"postgres://admin:TomlPass@h/x\" # note\nMULTI = \"\"\"\nfirst-line-secret\n\"\"\"\n\n"
         "[mcp_servers.remote]\nurl = \"https://x.example/mcp\"\nbearer_token = \"codex-bearer\"\n\n[profiles.p]\nmodel = \"gpt\"\n",
         {"toml-next-line", "inline-header", "literal-header", "dotted-value", "TomlPass", "first-line-secret", "codex-bearer"},
         {"model = \"o3\"", "DATABASE_URL = \"" + mask + "\" # note", "\"X-Key\" = \"" + mask + "\"", "env.DOTTED = \"" + mask + "\"",
          "[profiles.p]", "model = \"gpt\""}},
        {"a file that does not parse gets the text rules", "/h/app/.mcp.json",
         "{\"mcpServers\": {\"x\": {\"command\": \"psql postgres://u:broken-pass@h/db --password broken-next\", \"GITHUB_TOKEN\": \"named-secret\",\n",
         {"broken-pass", "broken-next", "named-secret"}, {"postgres://u:" + mask + "@h/db", "\"GITHUB_TOKEN\": \"" + mask + "\""}},
        {"a skill's text: a hook line, an env assignment, a token as the user of a URL", "/h/.claude/skills/s/SKILL.md",
         "---\nname: s\n---\nRun `API_TOKEN=assigned-secret deploy --secret \"quoted next\"` then\n"
         "curl -H 'Authorization: Bearer md-bearer' https://ghp_usertoken@github.com/o/r.git\nmentions known-registry-value too\n",
         {"assigned-secret", "quoted next", "md-bearer", "ghp_usertoken", "known-registry-value"},
         {"API_TOKEN=" + mask, "--secret \"" + mask + "\"", "Bearer " + mask, "https://" + mask + "@github.com/o/r.git"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        history::FileRecord f;
        f.path = c.path;
        f.after.type = history::State::Type::File;
        f.after.size = c.text.size();
        const json j = history::detail::file_json(f, std::string(), c.text, {"known-registry-value"}, false);
        ASSERT_TRUE(j["diff"].is_string()) << j.dump();
        const std::string diff = j["diff"];
        for (const auto& secret : c.hidden) EXPECT_EQ(diff.find(secret), std::string::npos) << secret << "\n" << diff;
        for (const auto& text : c.kept) EXPECT_NE(diff.find(text), std::string::npos) << text << "\n" << diff;
    }
}

// A change of a secret value alone shows no value on either side.
TEST(History, ASecretChangedAloneShowsNoValue) {
    history::FileRecord f;
    f.path = "/h/.cursor/mcp.json";
    f.before.type = f.after.type = history::State::Type::File;
    f.after.size = 1;
    const json j = history::detail::file_json(f, "{\"mcpServers\": {\"x\": {\"env\": {\"K\": \"old-value\"}}}}\n",
                                              "{\"mcpServers\": {\"x\": {\"env\": {\"K\": \"new-value\"}}}}\n", {}, false);
    EXPECT_EQ(j["diff"], "--- /h/.cursor/mcp.json\n+++ /h/.cursor/mcp.json\n");
}

TEST(History, UnifiedDiff) {
    EXPECT_EQ(history::unified_diff("a\nb\nc\n", "a\nB\nc\n", "x", "x"),
              "--- x\n+++ x\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
    EXPECT_EQ(history::unified_diff("", "one\n", "/dev/null", "x"), "--- /dev/null\n+++ x\n@@ -0,0 +1,1 @@\n+one\n");
    EXPECT_EQ(history::unified_diff("a", "a\n", "x", "x"),
              "--- x\n+++ x\n@@ -1,1 +1,1 @@\n-a\n\\ No newline at end of file\n+a\n");
}

// --- Undo by member ---------------------------------------------------------------------------

// The tools rewrite their own files after a save (Claude Code its counters and projects, the
// user a rule or a server of their own): undo still takes out what the change wrote, keeps every
// other change, and leaves the files it needs not touch byte for byte.
TEST(UndoByMember, RewritesByTheToolsAndTheUserStay) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    home.write(".claude.json", "{\n  \"numStartups\": 7,\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  },\n  \"theme\": \"dark\"\n}\n");
    const auto id = recorded(p, "save", [&] {
        ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github"), true));
        permissions::Rule rule{"Bash(git status)", std::nullopt, Scope::Global, model::PermissionEffect::Allow};
        ASSERT_TRUE(permissions::sync(p, rule, {}, false, false));
    });
    ASSERT_FALSE(id.empty());

    // Claude Code writes the whole file again, its own way, with more in it.
    json claude = json::parse(home.read(".claude.json"));
    claude["numStartups"] = 8;
    claude["projects"]["/p/new"] = {{"allowedTools", json::array()}, {"hasTrustDialogAccepted", true}};
    claude["mcpServers"]["mine"] = {{"command", "mine"}};
    home.write(".claude.json", claude.dump(2) + "\n");
    // The user adds a rule of their own through the link, and a server to Codex's config.
    json settings = json::parse(home.read(".claude/settings.json"));
    settings["permissions"]["allow"].push_back("Bash(npm test)");
    home.write("dotfiles/claude-settings.json", settings.dump(4) + "\n");
    home.write(".codex/config.toml", home.read(".codex/config.toml") + "\n[mcp_servers.later]\ncommand = \"l\"\n");
    const auto rewritten = snapshot(home);

    const auto checks = history::can_undo(p, {*history::load(p, id)});
    EXPECT_TRUE(checks[0].can) << checks[0].reason;
    auto undone = history::undo(p, id);
    ASSERT_TRUE(undone) << undone.error();

    json want_claude = claude;
    want_claude["mcpServers"].erase("github");
    EXPECT_EQ(json::parse(home.read(".claude.json")), want_claude);
    EXPECT_NE(home.read(".claude.json").find("\n  \"numStartups\": 8,\n"), std::string::npos) << "Claude Code's layout stays";
    EXPECT_EQ(json::parse(home.read(".claude/settings.json"))["permissions"]["allow"], json({"Bash(ls)", "Bash(npm test)"}));
    EXPECT_TRUE(fs::is_symlink(home.root() / ".claude/settings.json"));
    EXPECT_EQ(home.read(".codex/config.toml"), "# mine\nmodel = \"o3\"\n\n[mcp_servers.keep]\ncommand = \"k\"\n\n[mcp_servers.later]\ncommand = \"l\"\n");
    EXPECT_EQ(home.read(".cursor/mcp.json"), "{\"mcpServers\": {}}\n");  // not rewritten: whole, exactly
    EXPECT_TRUE(registry::load(p)->entries.empty());

    // Undoing the undo gives the rewritten files back exactly.
    ASSERT_TRUE(history::undo(p, undone->id));
    EXPECT_EQ(snapshot(home), rewritten);
}

// An outside edit of ~/.claude.json, each of the same size as the file it replaces where that
// matters: Velmora's member changed refuses (naming it) and writes nothing; anything else keeps
// the edit.
TEST(UndoByMember, TheMemberItselfChangedRefusesAndNamesIt) {
    struct Edit {
        const char* name;
        std::function<std::string(std::string)> edit;
        std::string refusal;  // empty: undo works; {path} is ~/.claude.json
    };
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::vector<Edit> edits = {
        {"a counter, same size", [&](std::string t) { return replaced(t, "\"numStartups\": 7", "\"numStartups\": 8"); }, ""},
        {"the saved server's argument, same size",
         [&](std::string t) { return replaced(t, "\"server-github\"", "\"server-gitlab\""); },
         "{path}: the server github changed after this change; nothing was restored."},
        {"the saved server taken out by the user",
         [&](std::string t) {
             json j = json::parse(t);
             j["mcpServers"].erase("github");
             return j.dump(2);
         },
         "{path}: the server github changed after this change; nothing was restored."},
        {"no longer JSON", [](std::string t) { return t + "}"; }, "{path} changed after this change; nothing was restored."},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        FixtureHome home;
        const auto p = home.paths();
        populate(home);
        home.write(".claude.json", "{\n  \"numStartups\": 7,\n  \"mcpServers\": {}\n}\n");
        const auto id = recorded(p, "save", [&] { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github", {Tool::Claude}), true)); });
        const std::string saved = home.read(".claude.json");
        const std::string edited = e.edit(saved);
        home.write(".claude.json", edited);
        const auto before = snapshot(home);
        const std::string path = (home.root() / ".claude.json").native();
        std::string refusal = e.refusal;
        if (const auto at = refusal.find("{path}"); at != std::string::npos) refusal.replace(at, 6, path);

        const auto check = history::can_undo(p, {*history::load(p, id)})[0];
        auto undone = history::undo(p, id);
        if (refusal.empty()) {
            EXPECT_TRUE(check.can) << check.reason;
            ASSERT_TRUE(undone) << undone.error();
            EXPECT_EQ(home.read(".claude.json"), "{\n  \"numStartups\": 8,\n  \"mcpServers\": {}\n}\n");
            continue;
        }
        EXPECT_FALSE(check.can);
        EXPECT_EQ(check.reason, refusal.substr(0, refusal.size() - std::string("; nothing was restored.").size()) + ".");
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error(), refusal);
        EXPECT_EQ(snapshot(home), before);
    }
}

// A later change of the same server or saved entry is named as the one to undo first; a later
// change of something else stands in nobody's way. The registry is never the file to blame.
TEST(UndoByMember, ALaterChangeOfTheSameMemberIsNamed) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    const auto first = recorded(p, "save", [&] {
        ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "github", {Tool::Claude, Tool::Codex}), true));
        ASSERT_TRUE(registry::save_entry(p, entry(Kind::Skill, "found"), false));
    });
    const auto unrelated = recorded(p, "save", [&] { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Mcp, "other2", {Tool::Claude}), true)); });
    const auto second = recorded(p, "save", [&] {
        auto e = registry::get(p, saved_id(p, "github"));
        e->args = {"-y", "server-github@2"};
        ASSERT_TRUE(registry::save_entry(p, *e, true));
    });
    const auto third = recorded(p, "save", [&] {
        auto e = registry::get(p, saved_id(p, "found"));
        e->description = "Changed later";
        ASSERT_TRUE(registry::save_entry(p, *e, false));
    });
    std::vector<history::Change> changes;
    for (const auto& id : {first, unrelated, second, third}) changes.push_back(*history::load(p, id));
    const auto checks = history::can_undo(p, changes);
    EXPECT_FALSE(checks[0].can);
    EXPECT_EQ(checks[0].undo_first, third);  // the newest that stands in the way goes first
    EXPECT_EQ(checks[0].reason.rfind("Undo the later change \u201c" + changes[3].summary + "\u201d first: it changed the saved entry found again.", 0), 0u)
        << checks[0].reason;
    EXPECT_TRUE(checks[1].can) << checks[1].reason;
    EXPECT_TRUE(checks[2].can) << checks[2].reason;
    EXPECT_TRUE(checks[3].can) << checks[3].reason;

    ASSERT_TRUE(history::undo(p, third));
    auto refused = history::undo(p, first);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Undo the later change \u201c" + changes[2].summary + "\u201d first: it changed the server github in " +
                                   (home.root() / ".claude.json").native() + " again; nothing was restored.");
    EXPECT_EQ(refused.error().find("registry.json"), std::string::npos);
    ASSERT_TRUE(history::undo(p, second));
    ASSERT_TRUE(history::undo(p, first)) << "once the later ones are undone";
    auto reg = registry::load(p);
    ASSERT_EQ(reg->entries.size(), 1u);
    EXPECT_EQ(reg->entries[0].name, "other2");
    EXPECT_EQ(json::parse(home.read(".claude.json"))["mcpServers"], json::parse(R"({"other": {"command": "x"}, "other2": {"type": "stdio", "command": "npx", "args": ["-y", "server-github"], "env": {"GITHUB_TOKEN": "ghp_secret_value_123"}}})"));
}

// Entries deleted together come back each at its old place, around one saved since.
TEST(UndoByMember, SeveralRegistryEntriesComeBackInTheirOrder) {
    FixtureHome home;
    const auto p = home.paths();
    populate(home);
    for (const char* name : {"one", "two", "three", "four"}) ASSERT_TRUE(registry::save_entry(p, entry(Kind::Skill, name), false));
    const auto deleted = recorded(p, "delete", [&] {
        for (const char* name : {"three", "one", "four"}) ASSERT_TRUE(registry::delete_entry(p, saved_id(p, name)));
    });
    recorded(p, "save", [&] { ASSERT_TRUE(registry::save_entry(p, entry(Kind::Skill, "later"), false)); });
    ASSERT_TRUE(history::undo(p, deleted));
    std::vector<std::string> names;
    const auto reg = registry::load(p);
    for (const auto& e : reg->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three", "four", "later"}));
}

}  // namespace
