// The history's object store and its pruning in a fixture home: copies shared by content between
// changes, deltas read back exact within their chain bound, whole changes pruned by age and by
// size with nothing orphaned and every base a kept object needs still there, records of the older
// layout still shown, undone and pruned, and change ids that sort whatever the clock does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "history/history.h"
#include "history/internal.h"
#include "history/old_layout.h"
#include "paths/change.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using nlohmann::json;
using testing_support::FixtureHome;

// The clock of ids and pruning, set for the test's lifetime; objects made now are "young" until
// it is moved on by more than a few minutes.
struct TestClock {
    Clock::time_point at = Clock::now();
    TestClock() { history::detail::set_clock_for_tests([this] { return at; }); }
    ~TestClock() { history::detail::set_clock_for_tests(nullptr); }
};

// ~/.claude.json written as one change; gives the change's id.
std::string save(const paths::Paths& p, const std::string& bytes) {
    history::ChangeScope scope(p, "save", "Saved");
    EXPECT_TRUE(paths::atomic_write(p.claude_json, bytes));
    return scope.close().value_or("");
}

// A JSON config of about `size` bytes; versions differ in one value.
std::string config(std::size_t size, int version) {
    std::mt19937 rng(7);
    std::string out = "{\n  \"version\": " + std::to_string(version) + ",\n  \"mcpServers\": {\n";
    for (int i = 0; out.size() < size; ++i)
        out += "    \"server-" + std::to_string(i) + "\": {\"command\": \"run\", \"args\": [\"--port\", \"" +
               std::to_string(rng() % 100000) + "\"]},\n";
    return out + "    \"last\": {}\n  }\n}\n";
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

history::Change change(const paths::Paths& p, const std::string& id) {
    auto c = history::load(p, id);
    EXPECT_TRUE(c) << c.error();
    return c.value_or(history::Change{});
}

// The base an object names ("" for a whole frame).
std::string base_of(const paths::Paths& p, const std::string& sha) {
    const int fd = history::detail::open_below(p.store, history::detail::object_copy(sha));
    EXPECT_GE(fd, 0) << sha;
    auto base = history::detail::object_base(fd);
    ::close(fd);
    return base.value_or("?");
}

// Every object in the store.
std::set<std::string> objects(const paths::Paths& p) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p.store / "history/objects", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.insert(it->path().filename().native());
    return out;
}

// The objects the listed changes need: those their records name, and the bases of those.
std::set<std::string> needed(const paths::Paths& p) {
    std::set<std::string> out;
    for (const auto& c : history::list(p, std::nullopt, 100000))
        for (const auto& f : c.files)
            for (const auto* s : {&f.before, &f.after})
                for (std::string sha = s->copy.empty() ? "" : s->sha256; !sha.empty() && out.insert(sha).second;)
                    sha = base_of(p, sha);
    return out;
}

std::vector<std::string> listed(const paths::Paths& p) {
    std::vector<std::string> ids;
    for (const auto& c : history::list(p, std::nullopt, 100000)) ids.push_back(c.id);
    return ids;
}

// What a change's first file held before it and as it wrote it, read back from its copies.
std::pair<std::string, std::string> bytes_of(const paths::Paths& p, const std::string& id) {
    const auto c = change(p, id);
    auto before = history::detail::before_bytes(p, c, 0);
    auto after = history::detail::after_bytes(p, c, 0);
    EXPECT_TRUE(before && *before && after && *after) << id;
    return {before && *before ? **before : "", after && *after ? **after : ""};
}

TEST(HistoryStore, CopiesAreSharedByContent) {
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude.json", "{\"v\": 0}\n");
    const auto first = save(p, "{\"v\": 1}\n");
    const auto second = save(p, "{\"v\": 2}\n");
    // The bytes the first change wrote are the bytes the second found: one object for both.
    const auto a = change(p, first).files.at(0), b = change(p, second).files.at(0);
    EXPECT_EQ(a.after.copy, b.before.copy);
    EXPECT_EQ(objects(p).size(), 3u);  // versions 0, 1 and 2
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(bytes_of(p, first), (Pair{"{\"v\": 0}\n", "{\"v\": 1}\n"}));
    EXPECT_EQ(bytes_of(p, second), (Pair{"{\"v\": 1}\n", "{\"v\": 2}\n"}));
    EXPECT_FALSE(fs::exists(p.store / "backups"));
}

