// Sessions against a changing disk and odd data: folders that vanish or cannot be read during
// the walk, OpenCode rows that are not JSON, extreme rowids, FIFOs, and the search limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "helpers.h"
#include "sessions/index.h"
#include "sessions/internal.h"
#include "sessions/search.h"
#include "testing/permissions_bind.h"

namespace {

namespace fs = std::filesystem;
using namespace sessions;
using sessions_test::claude_line;
using sessions_test::jsonl;
using testing_support::FixtureHome;
using Json = nlohmann::json;

// kAll searches all four tools; kOpenCode narrows a search to the OpenCode database alone.
constexpr model::Tool kAll[] = {model::Tool::Claude, model::Tool::Codex, model::Tool::OpenCode, model::Tool::Cursor};
constexpr model::Tool kOpenCode[] = {model::Tool::OpenCode};

// Opens the index, brings it in line with the disk and returns its row count. An error from
// opening or syncing comes back as text instead.
std::expected<std::uint64_t, std::string> sync(const paths::Paths& paths) {
    auto db = open_index(paths);
    if (!db) return std::unexpected(db.error());
    if (auto done = sync_vector_index(db->get(), paths); !done) return std::unexpected(done.error());
    return index_count(db->get());
}

// Collects the paths of every session file the walk reports, as a set so the order of the walk
// does not matter.
std::set<std::string> listed(const paths::Paths& paths) {
    std::set<std::string> out;
    for (const auto& [tool, path] : session_files(paths, kAll)) out.insert(path.string());
    return out;
}

// A chain of folders whose full path is longer than the system accepts: it cannot be opened by
// name, like a folder removed between listing and opening.
void unreachable_chain(const fs::path& parent) {
    // Each level is created and opened relative to the previous folder's descriptor, so the chain
    // can grow past the path length limit: 20 names of 250 bytes add over 5,000 bytes below the
    // parent. The loop stops early if an open fails, and each descriptor is closed once the next
    // one is open.
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(250, 'n');
    for (int i = 0; i < 20 && fd >= 0; ++i) {
        ::mkdirat(fd, name.c_str(), 0755);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) ::close(fd);
}

TEST(SessionWalk, FoldersThatCannotBeOpenedArePassedBy) {
    FixtureHome home;
    std::set<std::string> expected;
    // Thirty ordinary sessions give the listing something to lose if the walk stopped at the
    // unreachable chain.
    for (int i = 0; i < 30; ++i)
        expected.insert(home.write(".claude/projects/p" + std::to_string(i) + "/s.jsonl",
                                   jsonl({claude_line("user", "hello")})).string());
    unreachable_chain(home.root() / ".claude/projects");
    EXPECT_EQ(listed(home.paths()), expected);

    // Folders coming and going beside the sessions never cut the listing short.
    std::atomic<bool> stop{false};
    // Eight churn folders, each with a subfolder, are made and removed in a tight loop. The walk
    // keeps meeting entries that vanish between listing and opening.
    std::thread churn([&] {
        const fs::path projects = home.root() / ".claude/projects";
        for (int i = 0; !stop.load(); ++i) {
            const fs::path folder = projects / ("churn" + std::to_string(i % 8));
            std::error_code ec;
            fs::create_directories(folder / "sub", ec);
            fs::remove_all(folder, ec);
        }
    });
    int short_listings = 0;
    for (int round = 0; round < 40; ++round) {
        std::set<std::string> found;
        // Paths inside the churn folders are dropped before comparing, since they may or may not
        // exist at the moment of listing.
        for (const auto& path : listed(home.paths()))
            if (path.find("/churn") == std::string::npos) found.insert(path);
        // A round that differs from the expected set is counted rather than failed at once. One
        // check after the thread is joined then covers all 40 rounds.
        if (found != expected) ++short_listings;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(short_listings, 0);
}

// A folder that cannot be listed this time keeps the index rows of its sessions: only a
// session positively gone loses its row.
TEST(SessionWalk, RowsStayUnlessTheSessionIsPositivelyGone) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto a = home.write(".claude/projects/p/a.jsonl", jsonl({claude_line("user", "Fix the parser")}));
    const auto b = home.write(".claude/projects/p/b.jsonl", jsonl({claude_line("user", "Write the lexer")}));
    {
        sessions_test::OpenCodeDb db(opencode_db_path(paths.opencode_data));
        db.session("ses_1", "", "/w", 1'700'000'000'000, 1'700'000'500'000);
        db.message("ses_1", "m1", "user", "Tune the optimiser", 1'700'000'000'000);
    }
    // Two Claude transcripts and one OpenCode session give three rows.
    ASSERT_EQ(sync(paths).value_or(0), 3u);

    const fs::path folder = home.root() / ".claude/projects/p";
    ASSERT_EQ(::chmod(folder.c_str(), 0311), 0);  // can be entered, not listed
    {
        testing_support::PermissionsBind bind;
        // Nothing can be listed from the folder, yet the sync keeps both of its rows: a folder
        // that cannot be listed is not taken as gone.
        EXPECT_TRUE(listed(paths).empty());
        EXPECT_EQ(sync(paths).value_or(0), 3u);
    }
    ::chmod(folder.c_str(), 0755);

    // An OpenCode database that cannot be read keeps its rows; one that is gone does not.
    const auto db_file = opencode_db_path(paths.opencode_data);
    fs::rename(db_file, home.root() / "saved.db");
    // A file that is present but isn't a database counts as unreadable, so the OpenCode row stays.
    home.write(db_file, "not a database at all, but a file that is there");
    EXPECT_EQ(sync(paths).value_or(0), 3u);
    fs::remove(db_file);
    fs::remove(b);
    // Rows are dropped only here, because the database file and b are positively gone; a is the
    // one row left.
    EXPECT_EQ(sync(paths).value_or(0), 1u);
    (void)a;
}

// One OpenCode row whose data is not JSON, or is a blob, is skipped alone.
TEST(OpenCodeDatabase, RowsThatAreNotJsonAreSkippedAlone) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto db_file = opencode_db_path(paths.opencode_data);
    {
        sessions_test::OpenCodeDb db(db_file);
        // ses_good and ses_bad each hold one valid text message that contains "parser".
        db.session("ses_good", "Good", "/w/app", 1'700'000'000'000, 1'700'000'100'000);
        db.message("ses_good", "m1", "user", "parser works", 1'700'000'000'000);
        db.session("ses_bad", "Bad", "/w/app", 1'700'000'000'000, 1'700'000'200'000);
        db.message("ses_bad", "m2", "assistant", "parser too", 1'700'000'000'001);
        // m3 and its part p3 hold text that doesn't parse as JSON, and m4 and p4 hold a blob. p3
        // even contains the query word, so the test shows that these broken rows are passed by
        // while the valid rows still match.
        db.exec("INSERT INTO message VALUES ('m3', 'ses_bad', 'not json {');"
                "INSERT INTO message VALUES ('m4', 'ses_bad', x'00ff10');"
                "INSERT INTO part VALUES ('p3', 'm3', 'ses_bad', 'parser but not json', 5);"
                "INSERT INTO part VALUES ('p4', 'm4', 'ses_bad', x'00ff10', 6);");
    }
    const auto hits = search(paths, "parser", kOpenCode);
    std::set<std::string> found;
    for (const auto& hit : hits) found.insert(hit.path);
    // An OpenCode hit's path is the database file, then '#', then the session id.
    EXPECT_EQ(found, (std::set<std::string>{db_file.string() + "#ses_good", db_file.string() + "#ses_bad"}));
    // An empty query lists recent sessions. Both still appear, and the second one carries one user
    // turn.
    const auto recent = search(paths, "", kOpenCode);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[1].turn_count, 1u);

    auto good = messages(paths, model::Tool::OpenCode, db_file.string() + "#ses_good");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->size(), 1u);
    // The broken rows are skipped one by one: ses_bad keeps its valid assistant message, so the
    // reader returns that one message rather than failing.
    auto bad = messages(paths, model::Tool::OpenCode, db_file.string() + "#ses_bad");
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(bad->size(), 1u);
    // Both sessions get index rows despite their broken rows.
    EXPECT_EQ(sync(paths).value_or(0), 2u);
}

