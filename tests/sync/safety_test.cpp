// The safety nets of writing tool files: in-place edits, backups, all-or-nothing operations, the
// re-check before a file is replaced, and the final comparisons of both text editors.
#include <fstream>
#include <gtest/gtest.h>

#include <chrono>

#include "paths/json_edit.h"
#include "paths/toml.h"
#include "sync/sync.h"
#include "sync/toml_edit.h"
#include "helpers.h"

namespace corvane {

using model::Entry;
using model::Kind;
using model::Scope;
using model::Tool;
using sync_test::mcp;
using testing_support::FixtureHome;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> backups_of(const fs::path& store) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(store / "backups", ec)) return out;
    for (const auto& item : fs::recursive_directory_iterator(store / "backups"))
        if (!item.is_directory()) out.push_back(item.path());
    std::sort(out.begin(), out.end());
    return out;
}

const char* const kClaude = "{\n    \"numStartups\": 3,\n    \"mcpServers\": {\n        \"mine\": {\"command\": \"m\"}\n    }\n}\n";
const char* const kCursor = "{\n  // the user's servers\n  \"mcpServers\": {\n    \"figma\": { \"url\": \"https://f\" }\n  }\n}\n";
const char* const kOpenCode =
    "{\n  // OpenCode settings\n  \"theme\": \"dark\",\n  \"permission\": {\n    \"npm run *\": \"allow\",\n"
    "    \"npm *\": \"ask\",\n  },\n}\n";
const char* const kCodex = "# my Codex settings\nmodel = \"o3\"\n\n[mcp_servers.user]\ncommand = \"u\" # mine\n";

void write_user_files(const FixtureHome& home) {
    home.write(".claude.json", kClaude);
    home.write(".cursor/mcp.json", kCursor);
    home.write(".config/opencode/opencode.jsonc", kOpenCode);
    home.write(".codex/config.toml", kCodex);
}

}  // namespace

// Publishing keeps every byte it does not own; each writer's backup holds the bytes from before.
TEST(Safety, WritersEditInPlaceAndBackUpTheExactBytes) {
    FixtureHome home;
    write_user_files(home);
    auto e = mcp("docs");
    auto done = sync::publish(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();

    EXPECT_EQ(home.read(".claude.json"),
              "{\n    \"numStartups\": 3,\n    \"mcpServers\": {\n        \"mine\": {\"command\": \"m\"},\n"
              "        \"docs\": {\n            \"type\": \"stdio\",\n            \"command\": \"npx\",\n"
              "            \"args\": [\n                \"-y\",\n                \"srv\"\n            ]\n        }\n    }\n}\n");
    EXPECT_EQ(home.read(".cursor/mcp.json"),
              "{\n  // the user's servers\n  \"mcpServers\": {\n    \"figma\": { \"url\": \"https://f\" },\n"
              "    \"docs\": {\n      \"command\": \"npx\",\n      \"args\": [\n        \"-y\",\n        \"srv\"\n      ]\n"
              "    }\n  }\n}\n");
    const std::string opencode = home.read(".config/opencode/opencode.jsonc");
    EXPECT_EQ(opencode.rfind(std::string(kOpenCode).substr(0, std::string(kOpenCode).size() - 3), 0), 0u) << opencode;
    EXPECT_EQ(home.read(".codex/config.toml").rfind(kCodex, 0), 0u);

    // One backup per changed file, each with the file's bytes from before (comments included).
    std::map<std::string, std::string> backed;
    for (const auto& b : backups_of(home.paths().store)) backed[b.filename().string()] = home.read(b);
    EXPECT_EQ(backed.size(), 4u);
    EXPECT_EQ(backed[".claude.json"], kClaude);
    EXPECT_EQ(backed["mcp.json"], kCursor);
    EXPECT_EQ(backed["opencode.jsonc"], kOpenCode);
    EXPECT_EQ(backed["config.toml"], kCodex);

    // Publishing again changes nothing: no file is written, no backup made.
    const auto before = backups_of(home.paths().store).size();
    done = sync::publish(home.paths(), e);
    ASSERT_TRUE(done.has_value()) << done.error();
    for (const auto& a : *done) EXPECT_EQ(a.action, "kept") << a.path;
    EXPECT_EQ(backups_of(home.paths().store).size(), before);

    // Removing a server a file never held leaves that file alone.
    auto other = mcp("other");
    other.targets = {Tool::OpenCode};
    done = sync::remove_entry(home.paths(), other);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].action, "absent");
    EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"), opencode);
    EXPECT_EQ(backups_of(home.paths().store).size(), before);
}