// Forty versions of a 200 KB file, one edited outside Velmora between two saves: every copy
// reads back exact, no delta chain is longer than its bound, and the whole history is a small
// part of one plain copy per version.
TEST(HistoryStore, DeltasReadBackExactWithinTheirChainBound) {
    FixtureHome home;
    const auto p = home.paths();
    constexpr int kVersions = 40;
    home.write(".claude.json", config(200'000, 0));
    std::vector<std::string> ids;
    for (int v = 1; v <= kVersions; ++v) {
        if (v == 20) home.write(".claude.json", config(200'000, 1000));  // a tool rewrote it meanwhile
        ids.push_back(save(p, config(200'000, v)));
    }
    for (int v = 1; v <= kVersions; ++v) {
        SCOPED_TRACE(v);
        const auto [before, after] = bytes_of(p, ids[v - 1]);
        EXPECT_EQ(before, config(200'000, v == 20 ? 1000 : v - 1));
        EXPECT_EQ(after, config(200'000, v));
    }
    // The version written outside is kept as a delta against the one Velmora wrote before it.
    EXPECT_NE(base_of(p, change(p, ids[19]).files[0].before.sha256), "");
    std::uint64_t disk = 0;
    for (const auto& sha : objects(p)) {
        int depth = 0;
        for (std::string s = base_of(p, sha); !s.empty(); s = base_of(p, s)) ++depth;
        EXPECT_LE(depth, history::detail::kMaxDeltaChain) << sha;
        disk += fs::file_size(p.store / history::detail::object_copy(sha));
    }
    EXPECT_LT(disk, 200'000u * kVersions / 20) << disk;

    auto undone = history::undo(p, ids.back());
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(home.read(".claude.json"), config(200'000, kVersions - 1));
}

// Changes older than the days go whole; an object the kept changes need only as the base of a
// delta stays; the kept change still shows its diff and undoes.
TEST(HistoryStore, PruningByAgeKeepsWholeChangesAndTheBasesTheyNeed) {
    TestClock clock;
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude.json", config(50'000, 0));
    const auto old = save(p, config(50'000, 1));
    clock.at += std::chrono::days(50);
    const auto kept = save(p, config(50'000, 2));
    const auto v0 = change(p, old).files[0].before.sha256, v1 = change(p, old).files[0].after.sha256;
    ASSERT_EQ(base_of(p, v1), v0);  // version 1 is a delta on version 0, which only `old` names

    clock.at += std::chrono::days(45);
    auto dry = history::prune(p, {1, std::nullopt}, true);
    ASSERT_TRUE(dry) << dry.error();
    EXPECT_EQ(dry->changes, (std::vector<std::string>{old, kept}));
    EXPECT_EQ(listed(p), (std::vector<std::string>{kept, old}));  // a dry run deletes nothing

    auto pruned = history::prune(p, history::retention(p));
    ASSERT_TRUE(pruned) << pruned.error();
    EXPECT_EQ(pruned->changes, std::vector<std::string>{old});
    EXPECT_EQ(listed(p), std::vector<std::string>{kept});
    EXPECT_FALSE(fs::exists(p.store / "history" / old));
    EXPECT_EQ(objects(p), needed(p));  // no orphan left
    EXPECT_TRUE(objects(p).contains(v0));
    const auto detail = history::detail_json(p, change(p, kept));
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_TRUE((*detail)["files"][0]["diff"].is_string());
    auto undone = history::undo(p, kept);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(home.read(".claude.json"), config(50'000, 1));
}

// Over the size in settings.json, the oldest whole changes go (after a save, without being asked)
// until the history fits; the newest always stays.
TEST(HistoryStore, PruningBySizeRemovesTheOldestFirst) {
    TestClock clock;
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude.json", random_bytes(300'000, 0));
    history_test::write_private(p.store / "settings.json", R"({"history_max_mb": 1})");
    std::vector<std::string> ids;
    for (unsigned v = 1; v <= 3; ++v) {
        clock.at += std::chrono::hours(2);  // the copies of earlier saves are past the grace
        ids.push_back(save(p, random_bytes(300'000, v)));
    }
    // Four copies of 300 KB that do not compress: the first change (and its first copy) went.
    EXPECT_EQ(listed(p), (std::vector<std::string>{ids[2], ids[1]}));
    EXPECT_EQ(objects(p), needed(p));
    EXPECT_EQ(objects(p).size(), 3u);
    auto again = history::prune(p, history::retention(p));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->changes.empty());
    EXPECT_LE(again->kept_bytes, 1u << 20);
    auto undone = history::undo(p, ids[2]);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(home.read(".claude.json"), random_bytes(300'000, 2));

    // A single change larger than the limit is still kept.
    history_test::write_private(p.store / "settings.json", R"({"history_max_mb": 1, "history_days": 1})");
    clock.at += std::chrono::days(2);
    const auto big = save(p, random_bytes(2'000'000, 9));
    EXPECT_EQ(listed(p), std::vector<std::string>{big});
}

TEST(HistoryStore, OlderLayoutIsShownUndoneAndPruned) {
    TestClock clock;
    FixtureHome home;
    const auto p = home.paths();
    home.write(".claude.json", "{\"v\": 0}\n");
    const auto id = history_test::to_old_layout(p, save(p, "{\"v\": 1}\n"));
    ASSERT_TRUE(fs::exists(p.store / "backups" / id / ".claude.json"));

    const auto detail = history::detail_json(p, change(p, id));
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["files"][0]["diff"], "--- " + p.claude_json.native() + "\n+++ " + p.claude_json.native() +
                                                 "\n@@ -1,1 +1,1 @@\n-{\"v\": 0}\n+{\"v\": 1}\n");
    EXPECT_EQ((*detail)["files"][0]["backup"], (p.store / "backups" / id / ".claude.json").native());

    clock.at += std::chrono::days(10);
    auto undone = history::undo(p, id);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(home.read(".claude.json"), "{\"v\": 0}\n");
    EXPECT_EQ(listed(p), (std::vector<std::string>{undone->id, id}));  // the new id sorts after the old one

    clock.at += std::chrono::days(85);
    auto pruned = history::prune(p, history::retention(p));
    ASSERT_TRUE(pruned) << pruned.error();
    EXPECT_EQ(pruned->changes, std::vector<std::string>{id});
    EXPECT_FALSE(fs::exists(p.store / "history" / id));
    EXPECT_FALSE(fs::exists(p.store / "backups" / id));
    EXPECT_EQ(listed(p), std::vector<std::string>{undone->id});
    EXPECT_EQ(objects(p), needed(p));
}

// Ids are the UTC time and a sequence: a clock set back keeps the newest's time and raises the
// sequence; the record's time is RFC 3339 with its offset and `corvane history` shows local time.
TEST(HistoryStore, IdsSortWhateverTheClockDoes) {
    TestClock clock;
    FixtureHome home;
    const auto p = home.paths();
    const auto first = save(p, "1");
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{8}T\d{9}Z-000000)"))) << first;
    clock.at -= std::chrono::hours(3);
    const auto second = save(p, "2");
    EXPECT_EQ(second, first.substr(0, 20) + "000001");
    clock.at += std::chrono::hours(4);
    const auto third = save(p, "3");
    EXPECT_GT(third, second);
    EXPECT_EQ(third.substr(18), "Z-000000");
    // An older id of a later time (a local time ahead of UTC) is never overtaken.
    fs::create_directories(p.store / "history/20991231T235959999-2");
    const auto fourth = save(p, "4");
    EXPECT_EQ(fourth, "20991231T235959999Z-000000");
    const auto record = change(p, fourth);
    EXPECT_TRUE(std::regex_match(record.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << record.time;

    const char* zone = std::getenv("TZ");
    const std::string saved_zone = zone ? zone : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    json j = history::detail::change_json(record);
    j["time"] = "2026-01-02T03:04:05+02:00";
    history_test::write_private(p.store / "history" / fourth / "change.json", j.dump());
    std::ostringstream out, err;
    history::history_command(p, out, err);
    if (zone) ::setenv("TZ", saved_zone.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(out.str().substr(0, fourth.size() + 20), fourth + "  2026-01-02 01:04  ") << out.str();
}

TEST(HistoryStore, SettingsTakeDefaultsForWhatIsMissingOrWrong) {
    constexpr std::uint64_t kMb = 1024 * 1024;
    const struct {
        const char* text;
        std::uint32_t days;
        std::uint64_t mb;
    } cases[] = {
        {"", 90, 500},
        {"not json", 90, 500},
        {"[30]", 90, 500},
        {R"({"theme": "dark"})", 90, 500},
        {R"({"history_days": 30, "history_max_mb": 20})", 30, 20},
        {R"({"history_days": 0, "history_max_mb": -5})", 90, 500},
        {R"({"history_days": 7.5, "history_max_mb": "20"})", 90, 500},
        {R"({"history_days": 99999999, "history_max_mb": null})", 90, 500},
        {R"({"history_days": true, "history_max_mb": 1})", 90, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = history::retention_from_settings(c.text);
        EXPECT_EQ(r.days, c.days);
        EXPECT_EQ(r.max_bytes, c.mb * kMb);
    }
    // The file itself: missing, then present, then a link (not followed).
    FixtureHome home;
    const auto p = home.paths();
    EXPECT_EQ(history::retention(p).days, 90u);
    history_test::write_private(p.store / "settings.json", R"({"history_days": 12})");
    EXPECT_EQ(history::retention(p).days, 12u);
    fs::rename(p.store / "settings.json", home.root() / "elsewhere.json");
    fs::create_symlink(home.root() / "elsewhere.json", p.store / "settings.json");
    EXPECT_EQ(history::retention(p).days, 90u);
}

}  // namespace
