#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "helpers.h"
#include "sessions/index.h"
#include "sessions/internal.h"
#include "sessions/search.h"

namespace {

using namespace sessions;
using sessions_test::claude_line;
using sessions_test::codex_line;
using sessions_test::cursor_line;
using sessions_test::jsonl;
using sessions_test::set_mtime;
using testing_support::FixtureHome;
using Json = nlohmann::json;

constexpr model::Tool kAll[] = {model::Tool::Claude, model::Tool::Codex, model::Tool::OpenCode, model::Tool::Cursor};

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Snippet, WindowInBytes) {
    const std::string ascii = std::string(150, 'a') + "needle" + std::string(144, 'b');
    ASSERT_EQ(ascii.size(), 300u);
    EXPECT_EQ(snippet(ascii, "needle"), "\u2026" + ascii.substr(69, 276 - 69) + "\u2026");

    const std::string early = std::string(10, 'a') + "needle" + std::string(284, 'b');
    EXPECT_EQ(snippet(early, "needle"), early.substr(0, 136) + "\u2026");

    const std::string shortish = "the needle is here";
    EXPECT_EQ(snippet(shortish, "needle"), shortish);

    // Two-byte characters: both ends move to character boundaries.
    const std::string wide = "x" + repeat("\u00e9", 75) + "neeles" + "y" + repeat("\u00e9", 72);
    ASSERT_EQ(wide.find("neeles"), 151u);
    EXPECT_EQ(snippet(wide, "neeles"), "\u2026" + wide.substr(69, 278 - 69) + "\u2026");

    // A JSON text gives way to its content text; no match gives the clipped text.
    EXPECT_EQ(snippet(R"({"text":"hello needle"})", "needle"), "hello needle");
    EXPECT_EQ(snippet(std::string(300, 'z'), "needle"), std::string(220, 'z') + "\u2026");
}

TEST(FoldedSearch, EveryOffsetAndLength) {
    for (std::size_t length = 0; length < 70; ++length) {
        for (std::size_t at = 0; at + 6 <= length; ++at) {
            std::string text(length, 'x');
            text.replace(at, 6, "NeEdLe");
            ASSERT_EQ(detail::find_folded(text, "needle"), at) << length << " " << at;
        }
        ASSERT_EQ(detail::find_folded(std::string(length, 'x'), "needle"), std::string_view::npos);
    }
    // Only ASCII letters fold; other bytes match only themselves.
    EXPECT_EQ(detail::find_folded(std::string(40, '`') + "@x", "@x"), 40u);
    EXPECT_EQ(detail::find_folded(std::string(40, '`') + "`x", "@x"), std::string_view::npos);
    EXPECT_EQ(detail::find_folded("P\u00c4RSER", "p\u00e4rser"), std::string_view::npos);
    EXPECT_TRUE(detail::contains_bytes(std::string(50, 'a') + "\\u0041", "\\u"));
    EXPECT_FALSE(detail::contains_bytes(std::string(50, 'a') + "\\U0041", "\\u"));
}

TEST(LikePattern, EscapesWildcards) {
    EXPECT_EQ(like_pattern("50%_off"), "%50\\%\\_off%");
    EXPECT_EQ(like_pattern("a\\b"), "%a\\\\b%");

    FixtureHome home;
    {
        sessions_test::OpenCodeDb db(opencode_db_path(home.paths().opencode_data));
        db.session("ses_1", "Deal", "/w", 1'000'000, 1'000'000);
        db.message("ses_1", "m1", "user", "save 50%_off now", 1'000'000);
        db.session("ses_2", "Other", "/w", 1'000'000, 1'000'000);
        db.message("ses_2", "m2", "user", "50 percent, 500xoff", 1'000'000);
    }
    const model::Tool opencode[] = {model::Tool::OpenCode};
    const auto hits = search(home.paths(), "50%_off", opencode);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "Deal");
    EXPECT_EQ(hits[0].snippets.size(), 1u);
}

