// Usage totals against sums worked out by hand: streaming and repeated records, a resumed
// session, a sub-agent, a Codex fork, OpenCode's database, an unpriced model and a price
// override; the index keeps them up to date; the command's argument errors; the public samples.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "helpers.h"
#include "sessions/archive.h"
#include "sessions/usage.h"

namespace {

using namespace sessions;
using namespace sessions_test;
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FixtureHome;

json claude_usage(std::string_view id, std::string_view request, std::string_view model, std::string_view time,
                  std::uint64_t input, std::uint64_t output, std::uint64_t cache_write, std::uint64_t write_1h,
                  std::uint64_t cache_read) {
    json usage = {{"input_tokens", input},
                  {"output_tokens", output},
                  {"cache_creation_input_tokens", cache_write},
                  {"cache_read_input_tokens", cache_read},
                  {"cache_creation",
                   {{"ephemeral_5m_input_tokens", cache_write - write_1h}, {"ephemeral_1h_input_tokens", write_1h}}}};
    json line = {{"type", "assistant"},
                 {"timestamp", time},
                 {"cwd", "/srv/alpha"},
                 {"message",
                  {{"id", id},
                   {"role", "assistant"},
                   {"model", model},
                   {"content", json::array({{{"type", "text"}, {"text", "Working on it."}}})},
                   {"usage", usage}}}};
    if (!request.empty()) line["requestId"] = request;
    return line;
}

json token_count(std::string_view time, std::uint64_t in, std::uint64_t cached, std::uint64_t out, std::uint64_t last_in,
                 std::uint64_t last_cached, std::uint64_t last_out) {
    return {{"timestamp", time},
            {"type", "event_msg"},
            {"payload",
             {{"type", "token_count"},
              {"info",
               {{"total_token_usage", {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out}}},
                {"last_token_usage",
                 {{"input_tokens", last_in}, {"cached_input_tokens", last_cached}, {"output_tokens", last_out}}}}}}}};
}

json codex_meta(std::string_view id, std::string_view forked_from) {
    json payload = {{"id", id}, {"cwd", "/srv/beta"}};
    if (!forked_from.empty()) payload["forked_from_id"] = forked_from;
    return {{"timestamp", "2026-03-01T12:00:00Z"}, {"type", "session_meta"}, {"payload", payload}};
}

json turn_context(std::string_view model) {
    return {{"timestamp", "2026-03-01T12:00:00Z"}, {"type", "turn_context"}, {"payload", {{"model", model}}}};
}

