/*
 * Checks the term vectors and the session index built on them. The first group feeds text straight
 * to the hashing, tokenising, weighting, cosine and JSON storage functions and compares the
 * results with fixed numbers. The second group writes transcripts and an OpenCode database into a
 * throw-away home and runs sync, which calls open_index, then sync_vector_index, then index_count.
 * It then reads the SQLite file directly, through rows or a scalar query. Each test builds its own
 * home, so none depends on another test's index.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "helpers.h"
#include "sessions/index.h"
#include "sessions/search.h"

namespace {

using namespace sessions;
using sessions_test::claude_line;
using sessions_test::codex_line;
using sessions_test::jsonl;
using testing_support::FixtureHome;

// Linear search of the sparse vector; a missing key reads as weight 0.
float weight_of(const SparseVector& v, std::uint64_t key) {
    for (const auto& [k, w] : v)
        if (k == key) return w;
    return 0.0f;
}

// A word pair's key is the hash of both words joined by a 0x1f byte, which is the key the vector
// is expected to hold for two adjacent tokens.
std::uint64_t pair_key(std::string_view a, std::string_view b) {
    return fnv1a64(std::string(a) + "\x1f" + std::string(b));
}

// Rows of the index as (path, modified, title).
std::vector<std::string> rows(const paths::Paths& paths) {
    sqlite3* db = nullptr;
    sqlite3_open((paths.store / "session-index.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    // Selects path, title and turn_count, joined with " | " and sorted by path, so tests can
    // compare whole rows as strings and index them in a known order.
    sqlite3_prepare_v2(db, "SELECT path, title, turn_count FROM session_vector ORDER BY path", -1, &st, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " | " +
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " | " +
                      std::to_string(sqlite3_column_int(st, 2)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Opens the index, syncs it and returns its row count, or the first error as text.
std::expected<std::uint64_t, std::string> sync(const paths::Paths& paths) {
    auto db = open_index(paths);
    if (!db) return std::unexpected(db.error());
    if (auto done = sync_vector_index(db->get(), paths); !done) return std::unexpected(done.error());
    return index_count(db->get());
}

TEST(TermVector, FixTheParser) {
    // An empty input leaves FNV-1a at its starting value; the one-byte input checks the mixing
    // step.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    // "the" is dropped as a stop word, and the remaining words are lower-cased.
    EXPECT_EQ(tokens("Fix the parser"), (std::vector<std::string>{"fix", "parser"}));
    const SparseVector v = text_vector("Fix the parser");
    // Two words give two single-word entries plus one entry for their adjacent pair.
    ASSERT_EQ(v.size(), 3u);
    // The squares sum to 1 (2 × 0.4683² + 0.7493² ≈ 0.4386 + 0.5614), so the vector has unit
    // length and the pair weighs 1.6 times each word. Its cosine with itself is therefore 1.
    EXPECT_NEAR(weight_of(v, fnv1a64("fix")), 0.4683f, 1e-4);
    EXPECT_NEAR(weight_of(v, fnv1a64("parser")), 0.4683f, 1e-4);
    EXPECT_NEAR(weight_of(v, pair_key("fix", "parser")), 0.7493f, 1e-4);
    EXPECT_NEAR(cosine(v, v), 1.0f, 1e-6);
    // Keys are distinct, so sorting the pairs means the entries are in key order.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(TermVector, Tokens) {
    // Hyphens and underscores stay inside a token, while a dot or an em dash splits. Single ASCII
    // characters, stop words and a lone digit vanish, but non-ASCII tokens stay, even a lone é or
    // two Arabic-Indic digits. Only ASCII capitals are lowered: "Über" keeps its capital while
    // "Café" becomes "café".
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"foo_bar-baz", {"foo_bar-baz"}},
        {"foo.bar", {"foo", "bar"}},
        {"x+y", {}},
        {"\u00dcber \u00fcber", {"\u00dcber", "\u00fcber"}},
        {"a I the 7 \u00e9", {"\u00e9"}},
        {"Caf\u00e9 \u6f22\u5b57 \u0663\u0664 ok\u2014go", {"caf\u00e9", "\u6f22\u5b57", "\u0663\u0664", "ok", "go"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokens(c.text), c.tokens);
    }
    EXPECT_TRUE(text_vector("").empty());
    EXPECT_TRUE(text_vector("the a of I x").empty());
    // A vector with no entries scores 0 against anything, itself included.
    EXPECT_EQ(cosine(text_vector("the"), text_vector("parser")), 0.0f);
    EXPECT_EQ(cosine({}, {}), 0.0f);

    std::string many;
    for (int i = 0; i < 5000; ++i) many += "w" + std::to_string(i) + " ";
    // Tokens stop at 4,000 words. The vector then holds 4,000 words and 3,999 adjacent pairs, and
    // w4000, the 4,001st word, has no weight.
    EXPECT_EQ(tokens(many).size(), 4000u);
    const SparseVector v = text_vector(many);
    EXPECT_EQ(v.size(), 4000u + 3999u);
    EXPECT_EQ(weight_of(v, fnv1a64("w4000")), 0.0f);
}

TEST(TermVector, CombinedAndStorage) {
    const SparseVector a = text_vector("parser bug");
    // Combining a text with itself gives the same weights as the text alone, so a repeated chunk
    // does not change the vector.
    const SparseVector both = combined_vector({"parser bug", "parser bug"});
    ASSERT_EQ(both.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(both[i].second, a[i].second, 1e-6);

    const SparseVector v = combined_vector({"Fix the parser", "lexer tokens and parser errors"});
    const std::string text = vector_to_json(v);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(vector_from_json(text), v);  // the shortest text reads back as the same float
    // Parsing skips spaces around brackets and commas, accepts exponent notation and returns the
    // entries sorted by key, whatever order they were written in.
    EXPECT_EQ(vector_from_json(" [ [ 5 , 0.5 ] ,[3,1e-2]] "), (SparseVector{{3, 0.01f}, {5, 0.5f}}));
    // The largest 64-bit key survives parsing.
    EXPECT_EQ(vector_from_json("[[18446744073709551615,1]]"), (SparseVector{{18446744073709551615ULL, 1.0f}}));
    // Text that isn't a vector gives an empty vector rather than an error.
    EXPECT_TRUE(vector_from_json("not json").empty());
    EXPECT_TRUE(vector_from_json("").empty());
    EXPECT_EQ(vector_to_json({}), "[]");

    const std::vector<std::string> chunks{"a \"quoted\" line", "caf\u00e9\nnext"};
    // Quotes, non-ASCII letters and newlines inside chunks survive the round trip.
    EXPECT_EQ(chunks_from_json(chunks_to_json(chunks)), chunks);
    EXPECT_TRUE(chunks_from_json("{").empty());
}

TEST(TermVector, ScoringStraightFromStoredText) {
    const SparseVector qv = text_vector("fix parser errors");
    const SparseVector doc = combined_vector({"Fix the parser", "parser errors everywhere", "unrelated"});
    // cosine_with_stored scores the query against the stored text directly and must give exactly
    // the same float as parsing it in full.
    const auto quick = cosine_with_stored(qv, vector_to_json(doc));
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, cosine(qv, doc));
    EXPECT_GT(*quick, 0.5f);
    // k is a key the query holds, so odd texts that use it change the score.
    const std::uint64_t key = qv[0].first;
    const std::string k = std::to_string(key);
    // A repeated key keeps its last weight, as when the text is parsed in full.
    const std::string repeated = "[[" + k + ",0.5],[" + k + ",0.25]]";
    EXPECT_EQ(cosine_with_stored(qv, repeated), cosine(qv, vector_from_json(repeated)));
    EXPECT_EQ(cosine_with_stored(qv, "[]"), 0.0f);
    // Other texts are either left to the full parser or scored as it would score them.
    for (const std::string& odd : std::vector<std::string>{
             " [[1,0.5]]", "[[1,0.5] ]", "[[" + k + ",1.2.3]]", "[[-1,0.5]]", "[[1,0.5]", "", "[[" + k + ",.5]]",
             "[[99999999999999999999,1]]", "[[1,.5]]", "[[1,0.5],[" + k + ",1e-2]]", "[[" + k + "1,0.5]]",
             "[[1" + k + ",0.5]]"}) {
        SCOPED_TRACE(odd);
        // An empty optional means the quick path declined; any score it does return must equal the
        // full parser's score.
        if (const auto score = cosine_with_stored(qv, odd)) {
            EXPECT_EQ(*score, cosine(qv, vector_from_json(odd)));
        }
    }
    // A leading space and a malformed number are among the texts the quick path must hand over.
    EXPECT_FALSE(cosine_with_stored(qv, " [[1,0.5]]"));
    EXPECT_FALSE(cosine_with_stored(qv, "[[" + k + ",1.2.3]]"));
}

TEST(VectorIndex, SchemaWalAndVersion) {
    FixtureHome home;
    const auto paths = home.paths();
    ASSERT_TRUE(sync(paths));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((paths.store / "session-index.db").c_str(), &db), SQLITE_OK);
    const auto scalar = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        std::string value = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                                ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                                : "";
        sqlite3_finalize(st);
        return value;
    };
    // The index runs in WAL mode at schema version 4. session_vector has 12 columns and
    // session_usage_file has 4, and the only index whose name starts with session_vector_tool is
    // session_vector_tool_modified.
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("PRAGMA user_version"), "4");
    EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('session_vector')"), "12");
    EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('session_usage_file')"), "4");
    EXPECT_EQ(scalar("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'session_vector_tool%'"),
              "session_vector_tool_modified");
    sqlite3_close(db);
}

TEST(VectorIndex, OnlyItsOwnerCanReadIt) {
    FixtureHome home;
    const auto paths = home.paths();
    // db stays open to the end of the test, so the -wal and -shm files still exist when their
    // modes are checked.
    auto db = open_index(paths);
    ASSERT_TRUE(db) << db.error();
    // While a connection is open in WAL mode the -wal and -shm files exist beside the database.
    ASSERT_TRUE(sync(paths));
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // The store folder must be 0700 and each database file 0600.
    EXPECT_EQ(mode(paths.store), 0700u);
    for (const char* name : {"session-index.db", "session-index.db-wal", "session-index.db-shm"}) {
        EXPECT_EQ(mode(paths.store / name), 0600u) << name;
    }
}

TEST(VectorIndex, MigratesVersionOne) {
    FixtureHome home;
    const auto paths = home.paths();
    home.write(".claude/projects/-Users-ana-shop/a.jsonl", jsonl({claude_line("user", "Fix the parser")}));
    std::filesystem::create_directories(paths.store);
    sqlite3* db = nullptr;
    sqlite3_open((paths.store / "session-index.db").c_str(), &db);
    // Builds a version-1 table with 11 columns and no turn_count, holding one row for a path that
    // doesn't exist.
    sqlite3_exec(db,
                 "CREATE TABLE session_vector (path TEXT PRIMARY KEY, tool TEXT NOT NULL, label TEXT NOT NULL,"
                 " title TEXT NOT NULL, project TEXT NOT NULL, recap TEXT NOT NULL, bytes INTEGER NOT NULL,"
                 " created INTEGER NOT NULL, modified INTEGER NOT NULL, vector TEXT NOT NULL, chunks TEXT NOT NULL);"
                 "INSERT INTO session_vector VALUES ('/old', 'claude', 'Claude Code', 'Old', '', '', 1, 1, 1, '[]', '[]');"
                 "PRAGMA user_version = 1;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);

    auto count = sync(paths);
    ASSERT_TRUE(count) << count.error();
    // After the sync only the real transcript remains, with its title and a turn count of 1; the
    // old row does not survive.
    EXPECT_EQ(*count, 1u);
    const auto stored = rows(paths);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].find("a.jsonl | Fix the parser | 1"), std::string::npos);
}

TEST(VectorIndex, IncrementalSynchronisation) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto a = home.write(".claude/projects/-Users-ana-shop/a.jsonl",
                              jsonl({claude_line("user", "Fix the parser"), claude_line("assistant", "Fixed")}));
    const auto b = home.write(".codex/sessions/b.jsonl", jsonl({codex_line("user", "Write the lexer")}));
    // A transcript with only a session_meta line holds no messages.
    const auto empty = home.write(".codex/sessions/empty.jsonl", "{\"type\":\"session_meta\"}\n");
    sessions_test::set_mtime(a, 1'700'000'000);
    {
        sessions_test::OpenCodeDb db(opencode_db_path(paths.opencode_data));
        db.session("ses_1", "", "/w/app", 1'700'000'000'000, 1'700'000'500'000);
        db.message("ses_1", "m1", "user", "Tune the optimiser. Please", 1'700'000'000'000);
        // ses_empty has no messages.
        db.session("ses_empty", "Empty", "/w/app", 1, 2);
    }
    auto count = sync(paths);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 3u);  // a transcript without messages and a session without text are not stored
    // The title stops at the first sentence: "Tune the optimiser. Please" gives "Tune the
    // optimiser".
    const std::string oc = opencode_db_path(paths.opencode_data).string() + "#ses_1 | Tune the optimiser | 1";
    EXPECT_EQ(rows(paths), (std::vector<std::string>{a.string() + " | Fix the parser | 1",
                                                     b.string() + " | Write the lexer | 1", oc}));

    // Rewritten within the same second: not reread.
    home.write(a, jsonl({claude_line("user", "Something else entirely")}));
    // The new content has a different length, yet with the same seconds the row keeps its old
    // title, so a file whose modification time is unchanged is not reread.
    sessions_test::set_mtime(a, 1'700'000'000);
    ASSERT_TRUE(sync(paths));
    // Rows are sorted by path, so index 0 is a's row under .claude.
    EXPECT_NE(rows(paths)[0].find("Fix the parser"), std::string::npos);
    // A new modification time is.
    sessions_test::set_mtime(a, 1'700'000'100);
    ASSERT_TRUE(sync(paths));
    EXPECT_NE(rows(paths)[0].find("Something else entirely"), std::string::npos);

    // Vanished transcripts and a vanished OpenCode database take their rows with them.
    std::filesystem::remove(b);
    std::filesystem::remove(opencode_db_path(paths.opencode_data));
    count = sync(paths);
    ASSERT_TRUE(count);
    // Only a survives.
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(rows(paths).size(), 1u);
    (void)empty;
}

TEST(VectorIndex, WaitsForALockThenFailsWithoutChanges) {
    FixtureHome home;
    const auto paths = home.paths();
    home.write(".codex/sessions/a.jsonl", jsonl({codex_line("user", "first session")}));
    ASSERT_TRUE(sync(paths));
    home.write(".codex/sessions/b.jsonl", jsonl({codex_line("user", "second session")}));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((paths.store / "session-index.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and holds it until the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    auto result = sync(paths);
    const auto waited = std::chrono::steady_clock::now() - start;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "database is locked");
    // The sync must have waited at least 4.5 seconds before reporting the lock.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_EQ(rows(paths).size(), 1u);  // rolled back: the table is as it was
    // Once the lock is released, the pending b is picked up and the count reaches 2.
    EXPECT_EQ(*sync(paths), 2u);
}

TEST(VectorIndex, ReadsRowsBackNewestFirst) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto old_file = home.write(".codex/sessions/old.jsonl", jsonl({codex_line("user", "older words")}));
    const auto new_file = home.write(".codex/sessions/new.jsonl", jsonl({codex_line("user", "newer words")}));
    // The modification times decide the order: read_documents returns the newer file first.
    sessions_test::set_mtime(old_file, 1'000);
    sessions_test::set_mtime(new_file, 2'000);
    auto db = open_index(paths);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sync_vector_index(db->get(), paths));
    auto documents = read_documents(db->get());
    ASSERT_TRUE(documents);
    ASSERT_EQ(documents->size(), 2u);
    const VectorDocument& first = (*documents)[0];
    EXPECT_EQ(first.hit.path, new_file.string());
    EXPECT_EQ(first.hit.modified, 2'000u);
    EXPECT_EQ(first.chunks, std::vector<std::string>{"newer words"});
    EXPECT_EQ(first.vector, combined_vector({"newer words"}));
    // Indexing the file directly yields the same document as reading it back, so storing and
    // reading loses nothing.
    auto direct = index_file(model::Tool::Codex, new_file);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, first);

    // Text that does not parse reads as an empty vector and no chunks.
    sqlite3_exec(db->get(), "UPDATE session_vector SET vector = 'x', chunks = '{'", nullptr, nullptr, nullptr);
    documents = read_documents(db->get());
    ASSERT_TRUE(documents);
    EXPECT_TRUE((*documents)[0].vector.empty());
    EXPECT_TRUE((*documents)[0].chunks.empty());
}

TEST(VectorIndex, OpenFailsWithSystemText) {
    FixtureHome home;
    // A file where a folder on the way to the data folder should be.
    home.write(home.paths().store.parent_path(), "a file where the data folder should go");
    // Creating the store fails at the file in its way, and the error carries the system's message
    // and error number.
    auto db = open_index(home.paths());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "Not a directory (os error 20)");
}

}  // namespace