// A home with one session of each kind, at known times.
struct SearchHome {
    FixtureHome home;
    std::filesystem::path a, b, c, bad;
    std::string db_text;

    SearchHome() {
        std::vector<Json> lines{claude_line("user", "Please look at the code", "/Users/ana/code/shop")};
        for (int i = 0; i < 12; ++i) lines.push_back(claude_line("assistant", "parser step " + std::to_string(i)));
        a = home.write(".claude/projects/-Users-ana-code-shop/a.jsonl", jsonl(lines));
        b = home.write(".codex/sessions/2025/01/02/b.jsonl", jsonl({codex_line("user", "PÄRSER only")}));
        c = home.write(".cursor/projects/Users-ana-web/agent-transcripts/c/c.jsonl",
                       jsonl({cursor_line("assistant", "the Parser is fine")}));
        bad = home.write(".codex/sessions/bad.jsonl", jsonl({codex_line("user", "parser here")}) + "\xff\xfe\n");
        set_mtime(a, 1'700'003'000);
        set_mtime(b, 1'700'002'000);
        set_mtime(c, 1'700'001'000);
        set_mtime(bad, 1'700'004'000);
        const auto db_file = opencode_db_path(home.paths().opencode_data);
        sessions_test::OpenCodeDb db(db_file);
        db.session("ses_x", "", "/w/tool", 1'700'000'000'000, 1'700'002'500'000);
        db.message("ses_x", "m1", "user", "parser one", 1'000'000);
        db.message("ses_x", "m2", "assistant", "parser two", 1'000'001);
        db.message("ses_x", "m3", "assistant", "parser three", 1'000'002);
        db_text = db_file.string();
    }
};

TEST(ExactSearch, MatchesOrdersAndLimits) {
    SearchHome h;
    const auto hits = search(h.home.paths(), "  Parser ", kAll);
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].path, h.a.string());
    EXPECT_EQ(hits[0].recap, "Please look at the code");
    EXPECT_EQ(hits[0].project, "shop");
    EXPECT_EQ(hits[0].title, "Please look at the code");
    EXPECT_EQ(hits[0].snippets, (std::vector<std::string>{"parser step 0", "parser step 1", "parser step 2",
                                                            "parser step 3", "parser step 4"}));
    std::set<std::string> excerpts;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(hits[i].path, h.db_text + "#ses_x");
        EXPECT_EQ(hits[i].modified, 1'700'002'500u);
        EXPECT_TRUE(hits[i].title.starts_with(R"({"text":"parser )")) << hits[i].title;  // the raw part data
        ASSERT_EQ(hits[i].snippets.size(), 1u);
        excerpts.insert(hits[i].snippets[0]);
    }
    EXPECT_EQ(excerpts.size(), 3u);  // one hit per matching part
    EXPECT_EQ(hits[4].path, h.c.string());
    EXPECT_EQ(hits[4].recap, "the Parser is fine");  // no user message: the first excerpt
    EXPECT_EQ(hits[4].project, "web");

    // Only ASCII letters fold; a one-character query finds nothing.
    EXPECT_TRUE(search(h.home.paths(), "Pärser", kAll).empty());
    EXPECT_EQ(search(h.home.paths(), "PÄRSER", kAll).size(), 1u);
    EXPECT_TRUE(search(h.home.paths(), "x", kAll).empty());
    EXPECT_TRUE(search(h.home.paths(), "\u00e9", kAll).empty());
    const model::Tool cursor[] = {model::Tool::Cursor};
    EXPECT_EQ(search(h.home.paths(), "parser", cursor).size(), 1u);
}

TEST(ExactSearch, EmptyQueryListsRecentSessions) {
    SearchHome h;
    const auto hits = search(h.home.paths(), "   ", kAll);
    std::vector<std::string> order;
    for (const auto& hit : hits) {
        order.push_back(hit.path);
        EXPECT_TRUE(hit.snippets.empty());
    }
    EXPECT_EQ(order, (std::vector<std::string>{h.bad.string(), h.a.string(), h.db_text + "#ses_x", h.b.string(),
                                               h.c.string()}));
    EXPECT_EQ(hits[1].recap, "Please look at the code");
    EXPECT_EQ(hits[2].title, "Untitled session");
}

TEST(ExactSearch, PrefilterKeepsEscapedAndSpacedText) {
    FixtureHome home;
    // "\u0070arser" is "parser" written with an escape; "big  bad" spans collapsed white space.
    home.write(".codex/sessions/e.jsonl",
               "{\"role\":\"user\",\"content\":\"the \\u0070arser\"}\n"
               "{\"role\":\"assistant\",\"content\":\"big\\n\\n<b>bad</b> wolf\"}\n");
    EXPECT_EQ(search(home.paths(), "parser", kAll).size(), 1u);
    EXPECT_EQ(search(home.paths(), "big bad", kAll).size(), 1u);
    EXPECT_EQ(search(home.paths(), "bad wolf", kAll).size(), 1u);
    EXPECT_TRUE(search(home.paths(), "bigbad", kAll).empty());
}

TEST(VectorSearch, RanksAndReportsIndexed) {
    FixtureHome home;
    const auto strong = home.write(".codex/sessions/strong.jsonl",
                                   jsonl({codex_line("user", "Fix the parser"), codex_line("assistant", "unrelated words")}));
    const auto twin_old = home.write(".codex/sessions/twin_old.jsonl", jsonl({codex_line("user", "parser notes")}));
    const auto twin_new = home.write(".codex/sessions/twin_new.jsonl", jsonl({codex_line("user", "parser notes")}));
    home.write(".claude/projects/p/other.jsonl", jsonl({claude_line("user", "gardening tomatoes")}));
    set_mtime(strong, 100);
    set_mtime(twin_old, 200);
    set_mtime(twin_new, 300);

    auto result = vector_search(home.paths(), "fix parser", kAll);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->indexed, 4u);
    ASSERT_EQ(result->hits.size(), 3u);
    EXPECT_EQ(result->hits[0].path, strong.string());
    EXPECT_EQ(result->hits[0].snippets, std::vector<std::string>{"Fix the parser"});
    EXPECT_EQ(result->hits[1].path, twin_new.string());  // equal scores: newest first
    EXPECT_EQ(result->hits[2].path, twin_old.string());

    auto stop_words = vector_search(home.paths(), "the", kAll);
    ASSERT_TRUE(stop_words);
    EXPECT_TRUE(stop_words->hits.empty());
    EXPECT_EQ(stop_words->indexed, 4u);
    EXPECT_TRUE(vector_search(home.paths(), "x", kAll)->hits.empty());

    const model::Tool claude[] = {model::Tool::Claude};
    auto listing = vector_search(home.paths(), "", claude);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->hits.size(), 1u);
    EXPECT_TRUE(listing->hits[0].snippets.empty());
    EXPECT_EQ(listing->indexed, 4u);
    EXPECT_TRUE(vector_search(home.paths(), "parser", claude)->hits.empty());
}

TEST(VectorSearch, EmptyHistory) {
    FixtureHome home;
    auto result = vector_search(home.paths(), "parser", kAll);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->hits.empty());
    EXPECT_EQ(result->indexed, 0u);
    EXPECT_TRUE(home.exists(home.paths().store / "session-index.db"));
}