TEST(Safety, AFileThatCannotBeEditedChangesNothing) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::string error_part;
    };
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::vector<Case> cases = {
        {"Cursor file that is not JSON", ".cursor/mcp.json", "{ nope", ".cursor/mcp.json: "},
        {"Claude Code file nested 100,000 levels deep", ".claude.json", "{\"x\": " + deep + "}\n",
         ".claude.json: nested deeper than 512 levels"},
        {"Codex file that is not TOML", ".codex/config.toml", "a = [", ".codex/config.toml: codex config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureHome home;
        write_user_files(home);
        home.write(c.file, c.content);
        auto done = sync::publish(home.paths(), mcp("docs"));
        ASSERT_FALSE(done.has_value());
        EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
        if (std::string(c.file) != ".claude.json") {
            EXPECT_EQ(home.read(".claude.json"), kClaude);
        }
        if (std::string(c.file) != ".codex/config.toml") {
            EXPECT_EQ(home.read(".codex/config.toml"), kCodex);
        }
        EXPECT_EQ(home.read(".config/opencode/opencode.jsonc"), kOpenCode);
        EXPECT_EQ(home.read(c.file), c.content);
        EXPECT_TRUE(backups_of(home.paths().store).empty());
    }
}

TEST(Safety, AFailedBackupStopsTheWrite) {
    FixtureHome home;
    write_user_files(home);
    // A file where the backup folder belongs: no backup can be made.
    fs::create_directories(home.paths().store);
    std::ofstream(home.paths().store / "backups") << "not a folder";
    auto done = sync::publish(home.paths(), mcp("docs"));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(home.read(".claude.json"), kClaude);
    EXPECT_EQ(home.read(".cursor/mcp.json"), kCursor);
    EXPECT_EQ(home.read(".codex/config.toml"), kCodex);
}

