#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>

#include "paths/json_edit.h"
#include "paths/paths.h"
#include "paths/platform_macos.h"
#include "paths/toml.h"
#include "testing/fixture_home.h"
#include "testing/permissions_bind.h"

namespace fs = std::filesystem;
using model::Scope;
using model::Tool;
using testing_support::FixtureHome;

namespace {

// The names in a folder, sorted (a temporary file left behind shows up here).
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct stat stat_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

TEST(PathsResolve, EnvironmentRules) {
    auto p = paths::Paths::resolve(std::nullopt, "/Users/x", std::nullopt, std::nullopt);
    EXPECT_EQ(p.home, "/Users/x");
    EXPECT_EQ(p.claude_settings, "/Users/x/.claude/settings.json");
    EXPECT_EQ(p.cursor_user_settings, p.cursor_support / "User/settings.json");
    EXPECT_EQ(p.system_root, "/");

    p = paths::Paths::resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p.home, ".");
    EXPECT_EQ(p.claude_json, "./.claude.json");

    p = paths::Paths::resolve("/h", std::nullopt, "/opt/codex", "/etc/oc");
    EXPECT_EQ(p.codex_config, "/opt/codex/config.toml");
    EXPECT_EQ(p.codex_prompts, "/opt/codex/prompts");
    EXPECT_EQ(p.opencode_dir, "/etc/oc");
    EXPECT_EQ(paths::locate(p.codex_config, p.home), std::make_pair(Scope::Project, std::optional<fs::path>("/opt/codex")));

    p = paths::Paths::resolve("", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p.claude_json, ".claude.json");
}

// The macOS locations (every platform's own are checked in platform_test.cpp).
TEST(PathsLocate, Table) {
    const fs::path home = "/Users/me";
    struct Case {
        fs::path path;
        Scope scope;
        std::optional<fs::path> project;
    };
    const std::vector<Case> cases{
        {"/Users/me/.claude.json", Scope::Global, std::nullopt},
        {"/Users/me/.claude.json.backup", Scope::Global, std::nullopt},
        {"/Users/me/.claude/skills/x/SKILL.md", Scope::Global, std::nullopt},
        {"/Users/me/.local/share/cursor-agent/x", Scope::Global, std::nullopt},
        {"/Users/me/Library/Application Support/Cursor/User/settings.json", Scope::Global, std::nullopt},
        {"/code/app/.cursor/mcp.json", Scope::Project, "/code/app"},
        {"/code/app/.mcp.json", Scope::Project, "/code/app"},
        {"/code/app/sub/.claude/settings.json", Scope::Project, "/code/app/sub"},
        {"/code/app/.codex/.claude/x", Scope::Project, "/code/app"},
        {"/Users/me/.claudette/x.json", Scope::Project, "/Users/me/.claudette"},
        {"x.json", Scope::Project, "x.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto [scope, project] = paths::locate(c.path, home, paths::macos_table::kTable);
        EXPECT_EQ(scope, c.scope);
        EXPECT_EQ(project, c.project);
    }
}

TEST(PathsToolOfPath, FirstMatchWins) {
    const std::vector<std::pair<fs::path, std::optional<Tool>>> cases{
        {"/p/claude-helpers/x.json", Tool::Claude}, {"/p/OpenCode/x.json", Tool::OpenCode},
        {"/p/Cursor/x.json", Tool::Cursor},          {"/p/.claude/opencode.json", Tool::Claude},
        {"/p/notes.json", std::nullopt},             {"/p/codex/config.toml", Tool::Codex},
        {"/p/.cursor/mcp.json", Tool::Cursor},       {"/p/CURSOR/x", std::nullopt},
    };
    for (const auto& [path, tool] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(paths::tool_of_path(path), tool);
    }
}

TEST(PathsStripComments, KeepsStringsDropsComments) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"u": "a//b"})", R"({"u": "a//b"})"},
        {"{\"a\": 1 // note\n}", "{\"a\": 1 \n}"},
        {"{/* x */\"a\": 2}", "{\"a\": 2}"},
        {R"({"q": "say \"/*hi*/\""})", R"({"q": "say \"/*hi*/\""})"},
        {R"({"b": "c:\\"} // tail)", R"({"b": "c:\\"} )"},
        {"1 /* unterminated", "1 "},
        {"a / b", "a / b"},
        {"x // to the end", "x "},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(paths::strip_json_comments(in), out);
    }
}