TEST(VectorSearch, FailsWithTheErrorText) {
    FixtureHome home;
    home.write(home.paths().store / "session-index.db", "this is not a database, just text");
    auto result = vector_search(home.paths(), "parser", kAll);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "file is not a database");
}

// OpenCode keeps its database in WAL mode. When OpenCode is closed there is no "-wal" beside
// it, and reading it must not leave "-wal" or "-shm" files (or any change) in OpenCode's folder.
TEST(OpenCodeDatabase, ReadingAClosedWalDatabaseCreatesNothing) {
    FixtureHome home;
    const auto paths = home.paths();
    const auto db_file = opencode_db_path(paths.opencode_data);
    {
        sessions_test::OpenCodeDb db(db_file);
        db.exec("PRAGMA journal_mode=WAL");
        db.session("ses_a", "Named", "/w/app", 1'700'000'000'000, 1'700'000'100'000);
        db.message("ses_a", "m1", "user", "parser in wal", 1'700'000'000'000);
    }
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(paths.opencode_data))
            names.insert(entry.path().filename().string());
        return names;
    };
    const auto bytes = [&] {
        std::ifstream in(db_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_EQ(listing(), std::set<std::string>{"opencode.db"});
    const std::string before = bytes();
    const std::string id = db_file.string() + "#ses_a";
    const model::Tool opencode[] = {model::Tool::OpenCode};

    auto read = messages(paths, model::Tool::OpenCode, id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 1u);
    EXPECT_EQ(opencode_session_paths(paths.opencode_data), (std::unordered_set<std::string>{id}));
    EXPECT_EQ(search(paths, "parser", opencode).size(), 1u);
    EXPECT_EQ(search(paths, "", opencode).size(), 1u);
    auto vector = vector_search(paths, "parser", kAll);
    ASSERT_TRUE(vector) << vector.error();
    EXPECT_EQ(vector->hits.size(), 1u);

    EXPECT_EQ(listing(), std::set<std::string>{"opencode.db"});
    EXPECT_EQ(bytes(), before);

    // While OpenCode holds it open, its latest commit (still only in its "-wal") is read too.
    sessions_test::OpenCodeDb running(db_file);
    running.message("ses_a", "m2", "assistant", "second reply", 1'700'000'001'000);
    ASSERT_TRUE(home.exists(db_file.string() + "-wal"));
    read = messages(paths, model::Tool::OpenCode, id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 2u);
}

class SearchCommand : public ::testing::Test {
protected:
    std::string run(const std::vector<std::string>& args, int& status) {
        sessions_test::EnvGuard home_var("HOME", home.root().string());
        sessions_test::EnvGuard codex_var("CODEX_HOME", std::nullopt);
        sessions_test::EnvGuard opencode_var("OPENCODE_CONFIG_DIR", std::nullopt);
        std::ostringstream out, err;
        status = search_command(args, out, err);
        errors = err.str();
        return out.str();
    }
    FixtureHome home;
    std::string errors;
};

TEST_F(SearchCommand, PrintsHitsByteForByte) {
    const auto a = home.write(".claude/projects/-Users-ana-shop/a.jsonl",
                              jsonl({claude_line("user", "Refactor the parser. Then add tests"),
                                     claude_line("assistant", "The parser now streams")}));
    const auto c = home.write(".cursor/projects/Users-ana-web/agent-transcripts/c.jsonl",
                              jsonl({cursor_line("assistant", "the parser fixed")}));
    set_mtime(a, 2000);
    set_mtime(c, 1000);
    int status = -1;
    const std::string out = run({"the", "parser"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "\nClaude Code  " + a.string() +
                       "\n"
                       "  Refactor the parser. Then add tests\n"
                       "  \u00b7 Refactor the parser. Then add tests\n"
                       "  \u00b7 The parser now streams\n"
                       "\nCursor  " +
                       c.string() +
                       "\n"
                       "  the parser fixed\n"
                       "  \u00b7 the parser fixed\n");
    EXPECT_EQ(errors, "");

    EXPECT_EQ(run({"  xy  "}, status), "No sessions matched.\n");
    EXPECT_EQ(status, 0);
}

TEST_F(SearchCommand, RefusesShortQueries) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"x"}, {" ", "y "}}) {
        int status = -1;
        EXPECT_EQ(run(args, status), "");
        EXPECT_EQ(status, 2);
        EXPECT_EQ(errors, "Usage: corvane search <words>\n");
    }
}

}  // namespace
