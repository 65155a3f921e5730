// The archive: copies that give back every byte and time, take only what was added, outlive
// their source (listed, searched, read), and restore without ever replacing another file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "helpers.h"
#include "sessions/archive.h"
#include "sessions/index.h"
#include "sessions/search.h"

namespace {

using namespace sessions;
using sessions_test::claude_line;
using sessions_test::codex_line;
using sessions_test::cursor_line;
using sessions_test::jsonl;
using sessions_test::set_mtime;
using testing_support::FixtureHome;
namespace fs = std::filesystem;

constexpr model::Tool kAll[] = {model::Tool::Claude, model::Tool::Codex, model::Tool::OpenCode, model::Tool::Cursor};

std::int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What any zstd tool gives back from a copy.
std::string zstd_expand(const std::string& compressed) {
    std::string out;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    std::string buffer(1 << 16, '\0');
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        const std::size_t r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r)) break;
        out.append(buffer.data(), o.pos);
    }
    ZSTD_freeDCtx(d);
    return out;
}

// A seeded run of edits, archives, deletions and restores over transcripts of every tool: after
// each archive every copy expands to the transcript's bytes, an append is stored as what was
// added, and every restore gives back the bytes, the modification time and the mode.
TEST(Archive, SeededRunKeepsEveryByteAndTime) {
    FixtureHome home;
    const auto paths = home.paths();
    const std::vector<std::pair<model::Tool, fs::path>> files = {
        {model::Tool::Claude, ".claude/projects/-work-app/0b1c2d3e-0000-4000-8000-000000000001.jsonl"},
        {model::Tool::Claude, ".claude/projects/-work-my app/it's here.jsonl"},
        {model::Tool::Codex, ".codex/sessions/2025/01/02/rollout-a.jsonl"},
        {model::Tool::Codex, ".codex/archived_sessions/rollout-b.jsonl"},
        {model::Tool::Cursor, ".cursor/projects/p/agent-transcripts/c1/c1.jsonl"},
        {model::Tool::OpenCode, ".local/share/opencode/storage/session/p/ses_1.json"},
    };
    // CORVANE_ARCHIVE_SEED=n and CORVANE_ARCHIVE_STEPS=n run other and longer sequences locally.
    const auto env_number = [](const char* name, unsigned fallback) {
        const char* v = std::getenv(name);
        return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
    };
    const unsigned seed = env_number("CORVANE_ARCHIVE_SEED", 20261215);
    const int steps = static_cast<int>(env_number("CORVANE_ARCHIVE_STEPS", 120));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto some_text = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
        return out;
    };
    std::map<fs::path, std::string> content;  // what each transcript holds (absent: deleted)
    std::map<fs::path, model::Tool> tool_of;
    for (const auto& [tool, relative] : files) {
        tool_of[home.root() / relative] = tool;
        content[home.root() / relative] = jsonl({claude_line("user", "start " + some_text(40))});
        home.write(relative, content[home.root() / relative]);
        ::chmod((home.root() / relative).c_str(), 0640);
    }
    std::map<fs::path, std::pair<std::string, std::int64_t>> archived;  // bytes and time as archived
    int restores = 0, appends_archived = 0;

    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto& [tool, relative] = files[rng() % files.size()];
        const fs::path path = home.root() / relative;
        switch (rng() % 6) {
            case 0:
            case 1:  // the tool appends a line
                if (content.contains(path)) {
                    content[path] += jsonl({claude_line(rng() % 2 ? "user" : "assistant", some_text(1 + rng() % 3000))});
                    home.write(path, content[path]);
                    set_mtime(path, 1700000000 + step);
                }
                break;
            case 2:  // rewritten in place (compacted)
                if (content.contains(path)) {
                    content[path] = jsonl({claude_line("user", "compacted " + some_text(50))});
                    home.write(path, content[path]);
                }
                break;
            case 3: {  // archive everything
                auto report = archive_files(paths, archivable_files(paths, kAll));
                ASSERT_TRUE(report) << report.error();
                EXPECT_TRUE(report->failures.empty()) << report->failures.front();
                appends_archived += static_cast<int>(report->updated);
                for (const auto& [p, bytes] : content) {
                    const auto copy = find_copy(paths, tool_of[p], p);
                    ASSERT_TRUE(copy) << p;
                    EXPECT_EQ(copy->bytes, bytes.size());
                    EXPECT_EQ(copy->modified_ns, mtime_ns(p));
                    EXPECT_EQ(zstd_expand(home.read(copy->copy)), bytes) << p;
                    archived[p] = {bytes, mtime_ns(p)};
                }
                break;
            }
            case 4:  // the tool deletes it
                if (content.contains(path) && archived.contains(path)) {
                    fs::remove(path);
                    content.erase(path);
                }
                break;
            case 5:  // restore
                if (!content.contains(path) && archived.contains(path)) {
                    auto restored = restore(paths, model::display(path));
                    ASSERT_TRUE(restored) << restored.error();
                    EXPECT_EQ(home.read(path), archived[path].first);
                    EXPECT_EQ(mtime_ns(path), archived[path].second);
                    EXPECT_EQ(mode_of(path), 0640u);
                    content[path] = archived[path].first;
                    ++restores;
                }
                break;
        }
    }
    EXPECT_GE(restores, 3);
    EXPECT_GE(appends_archived, 3);
}