class UsageTotals : public ::testing::Test {
protected:
    void SetUp() override {
        const auto m1_stream = claude_usage("m1", "r1", "claude-sonnet-4-5-20250929", "2026-03-01T10:00:00Z", 100, 10,
                                            1000, 400, 2000);
        const auto m1 = claude_usage("m1", "r1", "claude-sonnet-4-5-20250929", "2026-03-01T10:00:00Z", 100, 50, 1000,
                                     400, 2000);
        const auto m2 =
            claude_usage("m2", "r2", "claude-sonnet-4-5-20250929", "2026-03-01T10:30:00Z", 10, 20, 0, 0, 3000);
        const auto m5_first = claude_usage("m5", "", "claude-mystery-9", "2026-03-01T10:40:00Z", 1000, 7, 0, 0, 0);
        const auto m5 = claude_usage("m5", "", "claude-mystery-9", "2026-03-01T10:40:00Z", 1000, 9, 0, 0, 0);
        const auto user = claude_line("user", "Fix the build", "/srv/alpha");
        // The first session, written while streaming: each response appears more than once.
        home.write(".claude/projects/-work-alpha/s1.jsonl", jsonl({user, m1_stream, m1, m1, m2, m5_first, m5}));
        // Resumed: the old responses repeated, then a new one on the next day.
        home.write(".claude/projects/-work-alpha/s2.jsonl",
                   jsonl({user, m1, m2, m5,
                          claude_usage("m3", "r3", "claude-opus-4-5", "2026-03-02T09:00:00Z", 5, 100, 0, 0, 1000)}));
        home.write(".claude/projects/-work-alpha/s1/subagents/agent-x.jsonl",
                   jsonl({claude_line("user", "Look around", "/srv/alpha"),
                          claude_usage("m4", "r4", "claude-haiku-4-5", "2026-03-01T11:00:00Z", 40, 4, 0, 0, 0)}));

        home.write(".codex/sessions/2026/03/01/rollout-parent.jsonl",
                   jsonl({codex_meta("parent", ""), codex_line("user", "Write the tests"), turn_context("gpt-5"),
                          token_count("2026-03-01T12:00:00Z", 1000, 200, 100, 1000, 200, 100),
                          token_count("2026-03-01T12:05:00Z", 2500, 1200, 300, 1500, 1000, 200),
                          token_count("2026-03-01T12:05:01Z", 2500, 1200, 300, 1500, 1000, 200)}));
        // The fork goes on from its parent's count of 2,500 / 1,200 / 300.
        home.write(".codex/sessions/2026/03/02/rollout-fork.jsonl",
                   jsonl({codex_meta("fork", "parent"), codex_line("user", "Try another way"), turn_context("gpt-5"),
                          token_count("2026-03-02T13:00:00Z", 4000, 1500, 350, 1500, 300, 50),
                          token_count("2026-03-02T13:10:00Z", 5000, 2000, 400, 1000, 500, 50)}));

        home.write(".cursor/projects/alpha/agent-transcripts/c1/c1.jsonl",
                   jsonl({cursor_line("user", "<user_query>Hello there</user_query>")}));

        OpenCodeDb db(opencode_db_path(home.paths().opencode_data));
        db.session("ses1", "Refactor", "/srv/gamma", 1772438400000, 1772438400000);
        db.message("ses1", "u1", "user", "Refactor the parser", 1772438400000);
        db.exec(
            "INSERT INTO message VALUES ('a1', 'ses1', '{\"role\":\"assistant\",\"modelID\":\"claude-sonnet-4-5\","
            "\"providerID\":\"anthropic\",\"cost\":0,\"time\":{\"created\":1772438400000},"
            "\"tokens\":{\"input\":50,\"output\":5,\"reasoning\":5,\"cache\":{\"read\":100,\"write\":10}}}')");

        home.write(home.paths().store / "prices.json",
                   R"({"prices":[{"model":"claude-haiku-4-5","input":2,"output":10,"cache_write_5m":2.5,)"
                   R"("cache_write_1h":4,"cache_read":0.2,"taken":"2026-12-01","source":"own"}]})");
    }

    json report(UsageView view, std::uint64_t now = 1772445600 /* 2026-03-02T10:00:00Z */) {
        UsageQuery query;
        query.view = view;
        query.now = now;
        auto out = usage_report(home.paths(), query);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        return out ? *out : json();
    }

    EnvGuard tz{"TZ", std::string("UTC")};
    FixtureHome home;
};