TEST(Safety, BackupsArePrivateKeepModesAndNeverOverwriteEachOther) {
    FixtureHome home;
    const auto file = home.write(".claude.json", "{\"a\": 1}\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto store = home.paths().store;
    // The same stamp twice, as two backups within one millisecond would get.
    auto first = paths::backup_file(store, file, "20260101T000000000");
    home.write(".claude.json", "{\"a\": 2}\n");
    auto second = paths::backup_file(store, file, "20260101T000000000");
    ASSERT_TRUE(first.has_value() && *first) << first.error();
    ASSERT_TRUE(second.has_value() && *second) << second.error();
    EXPECT_NE(**first, **second);
    EXPECT_EQ(home.read(**first), "{\"a\": 1}\n");
    EXPECT_EQ(home.read(**second), "{\"a\": 2}\n");
    EXPECT_EQ(sync_test::mode_of(**first), 0600u);
    EXPECT_EQ(sync_test::mode_of(store / "backups"), 0700u);
    EXPECT_EQ(sync_test::mode_of((*first)->parent_path()), 0700u);

    // A link is recorded as a link: its target path.
    const auto link = home.symlink(home.root() / "dotfiles/lint", ".claude/skills/lint");
    auto recorded = paths::backup_entry(store, link);
    ASSERT_TRUE(recorded.has_value() && *recorded) << recorded.error();
    EXPECT_TRUE(fs::is_symlink(**recorded));
    EXPECT_EQ(fs::read_symlink(**recorded), home.root() / "dotfiles/lint");
}

// A server's secret values never land in a file other accounts can read: such a file is narrowed
// to its owner when the values go in (and says so); a file written without secrets keeps its mode.
TEST(Safety, SecretsNarrowAFileOthersCouldRead) {
    FixtureHome home;
    write_user_files(home);
    const std::vector<fs::path> files{home.root() / ".claude.json", home.root() / ".cursor/mcp.json",
                                      home.root() / ".config/opencode/opencode.jsonc", home.root() / ".codex/config.toml"};
    for (const auto& f : files) fs::permissions(f, static_cast<fs::perms>(0644));

    Entry plain = mcp("plain");
    auto kept = sync::publish(home.paths(), plain);
    ASSERT_TRUE(kept) << kept.error();
    for (const auto& f : files) EXPECT_EQ(sync_test::mode_of(f), 0644u) << f;

    Entry secret = mcp("secret");
    secret.env = {{"API_KEY", "sk-live-123"}};
    auto written = sync::publish(home.paths(), secret);
    ASSERT_TRUE(written) << written.error();
    for (const auto& f : files) EXPECT_EQ(sync_test::mode_of(f), 0600u) << f;
    std::size_t said = 0;
    for (const auto& a : *written)
        if (a.detail.ends_with(" Now readable only by you (mode 0600), as it holds secret values.")) ++said;
    EXPECT_EQ(said, files.size());

    // Headers of a remote server count as secrets too; a file already private is left as it is.
    fs::permissions(files[1], static_cast<fs::perms>(0640));
    Entry remote = mcp("remote");
    remote.command.clear();
    remote.args.clear();
    remote.url = "https://r.test/mcp";
    remote.transport = "http";
    remote.headers = {{"Authorization", "Bearer x"}};
    remote.targets = {Tool::Cursor};
    ASSERT_TRUE(sync::publish(home.paths(), remote));
    EXPECT_EQ(sync_test::mode_of(files[1]), 0600u);
}

// A running tool may rewrite its file between our read and our replace: the edit is made again
// on the new content, so neither change is lost.
TEST(Safety, AFileRewrittenMeanwhileIsEditedAgain) {
    FixtureHome home;
    write_user_files(home);
    const auto claude = home.root() / ".claude.json";
    static fs::path target;
    target = claude;
    paths::set_commit_hook_for_tests([](const fs::path& p) {
        if (p != target) return;
        std::ofstream(p, std::ios::trunc) << "{\n    \"numStartups\": 4,\n    \"mcpServers\": {}\n}\n";
    });
    auto e = mcp("docs");
    e.targets = {Tool::Claude};
    auto done = sync::publish(home.paths(), e);
    paths::set_commit_hook_for_tests(nullptr);
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto tree = nlohmann::json::parse(home.read(claude));
    EXPECT_EQ(tree["numStartups"], 4);
    EXPECT_TRUE(tree["mcpServers"].contains("docs"));
    EXPECT_FALSE(tree["mcpServers"].contains("mine"));  // the tool's own rewrite stands
}

TEST(Safety, FinalComparisonsRefuseAnEditThatCameOutWrong) {
    FixtureHome home;
    write_user_files(home);
    auto e = mcp("docs");
    e.targets = {Tool::Codex};
    sync::toml_edit::set_fault_for_tests([](std::string& text) { text += "extra = 1\n"; });
    auto done = sync::publish(home.paths(), e);
    sync::toml_edit::set_fault_for_tests(nullptr);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find("did not come out as intended"), std::string::npos) << done.error();
    EXPECT_EQ(home.read(".codex/config.toml"), kCodex);

    e.targets = {Tool::Cursor};
    paths::json_edit::set_fault_for_tests([](std::string& text) { text.insert(text.rfind('}'), ",\"x\":1"); });
    done = sync::publish(home.paths(), e);
    paths::json_edit::set_fault_for_tests(nullptr);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(home.read(".cursor/mcp.json"), kCursor);
    EXPECT_TRUE(backups_of(home.paths().store).empty());
}

// Adding and removing Codex servers again and again leaves the file as it was.
TEST(Safety, CodexRemovalsTakeTheirBlankLine) {
    FixtureHome home;
    write_user_files(home);
    for (int round = 0; round < 3; ++round)
        for (const char* name : {"a", "b"}) {
            auto e = mcp(name);
            e.targets = {Tool::Codex};
            ASSERT_TRUE(sync::publish(home.paths(), e).has_value());
        }
    for (const char* name : {"a", "b"}) {
        auto e = mcp(name);
        e.targets = {Tool::Codex};
        ASSERT_TRUE(sync::remove_entry(home.paths(), e).has_value());
    }
    EXPECT_EQ(home.read(".codex/config.toml"), kCodex);
}

// Removing a long server table takes time in proportion to its length.
TEST(Safety, CodexRemovalOfALongTableIsLinear) {
    std::string text = "[mcp_servers.big]\ncommand = \"x\"\n";
    for (int i = 0; i < 6000; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    text += "\n[other]\na = 1\n";
    const auto start = std::chrono::steady_clock::now();
    auto out = sync::toml_edit::remove_server(text, "big");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, "[mcp_servers]\n\n[other]\na = 1\n");
    // Quadratic or worse work would take minutes here; linear work takes well under a second.
    EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace corvane