TEST(Archive, StoresOnlyWhatWasAdded) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto file = home.write(".claude/projects/-w/a.jsonl", jsonl({claude_line("user", std::string(200000, 'x'))}));
    const SessionFile one[] = {{model::Tool::Claude, file}};
    auto first = archive_files(paths, one);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stored, 1u);
    const auto copy = *copy_path(paths, model::Tool::Claude, file);
    const auto size_before = fs::file_size(copy);

    auto again = archive_files(paths, one);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unchanged, 1u);
    EXPECT_EQ(fs::file_size(copy), size_before);

    const std::string added = jsonl({claude_line("assistant", "done")});
    home.write(file, home.read(file) + added);
    auto grown = archive_files(paths, one);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->updated, 1u);
    EXPECT_EQ(grown->read_bytes, added.size());
    EXPECT_LT(fs::file_size(copy) - size_before, 1000u);
    EXPECT_EQ(zstd_expand(home.read(copy)), home.read(file));

    // A file that only looks grown (its start changed) is stored again whole.
    std::string changed = home.read(file);
    changed[10] = 'Y';
    home.write(file, changed + "x");
    auto rewritten = archive_files(paths, one);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->stored, 1u);
    EXPECT_EQ(zstd_expand(home.read(copy)), changed + "x");
}

TEST(Archive, GoneSourceIsListedSearchedReadAndRestored) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto file = home.write(".claude/projects/-work-app/3f2a0000-0000-4000-8000-000000000000.jsonl",
                                 jsonl({claude_line("user", "Fix the flaky quokka parser", "/srv/app"),
                                        claude_line("assistant", "The quokka parser is fixed")}));
    set_mtime(file, 1600000000);
    const std::string bytes = home.read(file);
    const SessionFile one[] = {{model::Tool::Claude, file}};
    ASSERT_TRUE(archive_files(paths, one));
    fs::remove(file);

    const auto listed = search(paths, "", kAll);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].archived);
    EXPECT_EQ(listed[0].path, model::display(file));
    EXPECT_EQ(listed[0].modified, 1600000000u);
    EXPECT_EQ(listed[0].title, "Fix the flaky quokka parser");
    EXPECT_EQ(listed[0].bytes, bytes.size());

    const auto found = search(paths, "QUOKKA", kAll);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].archived);
    EXPECT_EQ(found[0].snippets.size(), 2u);
    EXPECT_EQ(found[0].resume, "cd '/srv/app' && claude --resume 3f2a0000-0000-4000-8000-000000000000");

    auto vector = vector_search(paths, "quokka parser", kAll);
    ASSERT_TRUE(vector) << vector.error();
    ASSERT_EQ(vector->hits.size(), 1u);
    EXPECT_TRUE(vector->hits[0].archived);
    EXPECT_EQ(vector->hits[0].resume, found[0].resume);

    auto read = messages(paths, model::Tool::Claude, model::display(file));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[1].text, "The quokka parser is fixed");

    // Another file in its place is never replaced; the same bytes are left as they are.
    home.write(file, "other");
    auto refused = restore(paths, model::display(file));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              model::display(file) + " exists and is not the archived conversation. Move it away first, then restore.");
    EXPECT_EQ(home.read(file), "other");
    home.write(file, bytes);
    EXPECT_TRUE(restore(paths, model::display(file)));
    fs::remove(file);

    ASSERT_TRUE(restore(paths, model::display(file)));
    EXPECT_EQ(home.read(file), bytes);
    EXPECT_EQ(mtime_ns(file), std::int64_t{1600000000} * 1000000000);
    // Back in place, the session is read from its own file again.
    EXPECT_FALSE(search(paths, "", kAll)[0].archived);

    EXPECT_EQ(restore(paths, model::display(home.root() / ".claude/projects/-w/none.jsonl")).error(),
              "There is no archived copy of " + model::display(home.root() / ".claude/projects/-w/none.jsonl") + ".");
}

TEST(Archive, RefusesPathsOutsideTheToolsFolders) {
    FixtureHome home;
    const auto paths = home.paths();
    EXPECT_FALSE(copy_path(paths, model::Tool::Claude, home.root() / ".claude/../.ssh/id_rsa"));
    EXPECT_FALSE(copy_path(paths, model::Tool::Claude, home.root() / ".codex/sessions/a.jsonl"));
    EXPECT_FALSE(copy_path(paths, model::Tool::Claude, "relative/a.jsonl"));
    EXPECT_EQ(*copy_path(paths, model::Tool::Codex, home.root() / ".codex/sessions/a.jsonl"),
              paths.store / "archive/codex/sessions/a.jsonl.zst");
    // A copy placed by hand under another tool's folder is not taken for this tool's session.
    home.write(paths.store / "archive/claude/x.jsonl.zst", "not a copy");
    EXPECT_TRUE(archived_copies(paths, kAll).empty());
    EXPECT_FALSE(restore(paths, model::display(home.root() / ".claude/x.jsonl")));
}

TEST(CodexArchivedSessions, AreListedSearchedAndArchived) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto rollout = home.write(".codex/archived_sessions/rollout-2025-01-01T00-00-00-0199a213-81c0-7800-8aa1-bbab2a035a53.jsonl",
                                    jsonl({codex_line("user", "Port the wombat scheduler")}));
    const model::Tool codex[] = {model::Tool::Codex};
    const auto files = session_files(paths, codex);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].second, rollout);
    const auto hits = search(paths, "wombat", kAll);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].resume, "codex resume 0199a213-81c0-7800-8aa1-bbab2a035a53");
    auto report = archive_files(paths, archivable_files(paths, codex));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->stored, 1u);
    EXPECT_TRUE(find_copy(paths, model::Tool::Codex, rollout));
}

}  // namespace