TEST_F(UsageTotals, MatchHandWorkedSums) {
    ::tzset();
    const json daily = report(UsageView::Daily);
    // Claude: m1 100/50/1000(400 for an hour)/2000, m2 10/20/0/3000, m3 5/100/0/1000, m4 40/4, m5 1000/9.
    // Codex: parent 800+500 input, 200+1000 cached, 100+200 out; fork 1200+500, 300+500, 50+50.
    // OpenCode: 50 in, 5+5 out, 10 written, 100 read.
    const json& t = daily["totals"];
    EXPECT_EQ(t["input"], 1155 + 3000 + 50);
    EXPECT_EQ(t["output"], 183 + 400 + 10);
    EXPECT_EQ(t["cache_write"], 1000 + 10);
    EXPECT_EQ(t["cache_read"], 6000 + 2000 + 100);
    EXPECT_EQ(t["total"], 4205 + 593 + 1010 + 8100);
    // Sonnet 4.5 m1 6,300 + m2 1,230, Opus 4.5 3,025, Haiku 4.5 at the overriding price 120,
    // GPT-5 8,000, OpenCode's Sonnet 367.5 (millionths of a dollar); m5's model has no price.
    EXPECT_NEAR(t["cost"].get<double>(), 0.0190425, 2e-6);
    EXPECT_EQ(t["unpriced_models"], json::array({"claude-mystery-9"}));
    EXPECT_EQ(daily["unpriced_models"], json::array({"claude-mystery-9"}));

    ASSERT_EQ(daily["rows"].size(), 2u);
    const json& first = daily["rows"][0];
    EXPECT_EQ(first["date"], "2026-03-01");
    EXPECT_EQ(first["tools"]["claude"]["input"], 1150);
    EXPECT_EQ(first["tools"]["codex"]["input"], 1300);
    EXPECT_EQ(first["tools"]["codex"]["cache_read"], 1200);
    EXPECT_EQ(daily["rows"][1]["date"], "2026-03-02");
    EXPECT_EQ(daily["rows"][1]["tools"]["opencode"]["output"], 10);
    EXPECT_FALSE(first["tools"].contains("cursor"));
    EXPECT_EQ(daily["notes"].size(), 1u);

    const json models = report(UsageView::Model);
    bool mystery = false;
    for (const auto& row : models["rows"]) {
        if (row["model"] != "claude-mystery-9") continue;
        mystery = true;
        EXPECT_TRUE(row["cost"].is_null());
        EXPECT_FALSE(row["priced"].get<bool>());
        EXPECT_EQ(row["input"], 1000);
    }
    EXPECT_TRUE(mystery);

    const json sessions = report(UsageView::Session);
    std::uint64_t sum = 0;
    for (const auto& row : sessions["rows"]) sum += row["total"].get<std::uint64_t>();
    EXPECT_EQ(sum, t["total"].get<std::uint64_t>());
    EXPECT_EQ(sessions["top"]["sessions"].size(), sessions["rows"].size());

    // The active window: OpenCode at 08:00 and m3 at 09:00 on the second day (the fork's
    // 13:00 is later than "now").
    const json blocks = report(UsageView::Blocks);
    ASSERT_TRUE(blocks["active_block"].is_object());
    EXPECT_EQ(blocks["active_block"]["start"], "2026-03-02T08:00:00Z");
    EXPECT_EQ(blocks["active_block"]["end"], "2026-03-02T13:00:00Z");
    EXPECT_EQ(blocks["active_block"]["total"], 170 + 1105);
    EXPECT_FALSE(blocks["active_block"]["projected_total"].is_null());
}

TEST_F(UsageTotals, FollowTheIndexAsFilesChangeAndGo) {
    ::tzset();
    const auto before = report(UsageView::Daily)["totals"]["total"].get<std::uint64_t>();
    // A new response in the resumed session, and the sub-agent's file removed.
    const fs::path resumed = home.root() / ".claude/projects/-work-alpha/s2.jsonl";
    std::string text = home.read(resumed);
    text += claude_usage("m6", "r6", "claude-opus-4-5", "2026-03-02T09:30:00Z", 1, 2, 0, 0, 3).dump() + "\n";
    home.write(resumed, text);
    set_mtime(resumed, 1900000000);
    fs::remove(home.root() / ".claude/projects/-work-alpha/s1/subagents/agent-x.jsonl");
    const auto after = report(UsageView::Daily)["totals"]["total"].get<std::uint64_t>();
    EXPECT_EQ(after, before + 6 - 44);

    UsageQuery query;
    query.tool = model::Tool::Codex;
    query.since = "2026-03-02";
    query.now = 1772445600;
    auto codex = usage_report(home.paths(), query);
    ASSERT_TRUE(codex);
    EXPECT_EQ((*codex)["totals"]["total"], 1700 + 800 + 100);
    EXPECT_TRUE((*codex)["notes"].empty());
}

// A conversation its tool deleted after Velmora archived it keeps counting, also in an index
// built again from nothing.
TEST_F(UsageTotals, ArchivedConversationsKeepCounting) {
    ::tzset();
    const auto before = report(UsageView::Daily)["totals"];
    const auto paths = home.paths();
    static constexpr model::Tool kAll[] = {model::Tool::Claude, model::Tool::Codex};
    auto archived = archive_files(paths, archivable_files(paths, kAll));
    ASSERT_TRUE(archived) << archived.error();
    fs::remove(home.root() / ".claude/projects/-work-alpha/s2.jsonl");
    fs::remove(home.root() / ".codex/sessions/2026/03/02/rollout-fork.jsonl");
    EXPECT_EQ(report(UsageView::Daily)["totals"], before);
    for (const char* name : {"session-index.db", "session-index.db-wal", "session-index.db-shm"})
        fs::remove(paths.store / name);
    EXPECT_EQ(report(UsageView::Daily)["totals"], before);
}