TEST(PathsReadJson, MissingCommentsAndErrors) {
    FixtureHome home;
    auto missing = paths::read_json(home.root() / "none.json");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, nlohmann::json::object());

    const auto good = home.write("a.json", "{\"u\": \"a//b\", // note\n \"z\": 1, \"b\": 2}");
    auto value = paths::read_json(good);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ((*value)["u"], "a//b");
    EXPECT_EQ(value->begin().key(), "b");  // sorted
    auto ordered = paths::read_json_ordered(good);
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(ordered->begin().key(), "u");  // file order

    const auto bad = home.write("bad.json", "{\"a\": 1,}");
    auto error = paths::read_json(bad);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().rfind(bad.string() + ": ", 0), 0u) << error.error();
    EXPECT_NE(error.error().find("line 1"), std::string::npos) << error.error();

    // The parser's echo of what it last read would carry a token into the message.
    const auto leaky = home.write("leaky.json", "{\"env\": {\"TOKEN\": \"sk-secret\\q\"}}");
    error = paths::read_json(leaky);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().find("sk-secret"), std::string::npos) << error.error();
    EXPECT_NE(error.error().find("line 1"), std::string::npos) << error.error();
}

// Some editors start a file with a UTF-8 byte-order mark: it is read past, and an edit through
// EditBatch keeps it and changes nothing else.
TEST(PathsReadJson, ByteOrderMarkIsReadAndKept) {
    const std::string bom = "\xEF\xBB\xBF";
    FixtureHome home;
    const std::string body = "{\n  \"theme\":   \"dark\",\n\n  \"mcpServers\": {}\n}\n";
    const auto settings = home.write(".claude/settings.json", bom + body);
    const auto state = home.write(".claude.json", bom + "{\"z\": 1, \"a\": 2}");
    for (const auto& file : {settings, state}) {
        SCOPED_TRACE(file.string());
        auto value = paths::read_json(file);
        ASSERT_TRUE(value.has_value()) << value.error();
        auto ordered = paths::read_json_ordered(file);
        ASSERT_TRUE(ordered.has_value()) << ordered.error();
        EXPECT_EQ(ordered->dump(), file == state ? R"({"z":1,"a":2})" : R"({"theme":"dark","mcpServers":{}})");
    }

    paths::EditBatch batch(home.root() / "store");
    auto added = batch.add(settings, [](const std::string& text, bool) {
        return paths::json_edit::edit(text, {}, [](paths::json_edit::Document& doc) {
            return doc.set({"mcpServers", "docs"}, nlohmann::ordered_json{{"command", "npx"}});
        });
    });
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_TRUE(batch.commit().has_value());
    EXPECT_EQ(home.read(settings),
              bom + "{\n  \"theme\":   \"dark\",\n\n  \"mcpServers\": {\n    \"docs\": {\n      \"command\": \"npx\"\n"
                    "    }\n  }\n}\n");
    ASSERT_EQ(batch.backups().size(), 1u);
    EXPECT_EQ(home.read(batch.backups().front()), bom + body);
}

// Only regular files are read: a FIFO would block the reader for ever and a link to /dev/zero
// would never end; a file above the cap is refused rather than loaded.
TEST(PathsReadText, OnlyRegularFilesUpToTheCap) {
    FixtureHome home;
    const fs::path fifo = home.root() / ".claude.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return paths::read_json(fifo); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the blocked reader so the test ends, then fail.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        pending.wait();
        FAIL() << "reading a FIFO blocked";
    }
    auto from_fifo = pending.get();
    ASSERT_FALSE(from_fifo.has_value());
    EXPECT_EQ(from_fifo.error(), fifo.string() + ": not a regular file");

    home.symlink("/dev/zero", "zero.json");
    auto zero = paths::read_text(home.root() / "zero.json");
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), "not a regular file");

    const fs::path big = home.write("big.json", "{}");
    fs::resize_file(big, paths::kMaxReadBytes + 1);  // sparse: no real data written
    auto too_big = paths::read_text(big);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), "file is larger than 32 MiB");
    fs::resize_file(big, paths::kMaxReadBytes);
    auto at_cap = paths::read_text(big);
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
    EXPECT_EQ(at_cap->size(), paths::kMaxReadBytes);

    auto folder = paths::read_text(home.root());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(PathsWhich, FirstRegularFileOnPath) {
    FixtureHome home;
    home.mkdir("a/tool");  // a folder of that name is not a program
    home.write("b/tool", "#!/bin/sh\n");
    home.write("c/tool", "#!/bin/sh\n");
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", ((home.root() / "a").string() + ":" + (home.root() / "b").string() + ":" + (home.root() / "c").string()).c_str(), 1);
    EXPECT_EQ(paths::which("tool"), home.root() / "b/tool");
    EXPECT_EQ(paths::which("nothing"), std::nullopt);
    unsetenv("PATH");
    EXPECT_EQ(paths::which("tool"), std::nullopt);
    setenv("PATH", saved.c_str(), 1);
}