// A FIFO where OpenCode's database belongs must not block the search.
TEST(OpenCodeDatabase, FifoInPlaceOfTheDatabaseDoesNotBlock) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto db_file = opencode_db_path(paths.opencode_data);
    fs::create_directories(db_file.parent_path());
    // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it like a
    // regular file would hang here.
    ASSERT_EQ(::mkfifo(db_file.c_str(), 0600), 0);
    // Runs the search on another thread, so the test can give up after 5 seconds instead of
    // hanging.
    auto pending = std::async(std::launch::async, [&] { return search(paths, "parser", kOpenCode).size(); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Each nonblocking writer open wakes a reader stuck in open; four tries cover more than
        // one blocked open.
        for (int i = 0; i < 4; ++i)  // release the blocked reader(s) so the test ends
            if (const int writer = ::open(db_file.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
        pending.wait();
        FAIL() << "a FIFO in place of the database blocked the search";
    }
    // A FIFO in place of the database yields no hits.
    EXPECT_EQ(pending.get(), 0u);
}

TEST(VectorSearch, RowidRangesSplitWithoutOverflow) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t first, last;
        std::size_t parts;
    };
    // The cases cover the full int64 span, where last minus first overflows. They also cover a
    // small span around zero, more parts than values (7..7 in 8 parts) and ranges at either end.
    for (const Case c : {Case{kMin, kMax, 1}, Case{kMin, kMax, 2}, Case{kMin, kMax, 7}, Case{-5, 5, 3},
                         Case{1, 10, 4}, Case{7, 7, 8}, Case{kMax - 1, kMax, 16}, Case{kMin, kMin + 2, 2}}) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " / " + std::to_string(c.parts));
        const auto ranges = detail::split_rowids(c.first, c.last, c.parts);
        // There is one range per part, even when some ranges must be empty.
        ASSERT_EQ(ranges.size(), c.parts);
        // Consecutive, non-empty ranges cover [first, last] exactly once.
        std::optional<std::int64_t> end;
        for (const auto& [low, high] : ranges) {
            // Empty ranges, where low is above high, are passed by. Each non-empty range must
            // start right after the previous one ended.
            if (low > high) continue;
            EXPECT_EQ(low, end ? *end + 1 : c.first);
            end = high;
        }
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, c.last);
    }

    // Rows at both ends of the rowid range are scored like any other.
    FixtureHome home;
    const auto paths = home.paths();
    home.write(".claude/projects/p/a.jsonl", jsonl({claude_line("user", "Fix the parser")}));
    home.write(".claude/projects/p/b.jsonl", jsonl({claude_line("user", "Fix the parser again")}));
    ASSERT_EQ(sync(paths).value_or(0), 2u);
    {
        sqlite3* db = nullptr;
        sqlite3_open((paths.store / "session-index.db").c_str(), &db);
        // Moves the two rows to the largest rowid and to one above the smallest. The split ranges
        // must reach both ends for both rows to be scored.
        sqlite3_exec(db,
                     "UPDATE session_vector SET rowid = -9223372036854775807 WHERE path LIKE '%a.jsonl';"
                     "UPDATE session_vector SET rowid = 9223372036854775807 WHERE path LIKE '%b.jsonl';",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const auto result = vector_search(paths, "parser", kAll);
    ASSERT_TRUE(result) << result.error();
    // Both rows come back as hits, so neither end of the rowid range is lost.
    EXPECT_EQ(result->hits.size(), 2u);
}

// Builds the given number of Claude assistant lines, none of which contains the search word.
std::string filler(std::size_t lines) {
    std::string out;
    const std::string line = claude_line("assistant", "nothing to see").dump() + "\n";
    for (std::size_t i = 0; i < lines; ++i) out += line;
    return out;
}

TEST(ExactSearch, Limits) {
    FixtureHome home;
    const auto paths = home.paths();
    const std::string match = claude_line("assistant", "the needle is here").dump() + "\n";
    home.write(".claude/projects/p/line5000.jsonl", filler(4999) + match);       // line 5,000
    home.write(".claude/projects/p/index20000.jsonl", filler(20000) + match);    // the last line read
    home.write(".claude/projects/p/index20001.jsonl", filler(20001) + match);    // one past it
    std::set<std::string> found;
    for (const auto& hit : search(paths, "needle", kAll)) found.insert(fs::path(hit.path).filename().string());
    EXPECT_EQ(found, (std::set<std::string>{"line5000.jsonl", "index20000.jsonl"}));

    for (int i = 0; i < 250; ++i)
        home.write(".codex/sessions/many/s" + std::to_string(i) + ".jsonl",
                   jsonl({sessions_test::codex_line("user", "common word")}));
    // All 250 Codex sessions match, and the hit list stops at 200.
    EXPECT_EQ(search(paths, "common", kAll).size(), 200u);

    {
        sessions_test::OpenCodeDb db(opencode_db_path(paths.opencode_data));
        // One transaction wraps all the inserts below.
        db.exec("BEGIN");
        for (int i = 0; i < 120; ++i) {
            const std::string id = "ses_" + std::to_string(i);
            // Each of the 120 sessions gets its own update time, one millisecond apart.
            db.session(id, "", "/w", 1'700'000'000'000, 1'700'000'000'000 + i);
            db.message(id, "m" + std::to_string(i), "user", "opencode topic", 1'700'000'000'000);
        }
        const std::string id = "ses_long";
        db.session(id, "Long", "/w", 1'600'000'000'000, 1'600'000'000'000);
        // ses_long alternates user and assistant messages, 200 in all, each one millisecond after
        // the last.
        for (int i = 0; i < 200; ++i)
            db.message(id, "long" + std::to_string(i), i % 2 ? "assistant" : "user", "turn " + std::to_string(i),
                       1'600'000'000'000 + i);
        db.exec("COMMIT");
    }
    // 120 sessions match "topic", yet OpenCode hits stop at 100, both for a query and for the
    // plain recent list.
    EXPECT_EQ(search(paths, "topic", kOpenCode).size(), 100u);
    EXPECT_EQ(search(paths, "", kOpenCode).size(), 100u);
    auto conversation = messages(paths, model::Tool::OpenCode, opencode_db_path(paths.opencode_data).string() + "#ses_long");
    ASSERT_TRUE(conversation) << conversation.error();
    // The conversation stops at 160 messages and keeps the earliest ones: the last message
    // returned is turn 159, not turn 199.
    EXPECT_EQ(conversation->size(), 160u);
    EXPECT_EQ(conversation->back().text, "turn 159");
}

// The raw-byte pass may only rule out files that cannot match: whatever line gives an excerpt
// must pass it, however the query is written (letter cases, "\u" escapes, tags around it),
// also where it straddles two reads.
TEST(ExactSearch, RawPrefilterNeverRulesOutAMatch) {
    // A fixed seed keeps the 3,000 random lines per query the same on every run.
    std::mt19937 rng(15);
    const std::vector<std::string> queries = {"parser", "x9", "qu", "\u00e9t\u00e9", "zz-top_1"};
    const std::vector<std::string> pieces = {"pa",  "rser", "PARSER", "Parser", "\\u0070arser", "\\u0050ARSER",
                                             "<b>", "</b>", "\\n",   " ",      "x",            "9",
                                             "X9",  "qu",   "QU",     "\\u0051u", "zz-top_1", "ZZ-TOP_1",
                                             "\\u00e9t\\u00e9",  "\\u00C9", "\\u0078", "\\\\u0070"};
    int matching = 0;
    for (const auto& raw_query : queries) {
        const std::string query = Json::parse("\"" + raw_query + "\"").get<std::string>();
        const detail::RawPrefilter prefilter(query);
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            // Each line joins one to six random pieces.
            for (int k = static_cast<int>(rng() % 6); k >= 0; --k) text += pieces[rng() % pieces.size()];
            const std::string line = "{\"role\":\"user\",\"content\":\"" + text + "\"}";
            const auto content = content_text_of_json(line);
            // Lines whose content doesn't parse are passed by. The reference answer comes from the
            // cleaned content, searched with letter case folded.
            if (!content) continue;
            const bool matches = detail::find_folded(clean_text(*content), query) != std::string_view::npos;
            matching += matches;
            // Both kernels agree with each other always, and pass every match.
            const bool sse2 = prefilter.scan_sse2(line.data(), line.size());
            if (__builtin_cpu_supports("avx2")) {
                EXPECT_EQ(prefilter.scan_avx2(line.data(), line.size()), sse2) << line;
            }
            // A false result is allowed only for lines without a match. The prefilter may pass
            // lines that don't match but must never reject one that does.
            if (matches) {
                EXPECT_TRUE(sse2) << query << " in " << line;
                EXPECT_TRUE(prefilter.scan(line.data(), line.size())) << query << " in " << line;
            }
        }
    }
    // More than 1,000 matching lines in total show that the checks above were actually exercised.
    EXPECT_GT(matching, 1000);

    FixtureHome home;
    const detail::RawPrefilter prefilter("parser");
    for (const std::size_t at : {detail::RawPrefilter::kReadBytes - 3, detail::RawPrefilter::kReadBytes - 1}) {
        for (const std::string written : {"PaRsEr", "\\u0070arser"}) {
            std::string bytes(at, ' ');
            bytes += written;
            bytes += std::string(100, ' ');
            EXPECT_TRUE(prefilter.may_match(home.write("straddle.jsonl", bytes))) << at << " " << written;
        }
    }
    // 600,000 bytes of 'p' followed by "arse" contain "parse" but never "parser". Neither escape
    // spells a query letter, and the second one is not a valid escape at all, so the whole file is
    // ruled out.
    EXPECT_FALSE(prefilter.may_match(home.write("none.jsonl", std::string(600000, 'p') + "arse \\u0042 \\u00zz")));
}

}  // namespace