TEST_F(UsageTotals, BrokenPriceOverrideIsReported) {
    home.write(home.paths().store / "prices.json", "{\"prices\": 3}");
    auto out = usage_report(home.paths(), UsageQuery{});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("not a price table."), std::string::npos);
}

// An index of the previous version kept one row per record; it is carried into the packed rows
// without reading the transcripts again. A response in two files at the same output counts for
// the file whose path sorts first, whichever row came first.
TEST(UsageIndex, CarriesRecordsOfThePreviousVersion) {
    EnvGuard tz{"TZ", std::string("UTC")};
    ::tzset();
    FixtureHome home;
    const auto a = home.write(".claude/projects/-work-alpha/a.jsonl", jsonl({claude_line("user", "Fix the build", "/srv/alpha")}));
    const auto b = home.write(".claude/projects/-work-alpha/b.jsonl", jsonl({claude_line("user", "Fix the tests", "/srv/alpha")}));
    ASSERT_TRUE(usage_report(home.paths(), UsageQuery{}));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home.paths().store / "session-index.db").c_str(), &db), SQLITE_OK);
    const std::string rows =
        "DROP TABLE session_usage_file;"
        "CREATE TABLE session_usage (path TEXT NOT NULL, tool TEXT NOT NULL, key TEXT NOT NULL, model TEXT NOT NULL,"
        " time INTEGER NOT NULL, input INTEGER NOT NULL, output INTEGER NOT NULL, cache_write INTEGER NOT NULL,"
        " cache_write_1h INTEGER NOT NULL, cache_read INTEGER NOT NULL);"
        "INSERT INTO session_usage VALUES ('" + b.string() + "', 'claude', 'k1', 'claude-opus-4-5', 1772359200, 99, 5, 0, 0, 0);"
        "INSERT INTO session_usage VALUES ('" + a.string() + "', 'claude', 'k1', 'claude-opus-4-5', 1772359200, 10, 5, 0, 0, 0);"
        "INSERT INTO session_usage VALUES ('" + a.string() + "', 'claude', '', 'claude-opus-4-5', 1772362800, 7, 1, 2, 1, 3);"
        "PRAGMA user_version = 3;";
    ASSERT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    UsageQuery query;
    query.view = UsageView::Session;
    auto out = usage_report(home.paths(), query);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["totals"]["input"], 17);
    EXPECT_EQ((*out)["totals"]["total"], 17 + 6 + 2 + 3);
    ASSERT_EQ((*out)["rows"].size(), 1u);
    EXPECT_EQ((*out)["rows"][0]["path"], a.string());
    EXPECT_EQ((*out)["rows"][0]["title"], "Fix the build");

    ASSERT_EQ(sqlite3_open((home.paths().store / "session-index.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM sqlite_master WHERE name = 'session_usage') || ' ' || "
                           "(SELECT user_version FROM pragma_user_version)", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "0 4");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Days are the local calendar's, through every kind of clock change: at 02:00, at midnight (the
// day before lasting 25 hours), by half an hour, and in zones a quarter or half hour off UTC.
TEST(UsageDays, FollowTheLocalCalendarThroughClockChanges) {
    const std::uint64_t start = 1767225600;  // 2026-01-01T00:00:00Z
    const std::uint64_t end = 1798761600;    // 2027-01-01T00:00:00Z
    for (const char* zone : {"Europe/Berlin", "America/Santiago", "Australia/Lord_Howe", "Asia/Kathmandu",
                             "America/St_Johns", "Pacific/Chatham"}) {
        EnvGuard tz{"TZ", std::string(zone)};
        ::tzset();
        StoredUsage usage;
        usage.sessions.push_back({model::Tool::Claude, "/s.jsonl", "", ""});
        usage.models.push_back("claude-opus-4-5");
        std::map<std::string, std::uint64_t> expected;
        // Every 7 minutes and 13 seconds, so each hour and minute of the day is met in turn.
        for (std::uint64_t t = start; t < end; t += 433) {
            usage.records.push_back({t, 1, 0, 0, 0, 0, 0, 0});
            const std::time_t tt = static_cast<std::time_t>(t);
            std::tm tm{};
            localtime_r(&tt, &tm);
            char day[16];
            std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
            ++expected[day];
        }
        UsageQuery query;
        query.now = end;
        const json daily = usage_report(usage, shipped_prices(), query);
        std::map<std::string, std::uint64_t> got;
        for (const auto& row : daily["rows"]) got[row["date"].get<std::string>()] = row["input"].get<std::uint64_t>();
        EXPECT_EQ(got, expected) << zone;

        query.since = "2026-04-05";
        query.until = "2026-04-05";
        const json one = usage_report(usage, shipped_prices(), query);
        EXPECT_EQ(one["totals"]["input"], expected["2026-04-05"]) << zone;
    }
    ::tzset();
}

TEST(UsagePrices, ModelNamesFindTheirPrice) {
    const struct {
        std::string_view model;
        std::string_view price;  // empty: none
    } cases[] = {{"claude-opus-4-5", "claude-opus-4-5"},
                 {"claude-opus-4-5-20251101", "claude-opus-4-5"},
                 {"anthropic/claude-sonnet-4-5", "claude-sonnet-4-5"},
                 {"claude-opus-4-1-20250805", "claude-opus-4-1"},
                 {"gpt-5", "gpt-5"},
                 {"gpt-5.6-luna", ""},  // never the price of a neighbouring model
                 {"gpt-5-2025-08-07", "gpt-5"},
                 {"<synthetic>", ""},
                 {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model));
        const Price* p = find_price(shipped_prices(), c.model);
        EXPECT_EQ(p ? std::string_view(p->model) : std::string_view(), c.price);
    }
    for (const auto& p : shipped_prices()) {
        SCOPED_TRACE(p.model);
        EXPECT_GT(p.input, 0);
        EXPECT_GT(p.output, 0);
        EXPECT_FALSE(p.taken.empty());
        EXPECT_TRUE(p.source.starts_with("https://"));
    }
}

TEST(UsageCommand, BadArgumentsExitTwo) {
    FixtureHome home;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--since", "2026-13-01"}, "Invalid date '2026-13-01': use YYYY-MM-DD.\n"},
        {{"daily", "--until", "yesterday"}, "Invalid date 'yesterday': use YYYY-MM-DD.\n"},
        {{"--since", "2026-02-30"}, "Invalid date '2026-02-30': use YYYY-MM-DD.\n"},
        {{"--since", "20260302", "--until", "2026-03-01"}, "The --since date is after the --until date.\n"},
        {{"weekly"}, "Unknown usage report 'weekly' (choose daily, monthly, session, project, model or blocks).\n"},
        {{"--tool", "cursor"}, "Unknown tool 'cursor' (choose claude, codex or opencode).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::ostringstream out, err;
        EXPECT_EQ(usage_command(home.paths(), c.args, out, err), 2);
        EXPECT_EQ(err.str(), c.message);
    }
    std::ostringstream out, err;
    EXPECT_EQ(usage_command(home.paths(), {"monthly", "--since", "2026-01-01"}, out, err), 0) << err.str();
    EXPECT_EQ(out.str(),
              "No usage recorded in that range.\n"
              "Cursor keeps no usable token counts on disk, so its sessions are not counted here.\n");
}

TEST(UsageSamples, PublicTranscriptsReadCleanly) {
    const fs::path samples = fs::path(CORVANE_FIXTURES_DIR) / "sessions";
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no session samples";
    const std::pair<std::string_view, model::Tool> tools[] = {
        {"claude", model::Tool::Claude}, {"codex", model::Tool::Codex}, {"cursor", model::Tool::Cursor},
        {"opencode", model::Tool::OpenCode}};
    std::map<std::string, std::size_t> records;
    for (const auto& entry : fs::recursive_directory_iterator(samples)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".jsonl" && ext != ".json") continue;
        const std::string top = entry.path().lexically_relative(samples).begin()->string();
        for (const auto& [word, tool] : tools) {
            if (word != top) continue;
            SCOPED_TRACE(entry.path().string());
            auto read = file_usage(tool, entry.path());
            ASSERT_TRUE(read) << read.error();
            for (const auto& r : *read) EXPECT_GT(r.input + r.output + r.cache_write + r.cache_read, 0u);
            records[std::string(word)] += read->size();
        }
    }
    EXPECT_GT(records["claude"], 0u);
    EXPECT_GT(records["codex"], 0u);
    EXPECT_GT(records["opencode"], 0u);
    EXPECT_EQ(records["cursor"], 0u);
}

}  // namespace
