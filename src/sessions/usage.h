// Token usage and cost: the usage records the tools write into their transcripts (read in the
// index's pass over each file and stored beside it), their de-duplication, the price table and
// the reports of `corvane usage` and the Usage page.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sessions/sessions.h"

namespace simdjson::dom {
class element;
}

namespace sessions {

// One model response's tokens. `input` never includes cached tokens: a Codex count (whose input
// holds its cached part) is split into input and cache_read when read.
struct UsageRecord {
    std::string key;    // the same response in several files shares its key; empty: never a duplicate
    std::string model;  // as the tool wrote it, possibly empty
    std::uint64_t time = 0;  // seconds since 1970
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_write = 0;     // all cache writes, 5-minute and 1-hour
    std::uint64_t cache_write_1h = 0;  // the 1-hour part of cache_write
    std::uint64_t cache_read = 0;
    bool operator==(const UsageRecord&) const = default;
};

// Reads one tool's usage records from the lines of one file (or OpenCode's message objects), as
// the tools write them; `wants` is a byte test that lets every other line go unparsed.
class UsageReader {
public:
    explicit UsageReader(model::Tool tool);
    bool wants(std::string_view line) const;
    // A parsed line; `key` names an OpenCode message whose object holds no "id".
    void take(const simdjson::dom::element& value, std::string_view key = {});
    // The records, one per response (a response written several times keeps its record with the
    // most output tokens).
    std::vector<UsageRecord> finish();

private:
    struct Count {
        std::uint64_t input = 0, cached = 0, output = 0;
    };
    model::Tool tool_;
    std::vector<UsageRecord> records_;
    std::vector<std::pair<std::string, std::size_t>> index_;  // key -> record, sorted at finish
    // Codex: the running model and cumulative count.
    std::string model_;
    bool meta_seen_ = false;
    bool forked_ = false;
    bool counted_ = false;
    Count total_;
};

// The records of one transcript file (the index reads them in its own pass; this is for tools
// and tests that look at one file).
std::expected<std::vector<UsageRecord>, std::string> file_usage(model::Tool tool, const Path& path);

// ---- Prices ---------------------------------------------------------------------------------

// US dollars per million tokens.
struct Price {
    std::string model;
    double input = 0, output = 0, cache_write_5m = 0, cache_write_1h = 0, cache_read = 0;
    std::string taken;   // the date the prices were read, YYYY-MM-DD
    std::string source;  // where they were read
};
using PriceTable = std::vector<Price>;

// {"prices": [{"model", "input", "output", "cache_write_5m", "cache_write_1h", "cache_read",
// "taken", "source"}, ...]}. Errors: "{name}: not a price table." or a parse error.
std::expected<PriceTable, std::string> parse_prices(std::string_view json_text, std::string_view name);
// The table shipped with the program.
const PriceTable& shipped_prices();
// The shipped table with "<data folder>/prices.json" laid over it (its models replace or add).
std::expected<PriceTable, std::string> load_prices(const paths::Paths& paths);
// The price of a model: its exact name, else the longest name that it extends by a date
// ("-20250929", "-2025-09-29"); a provider prefix ("anthropic/") is ignored. Null: no price known.
const Price* find_price(const PriceTable& prices, std::string_view model);
// Dollars; absent when the model has no price.
std::optional<double> record_cost(const PriceTable& prices, const UsageRecord& record);

// ---- Reports --------------------------------------------------------------------------------

enum class UsageView { Daily, Monthly, Session, Project, Model, Blocks };

struct UsageQuery {
    UsageView view = UsageView::Daily;
    std::optional<std::string> since;  // YYYY-MM-DD, local days, inclusive
    std::optional<std::string> until;
    std::optional<model::Tool> tool;
    std::uint64_t now = 0;  // seconds; 0 reads the clock
};

// Checks the words of a query. Errors: "Unknown usage report '{w}' (choose daily, monthly,
// session, project, model or blocks).", "Invalid date '{d}': use YYYY-MM-DD.", "Unknown tool '{t}'
// (choose claude, codex or opencode).", "The --since date is after the --until date."
std::expected<UsageQuery, std::string> parse_usage_query(std::string_view view, std::optional<std::string_view> since,
                                                         std::optional<std::string_view> until,
                                                         std::optional<std::string_view> tool);

// The index's records, one per response across all files, each with its session.
struct StoredUsage {
    struct Session {
        model::Tool tool;
        std::string path;
        std::string title;
        std::string project;
    };
    struct Record {
        std::uint64_t time = 0, input = 0, output = 0, cache_write = 0, cache_write_1h = 0, cache_read = 0;
        std::uint32_t session = 0;  // into sessions
        std::uint32_t model = 0;    // into models
    };
    std::vector<Session> sessions;
    std::vector<std::string> models;
    std::vector<Record> records;
};

// The report as JSON (keys sorted): view, since, until, tool, rows, totals, top {projects, models,
// sessions}, active_block, unpriced_models, notes.
nlohmann::json usage_report(const StoredUsage& usage, const PriceTable& prices, const UsageQuery& query);
// Brings the session index up to date, reads its usage records (one per response across all
// files) and reports them.
std::expected<nlohmann::json, std::string> usage_report(const paths::Paths& paths, const UsageQuery& query);
// The index's records, de-duplicated across files; the database's text on failure.
std::expected<StoredUsage, std::string> stored_usage(sqlite3* db);

// `corvane usage [daily|monthly|session|project|model|blocks] [--since DATE] [--until DATE]
// [--tool T] [--json]`: 0, or 2 on a bad argument, 1 when the index cannot be read.
int usage_command(const paths::Paths& paths, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err);

}  // namespace sessions