TEST(PathsAtomicWrite, CreatesReplacesAndKeepsMode) {
    FixtureHome home;
    const auto target = home.root() / "deep/er/settings.json";
    ASSERT_TRUE(paths::atomic_write(target, "one").has_value());
    EXPECT_EQ(home.read(target), "one");

    ::chmod(target.c_str(), 0600);
    ASSERT_TRUE(paths::atomic_write(target, "two").has_value());
    EXPECT_EQ(home.read(target), "two");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});

    ASSERT_TRUE(paths::atomic_write(target, "three", 0640).has_value());
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(PathsAtomicWrite, WritesThroughSymlinks) {
    FixtureHome home;
    const auto real = home.write("dotfiles/claude/settings.json", "{}");
    const auto link = home.symlink("../dotfiles/claude/settings.json", ".claude/settings.json");
    ASSERT_TRUE(paths::atomic_write(link, "{\"a\":1}").has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(home.read(real), "{\"a\":1}");
}

// Whatever step fails (creating the temporary file, writing it, renaming it), the old file stays
// as it was and no temporary file is left beside it.
TEST(PathsAtomicWrite, FailureLeavesOldFileAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> arrange;
        std::function<void()> undo;
        bool onto_folder = false;
    };
    struct rlimit saved_limit{};
    ::getrlimit(RLIMIT_FSIZE, &saved_limit);
    std::optional<testing_support::PermissionsBind> bind;
    const std::vector<Case> cases = {
        {"read-only folder: no temporary file can be made",
         [&](const fs::path& folder) {
             ::chmod(folder.c_str(), 0555);
             bind.emplace();
         },
         [&] { bind.reset(); }},
        {"the write fails (file size limit)",
         [&](const fs::path&) {
             std::signal(SIGXFSZ, SIG_IGN);
             struct rlimit small = saved_limit;
             small.rlim_cur = 4;
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] {
             ::setrlimit(RLIMIT_FSIZE, &saved_limit);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
        {"the rename fails: a folder stands at the name", [](const fs::path&) {}, [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureHome home;
        const auto folder = home.mkdir("conf");
        const auto target = c.onto_folder ? home.write("conf/x.json/inside", "old").parent_path() : home.write("conf/x.json", "old");
        const auto before = names_in(folder);
        c.arrange(folder);
        auto result = paths::atomic_write(target, "new content");
        c.undo();
        ::chmod(folder.c_str(), 0755);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
        EXPECT_EQ(home.read(c.onto_folder ? target / "inside" : target), "old");
        EXPECT_EQ(names_in(folder), before);
    }
}

// A link planted beside the file (at the name an older version used for its temporary file, or
// any other) is never written through: a shared project folder must not let another account
// redirect Velmora's write into a file of the user's.
TEST(PathsAtomicWrite, NeverWritesThroughALinkBesideTheFile) {
    FixtureHome home;
    const auto secret = home.write("private/secret", "mine");
    const auto shared = home.mkdir("shared");
    const auto target = home.write("shared/.mcp.json", "{}");
    const std::vector<std::string> planted = {".mcp.json.crv-tmp", "..mcp.json.crv-tmp", ".mcp.json.tmp",
                                              ".mcp.json~", "..mcp.json.crv-XXXXXX"};
    for (const auto& name : planted) home.symlink(secret, shared / name);
    home.symlink(home.root() / "private/absent", shared / ".mcp.json.crv-tmp2");  // dangling
    const auto before = names_in(shared);

    for (int i = 0; i < 20; ++i) {
        const std::string bytes = "{\"n\": " + std::to_string(i) + "}\n";
        ASSERT_TRUE(paths::atomic_write(target, bytes).has_value());
        EXPECT_EQ(home.read(target), bytes);
    }
    EXPECT_EQ(home.read(secret), "mine");
    EXPECT_FALSE(home.exists("private/absent"));
    EXPECT_EQ(names_in(shared), before);
    for (const auto& name : planted) EXPECT_TRUE(fs::is_symlink(shared / name)) << name;
    EXPECT_FALSE(fs::is_symlink(target));
}

// A file with several hard links (a config kept in a dotfiles folder) is written in place, by
// every writer, so all its names keep showing the same bytes; its mode stays unless one is given.
TEST(PathsAtomicWrite, HardLinkedFileKeepsAllItsNames) {
    using Writer = std::function<std::expected<void, std::string>(const fs::path& store, const fs::path&, const std::string&)>;
    const std::vector<std::pair<const char*, Writer>> writers = {
        {"atomic_write", [](const fs::path&, const fs::path& p, const std::string& b) { return paths::atomic_write(p, b); }},
        {"EditBatch",
         [](const fs::path& store, const fs::path& p, const std::string& b) -> std::expected<void, std::string> {
             paths::EditBatch batch(store);
             auto added = batch.add(p, [&](const std::string&, bool) -> std::expected<std::string, std::string> { return b; });
             if (!added) return std::unexpected(added.error());
             return batch.commit();
         }},
    };
    for (const auto& [writer_name, write] : writers) {
        SCOPED_TRACE(writer_name);
        FixtureHome home;
        const auto kept = home.write("dotfiles/cursor-mcp.json", "{\"mcpServers\": {}}\n");
        const auto used = home.root() / ".cursor/mcp.json";
        fs::create_directories(used.parent_path());
        fs::create_hard_link(kept, used);
        const auto via_symlink = home.symlink(used, "link-to-mcp.json");
        ::chmod(kept.c_str(), 0640);
        const ino_t inode = stat_of(kept).st_ino;

        // Longer, then shorter than before (the rest cut off), through each of the names.
        const std::vector<std::pair<fs::path, std::string>> writes = {
            {used, "{\"mcpServers\": {\"docs\": {\"command\": \"npx\"}}}\n"},
            {kept, "{}\n"},
            {via_symlink, "{\"a\": 1}\n"},
        };
        for (const auto& [name, bytes] : writes) {
            SCOPED_TRACE(name.string());
            auto done = write(home.root() / "store", name, bytes);
            ASSERT_TRUE(done.has_value()) << done.error();
            EXPECT_EQ(home.read(kept), bytes);
            EXPECT_EQ(home.read(used), bytes);
            EXPECT_EQ(stat_of(used).st_ino, inode);
            EXPECT_EQ(stat_of(used).st_nlink, 2u);
            EXPECT_EQ(stat_of(used).st_mode & 07777, 0640u);
            EXPECT_TRUE(fs::is_symlink(via_symlink));
        }
        EXPECT_EQ(names_in(kept.parent_path()), std::vector<std::string>{"cursor-mcp.json"});
        EXPECT_EQ(names_in(used.parent_path()), std::vector<std::string>{"mcp.json"});
    }

    // A mode given still applies.
    FixtureHome home;
    const auto kept = home.write("a.json", "old");
    fs::create_hard_link(kept, home.root() / "b.json");
    ASSERT_TRUE(paths::atomic_write(kept, "new", 0600).has_value());
    EXPECT_EQ(home.read("b.json"), "new");
    EXPECT_EQ(stat_of(home.root() / "b.json").st_mode & 07777, 0600u);
}

TEST(PathsWriteJson, PrettySortedWithNewline) {
    FixtureHome home;
    const auto target = home.root() / "out.json";
    ASSERT_TRUE(paths::write_json(target, nlohmann::json::parse(R"({"b":[1],"a":{}})")).has_value());
    EXPECT_EQ(home.read(target), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}\n");
}

TEST(PathsBackup, CopiesIntoStampedFoldersNeverOverwriting) {
    FixtureHome home;
    const auto store = home.root() / "store";
    EXPECT_TRUE(paths::backup_file(store, home.root() / "missing.json").has_value());
    EXPECT_FALSE(home.exists(store));

    const auto a = home.write("a/settings.json", "first");
    const auto b = home.write("b/settings.json", "second");
    ::chmod(a.c_str(), 0600);
    ASSERT_TRUE(paths::backup_file(store, a).has_value());
    ASSERT_TRUE(paths::backup_file(store, b).has_value());

    std::vector<std::string> contents;
    for (const auto& folder : fs::directory_iterator(store / "backups")) {
        const std::string stamp = folder.path().filename().string();
        EXPECT_GE(stamp.size(), 18u);
        EXPECT_EQ(stamp[8], 'T');
        contents.push_back(home.read(folder.path() / "settings.json"));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

TEST(PathsToml, ParsesAndReportsPosition) {
    auto ok = paths::parse_toml("[mcp_servers.docs]\ncommand = \"npx\"\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)["mcp_servers"]["docs"]["command"].value_or(std::string()), "npx");
    auto bad = paths::parse_toml("a = \n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

TEST(PathsOpencodeConfig, PrefersJsonElseJsonc) {
    FixtureHome home;
    const auto p = home.paths();
    EXPECT_EQ(p.opencode_config_file(), p.opencode_dir / "opencode.jsonc");
    home.write(p.opencode_dir / "opencode.json", "{}");
    EXPECT_EQ(p.opencode_config_file(), p.opencode_dir / "opencode.json");
}
