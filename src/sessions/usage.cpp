// Usage records: reading them per tool, storing them beside the session index, prices and the
// reports.
#include "sessions/usage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <unordered_map>

#include <openssl/sha.h>
#include <simdjson.h>

#include "sessions/index.h"
#include "sessions/internal.h"

namespace sessions {

using simdjson::dom::element;
using detail::Statement;

// ---- Reading the tools' records -----------------------------------------------------------------

namespace {

// Reads the value at a JSON pointer as a token count. An unsigned integer is returned as it is,
// and a positive double is rounded to the nearest whole number (12.6 gives 13). A missing field, a
// string, a negative number or a null all give 0, so a field that is absent adds nothing to a
// record.
std::uint64_t number_at(const element& value, std::string_view pointer) {
    element found;
    if (value.at_pointer(pointer).get(found) != simdjson::SUCCESS) return 0;
    std::uint64_t u;
    if (found.get_uint64().get(u) == simdjson::SUCCESS) return u;
    double d;
    if (found.get_double().get(d) == simdjson::SUCCESS && d > 0) return static_cast<std::uint64_t>(std::llround(d));
    return 0;
}

// Returns the string at the pointer, or an empty view when the field is missing or is not a
// string. The view points into the parsed document, so it is only valid while that parse is alive;
// callers copy it into a std::string before keeping it.
std::string_view text_at(const element& value, std::string_view pointer) {
    std::string_view text;
    if (value.at_pointer(pointer).get_string().get(text) == simdjson::SUCCESS) return text;
    return {};
}

// True only when the pointer resolves to a non-null value. A field that is present but null counts
// as absent, so such a line is skipped.
bool has(const element& value, std::string_view pointer) {
    element found;
    return value.at_pointer(pointer).get(found) == simdjson::SUCCESS && !found.is_null();
}

// Decides whether take keeps a record, which happens when any of the four counts is non-zero.
// cache_write_1h is not tested, because each place that sets it caps it at cache_write.
bool any_tokens(const UsageRecord& r) {
    return r.input || r.output || r.cache_write || r.cache_read;
}

// What marks a line worth parsing, per tool.
struct UsageFormat {
    // The tool whose transcript lines this entry filters.
    model::Tool tool;
    // Up to three byte strings; an empty slot is never matched. A line passes wants when any
    // non-empty marker occurs anywhere in it, before any JSON parsing.
    std::array<std::string_view, 3> markers;
};
// format_of falls back to index 3, so the entry with no markers must stay in that position.
// Because that entry has only empty markers, wants is false for each of its lines.
constexpr UsageFormat kFormats[] = {
    {model::Tool::Claude, {{"\"usage\"", {}, {}}}},
    {model::Tool::Codex, {{"token_count", "turn_context", "session_meta"}}},
    {model::Tool::OpenCode, {{"\"tokens\"", {}, {}}}},
    {model::Tool::Cursor, {{{}, {}, {}}}},  // keeps no token counts
};

// Linear search over the table. A tool with no entry falls back to kFormats[3], whose markers are
// all empty, so none of its lines is offered for parsing.
const UsageFormat& format_of(model::Tool tool) {
    for (const auto& f : kFormats)
        if (f.tool == tool) return f;
    return kFormats[3];
}

}  // namespace

// The tool stays fixed for the reader's lifetime. The Codex branch of take keeps running totals
// and fork state between calls, so those figures are only right when one reader takes one file's
// lines in file order.
UsageReader::UsageReader(model::Tool tool) : tool_(tool) {}

// A cheap prefilter that lets a line be skipped without parsing it. Passing does not make the line
// a usage record: take still checks the fields and ignores lines that lack them.
bool UsageReader::wants(std::string_view line) const {
    for (const auto marker : format_of(tool_).markers)
        if (!marker.empty() && detail::contains_bytes(line, marker)) return true;
    return false;
}

// Turns one parsed line into at most one UsageRecord and appends it to records_. The key argument
// is only used by the OpenCode branch, as the message id when the value itself has none; the other
// branches ignore it.
void UsageReader::take(const element& value, std::string_view key) {
    // Records with no tokens are dropped here. A keyed record also gets a (key, position) entry in
    // index_, so that finish can find records for the same response and keep one of them.
    const auto keep = [&](UsageRecord record) {
        if (!any_tokens(record)) return;
        if (record.key.empty()) {
            records_.push_back(std::move(record));
            return;
        }
        // records_.size() is read before the push_back, so the index entry names the position the
        // record is about to take.
        index_.emplace_back(record.key, records_.size());
        records_.push_back(std::move(record));
    };
    switch (tool_) {
        case model::Tool::Claude: {
            // Only lines that carry message.usage become records; every other line of the
            // transcript is ignored.
            if (!has(value, "/message/usage")) return;
            UsageRecord r;
            const std::string_view id = text_at(value, "/message/id");
            const std::string_view request = text_at(value, "/requestId");
            // The key is the message id, then a 0x1f byte, then the request id. With a message id
            // but no request id the message id is used alone. With no message id the record stays
            // unkeyed and finish never merges it with another record.
            if (!id.empty()) {
                r.key = std::string(id);
                if (!request.empty()) {
                    r.key.push_back('\x1f');
                    r.key.append(request);
                }
            }
            r.model = std::string(text_at(value, "/message/model"));
            r.time = detail::timestamp_of(value);
            r.input = number_at(value, "/message/usage/input_tokens");
            r.output = number_at(value, "/message/usage/output_tokens");
            r.cache_read = number_at(value, "/message/usage/cache_read_input_tokens");
            r.cache_write = number_at(value, "/message/usage/cache_creation_input_tokens");
            // The two parts of the cache writes, split by how long the cache entry lasts; a part
            // that is missing reads as 0.
            const std::uint64_t five = number_at(value, "/message/usage/cache_creation/ephemeral_5m_input_tokens");
            const std::uint64_t hour = number_at(value, "/message/usage/cache_creation/ephemeral_1h_input_tokens");
            // When the total field is absent or zero, the total is rebuilt from its parts. For
            // example, five = 300 and hour = 200 with no total give cache_write = 500.
            if (r.cache_write == 0) r.cache_write = five + hour;
            // The one-hour share can never exceed the total. cost_at prices this share at the
            // one-hour rate and the rest of cache_write at the five-minute rate.
            r.cache_write_1h = std::min(hour, r.cache_write);
            keep(std::move(r));
            return;
        }
        case model::Tool::Codex: {
            // Three kinds of line feed state that is kept across calls: session_meta sets forked_,
            // turn_context sets model_, and event_msg lines of type token_count produce records.
            const std::string_view type = text_at(value, "/type");
            if (type == "session_meta") {
                // Only the file's own first meta line: a fork copies its parent's lines after it.
                if (!meta_seen_) forked_ = !text_at(value, "/payload/forked_from_id").empty();
                // Set on every meta line, so forked_ is decided by the first one only.
                meta_seen_ = true;
                return;
            }
            if (type == "turn_context") {
                // The latest turn_context model is stamped on every token_count record that
                // follows it, until another turn_context replaces it.
                if (auto m = text_at(value, "/payload/model"); !m.empty()) model_ = std::string(m);
                return;
            }
            // Only token_count events produce records. Each of them carries the session's running
            // totals (total_token_usage) and the figures for the latest turn (last_token_usage).
            if (type != "event_msg" || text_at(value, "/payload/type") != "token_count") return;
            if (!has(value, "/payload/info/total_token_usage")) return;
            // now holds the running totals, and last holds the latest turn alone; a missing field
            // reads as 0.
            const Count now{number_at(value, "/payload/info/total_token_usage/input_tokens"),
                            number_at(value, "/payload/info/total_token_usage/cached_input_tokens"),
                            number_at(value, "/payload/info/total_token_usage/output_tokens")};
            const Count last{number_at(value, "/payload/info/last_token_usage/input_tokens"),
                             number_at(value, "/payload/info/last_token_usage/cached_input_tokens"),
                             number_at(value, "/payload/info/last_token_usage/output_tokens")};
            // Runs once per file, on its first token_count line. For a fork, total_ is set to now
            // minus last, so the first step is just this turn. For example, now.input 10,000 with
            // last.input 1,500 makes total_.input 8,500 and the first step 1,500. If last exceeds
            // now in any field, total_ is left as it was.
            if (!counted_) {
                // A fork's count goes on from its parent's: what came before its first turn is
                // the parent's.
                if (forked_ && now.input >= last.input && now.cached >= last.cached && now.output >= last.output)
                    total_ = {now.input - last.input, now.cached - last.cached, now.output - last.output};
                // Set for files that are not forks as well, so the baseline above is taken only
                // once.
                counted_ = true;
            }
            // The usage since the previous token_count line, worked out from the difference of the
            // running totals.
            Count step;
            // All three totals must have kept or grown. For example, total_ {5000, 2000, 300} and
            // now {7000, 3000, 450} give step {2000, 1000, 150}. If any total falls, the else
            // branch uses last instead.
            if (now.input >= total_.input && now.cached >= total_.cached && now.output >= total_.output) {
                step = {now.input - total_.input, now.cached - total_.cached, now.output - total_.output};
            } else {
                step = last;  // the count went back (a new count): this turn alone
            }
            // total_ always moves to now, even after a fall, so the next step is measured from the
            // new count.
            total_ = now;
            // Codex records are never given a key, so neither finish nor stored_usage merges them
            // with other records.
            UsageRecord r;
            r.model = model_;
            r.time = detail::timestamp_of(value);
            // Here cached tokens are included in input, so they are split out: cache_read is
            // capped at input, and input keeps only the remainder. For example, step input 2000
            // with 1000 cached gives input 1000 and cache_read 1000. A line that adds nothing is
            // then dropped by keep.
            r.cache_read = std::min(step.cached, step.input);
            r.input = step.input - r.cache_read;
            r.output = step.output;
            keep(std::move(r));
            return;
        }
        case model::Tool::OpenCode: {
            // Only assistant messages that have a tokens field produce records.
            if (text_at(value, "/role") != "assistant" || !has(value, "/tokens")) return;
            UsageRecord r;
            std::string_view id = text_at(value, "/id");
            // The value's own id is preferred, and the caller's key is the fallback. The prefix
            // "opencode" plus a 0x1f byte stops these keys from matching a key built from a
            // message id and request id in the Claude branch.
            if (id.empty()) id = key;
            if (!id.empty()) r.key = "opencode\x1f" + std::string(id);
            r.model = std::string(text_at(value, "/modelID"));
            if (r.model.empty()) r.model = std::string(text_at(value, "/model/modelID"));
            element created;
            // time keeps its default when created is missing or is not an integer.
            if (value.at_pointer("/time/created").get(created) == simdjson::SUCCESS) {
                std::int64_t n;
                if (created.get_int64().get(n) == simdjson::SUCCESS) r.time = seconds_from_stored(n);
            }
            r.input = number_at(value, "/tokens/input");
            // Reasoning is billed as output.
            r.output = number_at(value, "/tokens/output") + number_at(value, "/tokens/reasoning");
            r.cache_read = number_at(value, "/tokens/cache/read");
            r.cache_write = number_at(value, "/tokens/cache/write");
            keep(std::move(r));
            return;
        }
        // Any other tool, Cursor included, yields no records.
        default:
            return;
    }
}

// Keeps one record per key: the one with the most output. stable_sort keeps equal keys in
// insertion order, and best only changes on strictly more output, so on a tie the earliest record
// wins. Unkeyed records all stay, and the output keeps file order. For example, key K at positions
// 2 (output 40) and 5 (output 120) keeps position 5. The records and index are emptied.
std::vector<UsageRecord> UsageReader::finish() {
    // With no keyed records there is nothing to merge, so the records are moved out as they are.
    if (index_.empty()) return std::move(records_);
    std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> dropped(records_.size(), false);
    for (std::size_t i = 0; i < index_.size();) {
        std::size_t j = i;
        std::size_t best = index_[i].second;
        // j runs to the end of the group of equal keys that starts at i; best tracks the position
        // with the most output in that group.
        for (; j < index_.size() && index_[j].first == index_[i].first; ++j)
            if (records_[index_[j].second].output > records_[best].output) best = index_[j].second;
        for (std::size_t k = i; k < j; ++k)
            if (index_[k].second != best) dropped[index_[k].second] = true;
        i = j;
    }
    std::vector<UsageRecord> out;
    out.reserve(records_.size());
    // Unkeyed records are never marked, so they are always copied through.
    for (std::size_t i = 0; i < records_.size(); ++i)
        if (!dropped[i]) out.push_back(std::move(records_[i]));
    records_.clear();
    index_.clear();
    return out;
}

// Scans one transcript with only usage collection turned on, and the reader is given the lines
// through the scan options. A scan error is passed back as it is; otherwise the result is the
// reader's merged records.
std::expected<std::vector<UsageRecord>, std::string> file_usage(model::Tool tool, const Path& path) {
    UsageReader reader(tool);
    auto scan = detail::scan_transcript(path, {.messages = false, .turns = false, .summary = false, .usage = &reader});
    if (!scan) return std::unexpected(scan.error());
    return reader.finish();
}

// ---- Storage ------------------------------------------------------------------------------------

namespace detail {

// One row per transcript (or OpenCode session) holding all its records packed together: the
// report reads a few thousand rows rather than one per response.
const char* const kUsageSchema =
    "CREATE TABLE IF NOT EXISTS session_usage_file (\n"
    "path TEXT PRIMARY KEY, tool TEXT NOT NULL, count INTEGER NOT NULL, records BLOB NOT NULL\n"
    ");";

namespace {

// Writes an unsigned varint: seven bits per byte, lowest group first, with the high bit set on
// every byte except the last. For example, 300 becomes 0xAC 0x02, and any value below 128 takes
// one byte. UsageBlob::varint reads this format back.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Writes text with a varint length prefix and no terminator, so a model name may hold any bytes.
void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out.append(text);
}

}  // namespace

// Models once, then per record: whether it has a key and, when it has, the first 16 bytes of the
// key's SHA-256 (what tells responses apart across files), then the model number, time and the
// five counts, as varints.
std::string pack_usage(const std::vector<UsageRecord>& records) {
    // The model table holds each distinct name once, in order of first appearance, and model_of
    // gives each record's number in it. The search is linear, so the packing cost grows with the
    // number of distinct models in one file.
    std::vector<std::string_view> models;
    std::vector<std::size_t> model_of(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto it = std::find(models.begin(), models.end(), std::string_view(records[i].model));
        model_of[i] = static_cast<std::size_t>(it - models.begin());
        if (it == models.end()) models.push_back(records[i].model);
    }
    std::string out;
    put_varint(out, models.size());
    for (const auto m : models) put_text(out, m);
    put_varint(out, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const UsageRecord& r = records[i];
        // The key flag is written as a varint of 0 or 1, and UsageBlob::next rejects any other
        // value.
        put_varint(out, r.key.empty() ? 0 : 1);
        if (!r.key.empty()) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>(r.key.data()), r.key.size(), digest);
            // Only the first kKeyIdBytes of the 32-byte digest are stored. Equal keys always give
            // equal ids, so records for one response can be matched across files without storing
            // the key text.
            out.append(reinterpret_cast<const char*>(digest), kKeyIdBytes);
        }
        // This field order must match the reads in UsageBlob::next: model, time, input, output,
        // cache_write, cache_write_1h, then cache_read.
        for (const std::uint64_t v : {std::uint64_t(model_of[i]), r.time, r.input, r.output, r.cache_write,
                                      r.cache_write_1h, r.cache_read})
            put_varint(out, v);
    }
    return out;
}

// Reads bytes that it does not own, so the view must outlive the blob, and the names from models()
// point into those bytes. The header is read here. Any failure leaves ok_ false and left_ at 0, so
// next returns false straight away.
UsageBlob::UsageBlob(std::string_view bytes)
    : at_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(at_ + bytes.size()) {
    // The loop checks ok_ on each pass, so a model count far larger than the data ends at the
    // first text read that fails.
    const std::uint64_t models = varint();
    for (std::uint64_t i = 0; ok_ && i < models; ++i) models_.push_back(text());
    left_ = varint();
    if (!ok_) left_ = 0;
}

// Reads a varint written by put_varint. If the bytes run out in the middle of a number, or the
// number goes on past ten bytes, it returns 0 and sets ok_ to false. Nothing sets ok_ back to
// true, so one failure stops every later read.
std::uint64_t UsageBlob::varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at_ == end_) break;
        const unsigned char byte = *at_++;
        v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return v;
    }
    ok_ = false;
    return 0;
}

// The length is checked against the bytes that remain before the view is made, so a damaged length
// cannot read past end_.
std::string_view UsageBlob::text() {
    const std::uint64_t n = varint();
    if (!ok_ || n > static_cast<std::uint64_t>(end_ - at_)) {
        ok_ = false;
        return {};
    }
    const std::string_view out(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return out;
}

// Fills out with the next record. It returns false when every record has been read or the data is
// damaged, and after damage it keeps returning false. On a false return, some fields of out may
// already have been overwritten.
bool UsageBlob::next(PackedRecord& out) {
    if (!ok_ || left_ == 0) return false;
    --left_;
    const std::uint64_t keyed = varint();
    out.keyed = keyed == 1;
    if (out.keyed) {
        // A keyed record needs kKeyIdBytes more bytes; they are copied as two 8-byte halves in
        // native byte order.
        if (static_cast<std::size_t>(end_ - at_) < kKeyIdBytes) {
            ok_ = false;
            return false;
        }
        std::memcpy(&out.key_id_high, at_, 8);
        std::memcpy(&out.key_id_low, at_ + 8, 8);
        at_ += kKeyIdBytes;
    }
    const std::uint64_t model = varint();
    out.time = varint();
    out.input = varint();
    out.output = varint();
    out.cache_write = varint();
    out.cache_write_1h = varint();
    out.cache_read = varint();
    // All fields are checked after they have been read: the key flag must be 0 or 1, and the model
    // number must be inside the header's table. Callers can therefore index their model list with
    // out.model directly.
    if (!ok_ || keyed > 1 || model >= models_.size()) {
        ok_ = false;
        return false;
    }
    out.model = static_cast<std::uint32_t>(model);
    return true;
}

// Prepares the insert and delete statements once so that they can be reused for every file. The
// store keeps the raw connection pointer, so the connection must outlive it. The first preparation
// error is returned as it is.
std::expected<UsageStore, std::string> UsageStore::prepare(sqlite3* db) {
    UsageStore store;
    store.db_ = db;
    auto insert = Statement::prepare(
        db, "INSERT OR REPLACE INTO session_usage_file (path, tool, count, records) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    auto remove = Statement::prepare(db, "DELETE FROM session_usage_file WHERE path = ?1");
    if (!remove) return std::unexpected(remove.error());
    store.insert_ = std::move(*insert);
    store.remove_ = std::move(*remove);
    return store;
}

// reset comes before bind, so a statement left over from a previous step starts afresh. Deleting a
// path that has no row is not an error.
std::expected<void, std::string> UsageStore::remove(std::string_view path) {
    remove_.reset();
    if (!remove_.bind(1, path) || remove_.step() != SQLITE_DONE) return std::unexpected(db_error(db_));
    return {};
}

// An empty list is not packed; through replace_packed it deletes the path's row instead.
std::expected<void, std::string> UsageStore::replace(model::Tool tool, std::string_view path,
                                                     const std::vector<UsageRecord>& records) {
    return replace_packed(tool, path, records.size(), records.empty() ? std::string() : pack_usage(records));
}

std::expected<void, std::string> UsageStore::replace_packed(model::Tool tool, std::string_view path, std::size_t count,
                                                            const std::string& packed) {
    // A count of zero removes the row, so the table never holds a file with no records.
    if (count == 0) return remove(path);
    // INSERT OR REPLACE on the path primary key keeps one row per path, and the latest write
    // replaces the earlier one.
    insert_.reset();
    const bool bound = insert_.bind(1, path) && insert_.bind(2, tool.word()) &&
                       insert_.bind(3, static_cast<std::int64_t>(count)) &&
                       // The bytes outlive the step below, so SQLite need not copy them.
                       sqlite3_bind_blob(insert_.get(), 4, packed.data(), static_cast<int>(packed.size()),
                                         SQLITE_STATIC) == SQLITE_OK;
    if (!bound || insert_.step() != SQLITE_DONE) return std::unexpected(db_error(db_));
    return {};
}

// Copies the per-record rows of session_usage into packed rows, one per path. Ordering by path and
// then rowid makes each path's rows contiguous and keeps their insertion order. flush packs the
// gathered records whenever the path changes, and once more at the end. session_usage itself is
// not changed here.
std::expected<void, std::string> migrate_usage_rows(sqlite3* db) {
    auto listed = Statement::prepare(
        db,
        "SELECT path, tool, key, model, time, input, output, cache_write, cache_write_1h, cache_read "
        "FROM session_usage ORDER BY path, rowid");
    if (!listed) return std::unexpected(listed.error());
    auto store = UsageStore::prepare(db);
    if (!store) return std::unexpected(store.error());
    std::string path;
    std::optional<model::Tool> tool;
    std::vector<UsageRecord> records;
    const auto flush = [&]() -> std::expected<void, std::string> {
        // A path whose tool word is not recognised has no tool, and its records are discarded here
        // without being written.
        if (tool && !records.empty())
            if (auto done = store->replace(*tool, path, records); !done) return done;
        records.clear();
        return {};
    };
    // Negative stored integers are clamped to 0 before the conversion to unsigned.
    const auto n = [&](int column) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, listed->integer(column))); };
    int rc;
    while ((rc = listed->step()) == SQLITE_ROW) {
        const std::string_view row_path = listed->text(0).value_or("");
        if (row_path != path) {
            if (auto done = flush(); !done) return done;
            path = std::string(row_path);
            // The tool is read from the first row of each path only.
            tool = model::Tool::from_word(listed->text(1).value_or(""));
        }
        UsageRecord r;
        r.key = std::string(listed->text(2).value_or(""));
        r.model = std::string(listed->text(3).value_or(""));
        r.time = n(4);
        r.input = n(5);
        r.output = n(6);
        r.cache_write = n(7);
        r.cache_write_1h = n(8);
        r.cache_read = n(9);
        records.push_back(std::move(r));
    }
    // A step that ends with anything other than SQLITE_DONE is an error. Earlier paths have
    // already been written by then, but the records of the current path have not.
    if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
    return flush();
}

// Reads the usage of one OpenCode session from its message table. The instr test in SQL is a cheap
// prefilter, like wants. A preparation or bind failure gives an empty list, and rows that fail to
// parse are skipped, so no error is ever returned. Each row's id is passed to take as the fallback
// key.
std::vector<UsageRecord> opencode_usage(sqlite3* db, std::string_view id) {
    std::vector<UsageRecord> out;
    auto statement = Statement::prepare(
        db, "SELECT id, data FROM message WHERE session_id = ?1 AND instr(data, '\"tokens\"') > 0 ORDER BY rowid");
    if (!statement || !statement->bind(1, id)) return out;
    UsageReader reader(model::Tool::OpenCode);
    // Each parsed value points into the parser's buffers, so it is passed to take before the next
    // parse reuses them.
    auto& parser = thread_parser();
    while (statement->step() == SQLITE_ROW) {
        const auto message = statement->text(0);
        const auto data = statement->text(1);
        if (!data) continue;
        element value;
        if (parser.parse(data->data(), data->size()).get(value) != simdjson::SUCCESS) continue;
        reader.take(value, message.value_or(std::string_view()));
    }
    return reader.finish();
}

}  // namespace detail

namespace {

// Every file's packed records with its session's title and project (read from the index that
// holds them, not from the large session rows).
constexpr const char* kSelectUsage =
    "SELECT f.tool, f.path, f.records, ifnull(v.title, ''), ifnull(v.project, '')\n"
    "FROM session_usage_file f LEFT JOIN session_vector v INDEXED BY session_vector_brief ON v.path = f.path\n"
    "ORDER BY f.rowid";

// A keyed record's place, found again by sorting on its key's digest.
struct Keyed {
    // high and low are the two 8-byte halves of the stored key digest; record is an index into
    // StoredUsage::records.
    std::uint64_t high, low;
    std::uint32_t record;
};

}  // namespace

// Loads every packed row into flat vectors: one session per usable row, one global list of model
// names with each name once, and records that point to both by number. Rows with an unknown tool
// or an empty blob add no session. Afterwards, keyed records that share a digest are reduced to
// one, across all files.
std::expected<StoredUsage, std::string> stored_usage(sqlite3* db) {
    auto statement = Statement::prepare(db, kSelectUsage);
    if (!statement) return std::unexpected(statement.error());
    StoredUsage out;
    std::size_t stored = 0;
    // The sum of the counts is only used to reserve space. If this query fails, stored stays 0 and
    // the vectors simply grow as needed.
    if (auto counted = Statement::prepare(db, "SELECT total(count) FROM session_usage_file");
        counted && counted->step() == SQLITE_ROW)
        stored = static_cast<std::size_t>(std::max<std::int64_t>(0, counted->integer(0)));
    out.records.reserve(stored);
    std::vector<Keyed> keyed;
    keyed.reserve(stored);
    std::vector<std::uint32_t> models_here;
    int rc;
    while ((rc = statement->step()) == SQLITE_ROW) {
        const auto tool = model::Tool::from_word(statement->text(0).value_or(""));
        if (!tool) continue;
        // SQLite only keeps the blob valid until the next step, so each row's records are all
        // decoded, and its names copied, before the loop steps again.
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement->get(), 2));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement->get(), 2));
        if (!blob || size == 0) continue;
        detail::UsageBlob packed(std::string_view(blob, size));

        // A session's number is its index in out.sessions, and each record of this row carries it.
        const auto session = static_cast<std::uint32_t>(out.sessions.size());
        out.sessions.push_back({*tool, std::string(statement->text(1).value_or("")),
                                std::string(statement->text(3).value_or("")),
                                std::string(statement->text(4).value_or(""))});
        // models_here turns this blob's own model numbers into global numbers. A new name is
        // appended, so global numbers follow the order in which names are first met across rows.
        models_here.clear();
        for (const auto name : packed.models()) {
            auto it = std::find(out.models.begin(), out.models.end(), name);
            if (it == out.models.end()) it = out.models.insert(out.models.end(), std::string(name));
            models_here.push_back(static_cast<std::uint32_t>(it - out.models.begin()));
        }
        detail::PackedRecord r;
        while (packed.next(r)) {
            // next has already checked r.model against the blob's model count, which is the size
            // of models_here.
            const StoredUsage::Record record{r.time,       r.input,          r.output,   r.cache_write,
                                             r.cache_write_1h, r.cache_read, session, models_here[r.model]};
            // The index is taken before the push_back, so it is the position this record is about
            // to take.
            if (r.keyed) keyed.push_back({r.key_id_high, r.key_id_low, static_cast<std::uint32_t>(out.records.size())});
            out.records.push_back(record);
        }
    }
    if (rc != SQLITE_DONE) return std::unexpected(detail::db_error(db));

    // The same response in several files counts once: the record with the most output, and of
    // equal ones the file whose path sorts first, whatever the order of the rows. Sorting keeps
    // the memory access in order, where a table of keys would jump about.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // The sort is by digest, then by record index, so equal digests sit together in load order
        // and the order is total.
        return a.high != b.high ? a.high < b.high : a.low != b.low ? a.low < b.low : a.record < b.record;
    });
    // Stored in a record's session field to mark it for removal; every marked record is erased
    // before the function returns.
    constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
    bool any_dropped = false;
    for (std::size_t i = 0; i < keyed.size();) {
        std::size_t j = i + 1;
        while (j < keyed.size() && keyed[j].high == keyed[i].high && keyed[j].low == keyed[i].low) ++j;
        if (j - i > 1) {
            std::uint32_t best = keyed[i].record;
            for (std::size_t k = i + 1; k < j; ++k) {
                const auto& r = out.records[keyed[k].record];
                const auto& b = out.records[best];
                // The record with more output wins, and on equal output the one whose file path
                // sorts first. For example, output 80 in b.jsonl against output 80 in a.jsonl
                // keeps a.jsonl's record, whichever row was loaded first.
                if (r.output > b.output ||
                    (r.output == b.output && out.sessions[r.session].path < out.sessions[b.session].path))
                    best = keyed[k].record;
            }
            for (std::size_t k = i; k < j; ++k)
                if (keyed[k].record != best) out.records[keyed[k].record].session = kDropped;
            any_dropped = true;
        }
        i = j;
    }
    if (any_dropped)
        std::erase_if(out.records, [](const StoredUsage::Record& r) { return r.session == kDropped; });
    return out;
}

// ---- Prices ---------------------------------------------------------------------------------------

extern "C" const unsigned char corvane_prices_json[];
// The shipped price text and its length in bytes, declared with C linkage. Only that many bytes
// are read, so the text needs no terminator.
extern "C" const unsigned long corvane_prices_json_size;

// Expects an object with a prices array. Each item needs a string model. The five rates are
// optional, but when present each must be a non-negative number; absent ones keep Price's
// defaults. taken and source are copied only when they are strings. One bad item fails the whole
// table. cost_at treats the rates as dollars per million tokens.
std::expected<PriceTable, std::string> parse_prices(std::string_view json_text, std::string_view name) {
    const std::string bad = std::string(name) + ": not a price table.";
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(name) + ": " + error.what());
    }
    if (!root.is_object() || !root.contains("prices") || !root["prices"].is_array()) return std::unexpected(bad);
    PriceTable out;
    for (const auto& item : root["prices"]) {
        if (!item.is_object() || !item.contains("model") || !item["model"].is_string()) return std::unexpected(bad);
        Price p;
        p.model = item["model"].get<std::string>();
        const auto number = [&](const char* key, double& into) {
            if (!item.contains(key)) return true;
            if (!item[key].is_number() || item[key].get<double>() < 0) return false;
            into = item[key].get<double>();
            return true;
        };
        if (!number("input", p.input) || !number("output", p.output) || !number("cache_write_5m", p.cache_write_5m) ||
            !number("cache_write_1h", p.cache_write_1h) || !number("cache_read", p.cache_read))
            return std::unexpected(bad);
        if (item.contains("taken") && item["taken"].is_string()) p.taken = item["taken"].get<std::string>();
        if (item.contains("source") && item["source"].is_string()) p.source = item["source"].get<std::string>();
        out.push_back(std::move(p));
    }
    return out;
}

// Parsed on the first call only; C++ makes this static initialisation happen once, even with
// threads. If the shipped text fails to parse, the table is empty and every model is unpriced.
const PriceTable& shipped_prices() {
    static const PriceTable table = [] {
        const std::string_view text(reinterpret_cast<const char*>(corvane_prices_json), corvane_prices_json_size);
        auto parsed = parse_prices(text, "prices.json");
        return parsed ? std::move(*parsed) : PriceTable{};
    }();
    return table;
}

// Starts from the shipped prices and applies prices.json from the store directory on top. An entry
// with the same model name replaces the shipped one whole, and a new name is appended. When exists
// reports no file, or fails, the shipped table is returned; a file that exists but cannot be read
// or parsed is an error.
std::expected<PriceTable, std::string> load_prices(const paths::Paths& paths) {
    PriceTable table = shipped_prices();
    const Path file = paths.store / "prices.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return table;
    auto text = paths::read_text(file);
    if (!text) return std::unexpected(text.error());
    auto own = parse_prices(*text, model::display(file));
    if (!own) return std::unexpected(own.error());
    for (auto& p : *own) {
        auto it = std::find_if(table.begin(), table.end(), [&](const Price& q) { return q.model == p.model; });
        if (it != table.end()) *it = std::move(p);
        else table.push_back(std::move(p));
    }
    return table;
}

namespace {

// Accepts a dash and eight digits (such as "-12345678") or a dash-separated four-two-two form
// (such as "-1234-56-78"). Only the digits are checked; the calendar is not.
bool is_date_suffix(std::string_view rest) {
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (rest.size() == 9 && rest[0] == '-') return digits(rest.substr(1));
    if (rest.size() == 11 && rest[0] == '-' && rest[5] == '-' && rest[8] == '-')
        return digits(rest.substr(1, 4)) && digits(rest.substr(6, 2)) && digits(rest.substr(9, 2));
    return false;
}

}  // namespace

// Drops everything up to the last '/', so "p/name" is looked up as "name", and a model left empty,
// such as "a/", has no price. An exact match is returned at once. Failing that, the longest price
// name that starts the model and is followed by a date suffix wins: "m-1-12345678" finds "m-1",
// but "m-1-fast" finds nothing.
const Price* find_price(const PriceTable& prices, std::string_view model) {
    if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
    if (model.empty()) return nullptr;
    const Price* best = nullptr;
    for (const auto& p : prices) {
        if (p.model == model) return &p;
        if (model.starts_with(p.model) && is_date_suffix(model.substr(p.model.size())) &&
            (!best || p.model.size() > best->model.size()))
            best = &p;
    }
    return best;
}

namespace {

// Each count is multiplied by its rate per million tokens, and the sum is divided by 1e6. The
// one-hour part is capped at cache_write, and the remaining writes use the five-minute rate. For
// example, 2,000,000 input at 3 plus 100,000 output at 15 gives (6,000,000 + 1,500,000) / 1e6 =
// 7.5.
double cost_at(const Price& p, std::uint64_t input, std::uint64_t output, std::uint64_t cache_write,
               std::uint64_t cache_write_1h, std::uint64_t cache_read) {
    const double hour = static_cast<double>(std::min(cache_write_1h, cache_write));
    const double five = static_cast<double>(cache_write) - hour;
    return (static_cast<double>(input) * p.input + static_cast<double>(output) * p.output + five * p.cache_write_5m +
            hour * p.cache_write_1h + static_cast<double>(cache_read) * p.cache_read) /
           1e6;
}

}  // namespace

// Returns nullopt when the model has no price, so an unpriced record stays distinct from one that
// costs zero.
std::optional<double> record_cost(const PriceTable& prices, const UsageRecord& r) {
    const Price* p = find_price(prices, r.model);
    if (!p) return std::nullopt;
    return cost_at(*p, r.input, r.output, r.cache_write, r.cache_write_1h, r.cache_read);
}

// ---- Reports ------------------------------------------------------------------------------------

namespace {

// The order must match UsageView. parse_usage_query turns an index into a view, the report turns
// the view back into its word, and print_table's kFirst follows the same order.
constexpr std::string_view kViewWords[] = {"daily", "monthly", "session", "project", "model", "blocks"};
// Five hours in seconds, 18,000: the length of a usage window.
constexpr std::uint64_t kBlockSeconds = 5 * 3600;
constexpr std::size_t kTopCount = 10;
constexpr const char* kCursorNote =
    "Cursor keeps no usable token counts on disk, so its sessions are not counted here.";

// Checks the YYYY-MM-DD shape and its digits, a month from 1 to 12, and a day no later than the
// end of that month. February gains a day in years divisible by 4, except centuries not divisible
// by 400, so 1900 gives 28 days and 2000 gives 29. stoi only sees four digits that have already
// been checked.
bool valid_date(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    const int month = (d[5] - '0') * 10 + (d[6] - '0');
    const int day = (d[8] - '0') * 10 + (d[9] - '0');
    if (month < 1 || month > 12 || day < 1) return false;
    const int year = std::stoi(std::string(d.substr(0, 4)));
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// "YYYY-MM-DD" also given as "YYYYMMDD".
std::optional<std::string> normal_date(std::string_view d) {
    // Eight bare digits get their dashes added before the check. The canonical form is returned,
    // so two dates can later be compared as strings.
    std::string text(d);
    if (text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        text = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
    if (!valid_date(text)) return std::nullopt;
    return text;
}

// Always formats in UTC to the second; a time of 0 prints as the Unix epoch.
std::string iso_time(std::uint64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, n);
}

// The local calendar day of a time as YYYYMMDD. Days are kept as ranges of seconds, each checked
// at both ends, so a clock change inside a day only costs that day its shortcut.
class LocalDays {
public:
    // The fast path reuses the last range found. After that, upper_bound finds the first cached
    // day starting after t, and the day before it holds t when t is also below that day's end.
    std::uint32_t day(std::uint64_t t) {
        if (t >= last_.start && t < last_.end) return last_.day;
        // Finding a cached range makes it the fast-path range for the next call.
        if (auto it = ranges_.upper_bound(t); it != ranges_.begin() && t < std::prev(it)->second.end) {
            last_ = std::prev(it)->second;
            return last_.day;
        }
        // Otherwise the local date is worked out, and the candidate midnight is t minus the
        // wall-clock seconds since midnight.
        std::tm tm = local(t);
        const std::uint32_t d = day_of(tm);
        const auto since_midnight = static_cast<std::uint64_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
        // A t smaller than the seconds since midnight would make start wrap below zero, so the day
        // is returned without caching it.
        if (since_midnight > t) return d;
        const std::uint64_t start = t - since_midnight;
        // A range is only cached when start really is day d's first second: start must fall in day
        // d, and the second before it must not. When the clock jumped earlier that day, wall-clock
        // time no longer equals elapsed time and this test fails.
        if (day_at(start) != d || (start > 0 && day_at(start - 1) == d)) return d;
        // Tries day lengths of 24, 23 and 25 hours, and caches the first one whose last second is
        // still day d, whose next second is not, and which contains t. If none fits, d is returned
        // uncached and is worked out afresh next time.
        for (const std::uint64_t length : {86400u, 82800u, 90000u}) {
            const std::uint64_t end = start + length;
            if (t < end && day_at(end - 1) == d && day_at(end) != d) {
                last_ = {start, end, d};
                ranges_.emplace(start, last_);
                break;
            }
        }
        return d;
    }

private:
    // The half-open span [start, end) in seconds of the local day numbered YYYYMMDD.
    struct Range {
        std::uint64_t start = 0, end = 0;
        std::uint32_t day = 0;
    };
    static std::tm local(std::uint64_t seconds) {
        const auto t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    }
    static std::uint32_t day_of(const std::tm& tm) {
        return static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    }
    static std::uint32_t day_at(std::uint64_t seconds) { return day_of(local(seconds)); }
    // Starts with end 0, so the first fast-path test always fails.
    Range last_;
    // Cached days keyed by their first second, for the upper_bound search.
    std::map<std::uint64_t, Range> ranges_;
};

// Uses the same YYYYMMDD layout as LocalDays, so query limits and record days compare as plain
// numbers; "1234-05-06" gives 12340506.
std::uint32_t day_number(std::string_view date) {  // "YYYY-MM-DD", already checked
    return static_cast<std::uint32_t>(std::stoul(std::string(date.substr(0, 4))) * 10000 +
                                      std::stoul(std::string(date.substr(5, 2))) * 100 +
                                      std::stoul(std::string(date.substr(8, 2))));
}

// The inverse of day_number: 12340506 gives "1234-05-06".
std::string day_text(std::uint32_t day) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
    return buffer;
}

// Takes YYYYMM, which is the day number divided by 100: 123405 gives "1234-05".
std::string month_text(std::uint32_t month) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u", month / 100, month % 100);
    return buffer;
}

// Sums of tokens for a group of records, the same counts per model for pricing, and the time span
// of the records.
struct Totals {
    // The counts of each model, so that a cost is worked out from whole sums and does not depend
    // on the order the records were added in.
    struct ModelCounts {
        // An index into StoredUsage::models.
        std::uint32_t model = 0;
        std::uint64_t input = 0, output = 0, cache_write = 0, cache_write_1h = 0, cache_read = 0;
    };
    // cache_write_1h is only kept per model, because only the cost needs it.
    std::uint64_t input = 0, output = 0, cache_write = 0, cache_read = 0;
    std::vector<ModelCounts> models;
    // The earliest non-zero time and the latest time seen; 0 means no timed record has been added.
    std::uint64_t first = 0, last = 0;

    // cache_write_1h is left out because it is already part of cache_write.
    std::uint64_t total() const { return input + output + cache_write + cache_read; }
    // Adds one record under its model and stretches the time span to cover it.
    void add(const StoredUsage::Record& r) {
        count({r.model, r.input, r.output, r.cache_write, r.cache_write_1h, r.cache_read});
        span(r.time, r.time);
    }
    // Adds another Totals model by model. The top-level sums are rebuilt by count, so they always
    // agree with the per-model entries.
    void merge(const Totals& o) {
        for (const auto& m : o.models) count(m);
        span(o.first, o.last);
    }

private:
    // The model search is linear. A model not seen before is appended with all its counts at zero,
    // then added to.
    void count(const ModelCounts& c) {
        input += c.input;
        output += c.output;
        cache_write += c.cache_write;
        cache_read += c.cache_read;
        auto it = std::find_if(models.begin(), models.end(), [&](const ModelCounts& m) { return m.model == c.model; });
        if (it == models.end()) it = models.insert(models.end(), ModelCounts{c.model});
        it->input += c.input;
        it->output += c.output;
        it->cache_write += c.cache_write;
        it->cache_write_1h += c.cache_write_1h;
        it->cache_read += c.cache_read;
    }
    // A from of 0 never sets first, so records without a time do not pull first down to zero.
    void span(std::uint64_t from, std::uint64_t to) {
        if (from && (!first || from < first)) first = from;
        if (to > last) last = to;
    }
};

// Cost rounded to a millionth of a dollar, so equal sums print alike whatever the adding order.
double rounded(double cost) { return std::round(cost * 1e6) / 1e6; }

// Holds a pointer into StoredUsage::records, so that data must outlive every Item.
struct Item {
    const StoredUsage::Record* record;
    std::uint32_t day;  // YYYYMMDD, 0 when the record has no time or the report needs no days
};

// A group of a report: its totals are kept per tool (parts), and added up when it is shown.
struct Group {
    // The value returned by key_of for this group's items.
    std::uint64_t key = 0;
    // The tokens of every tool added together, used to sort the groups.
    std::uint64_t total = 0;
    // For each tool, an index into the parts vector, or -1 while the tool has no records in the
    // group.
    std::array<std::int32_t, model::Tool::all.size()> parts{-1, -1, -1, -1};
};

// Works out once per model its price and its place in name order, and once per session its project
// number. It holds references to the StoredUsage and, through prices_, to the PriceTable, so both
// must outlive the report.
class Report {
public:
    Report(const StoredUsage& usage, const PriceTable& prices) : usage_(usage) {
        // Each distinct model is looked up once, rather than once per record.
        for (const auto& m : usage.models) prices_.push_back(find_price(prices, m));
        std::vector<std::uint32_t> by_name(usage.models.size());
        for (std::uint32_t m = 0; m < by_name.size(); ++m) by_name[m] = m;
        // rank_ gives each model's place in name order. cost adds per-model costs in this order,
        // so the floating-point sum does not depend on the order in which the models were met.
        std::sort(by_name.begin(), by_name.end(), [&](auto a, auto b) { return usage.models[a] < usage.models[b]; });
        rank_.resize(by_name.size());
        for (std::uint32_t i = 0; i < by_name.size(); ++i) rank_[by_name[i]] = i;
        for (const auto& s : usage.sessions) {
            // The map's keys are views of the sessions' project strings, which live as long as
            // usage. Sessions with the same project text share one number, and the empty project
            // is one of them.
            const auto [it, added] = project_numbers_.try_emplace(s.project, static_cast<std::uint32_t>(projects_.size()));
            if (added) projects_.push_back(&s.project);
            project_of_.push_back(it->second);
        }
    }

    // Dollars; absent when no model of the totals has a price.
    std::optional<double> cost(const Totals& t) const {
        // Only priced models are added. Tokens of unpriced models add nothing to the cost;
        // unpriced_names lists those models instead.
        std::vector<const Totals::ModelCounts*> priced;
        for (const auto& m : t.models)
            if (prices_[m.model]) priced.push_back(&m);
        if (priced.empty()) return std::nullopt;
        std::sort(priced.begin(), priced.end(), [&](const auto* a, const auto* b) { return rank_[a->model] < rank_[b->model]; });
        double sum = 0;
        for (const auto* m : priced) sum += cost_at(*prices_[m->model], m->input, m->output, m->cache_write, m->cache_write_1h, m->cache_read);
        return sum;
    }
    // Also true for totals that hold no models.
    bool all_priced(const Totals& t) const {
        return std::all_of(t.models.begin(), t.models.end(), [&](const auto& m) { return prices_[m.model] != nullptr; });
    }
    model::Tool tool(const StoredUsage::Record& r) const { return usage_.sessions[r.session].tool; }
    std::uint32_t project(const StoredUsage::Record& r) const { return project_of_[r.session]; }
    const std::string& project_name(std::uint64_t number) const { return *projects_[number]; }
    // An empty model name is shown as "unknown model".
    std::string model_name(std::uint64_t number) const {
        const std::string& name = usage_.models[number];
        return name.empty() ? std::string("unknown model") : name;
    }

    // cost is null when no model in the totals has a price, and is otherwise rounded to a
    // millionth of a dollar.
    nlohmann::json totals_json(const Totals& t) const {
        nlohmann::json j = nlohmann::json::object();
        j["input"] = t.input;
        j["output"] = t.output;
        j["cache_write"] = t.cache_write;
        j["cache_read"] = t.cache_read;
        j["total"] = t.total();
        const auto sum = cost(t);
        j["cost"] = sum ? nlohmann::json(rounded(*sum)) : nlohmann::json(nullptr);
        j["unpriced_models"] = unpriced_names(t);
        return j;
    }
    // The set sorts the names and removes repeats, so several unnamed models appear once as
    // "unknown model".
    nlohmann::json unpriced_names(const Totals& t) const {
        std::set<std::string> names;
        for (const auto& m : t.models)
            if (!prices_[m.model]) names.insert(model_name(m.model));
        return nlohmann::json(std::vector<std::string>(names.begin(), names.end()));
    }

    // Rows of the items grouped by `key_of`: in key order, or largest total first (equal totals
    // in the order of their names); `limit` rows at most.
    template <typename KeyOf, typename NameOf, typename Fill>
    std::vector<nlohmann::json> grouped(const std::vector<Item>& items, KeyOf key_of, NameOf name_of, Fill fill,
                                        bool by_key_order, std::size_t limit) const {
        // Maps each key to its group's index; groups are kept in the order their first item is
        // met.
        std::unordered_map<std::uint64_t, std::uint32_t> numbers;
        std::vector<Group> groups;
        std::vector<Totals> parts;
        for (const auto& item : items) {
            const std::uint64_t key = key_of(item);
            const auto [it, added] = numbers.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
            if (added) groups.push_back(Group{key});
            Group& g = groups[it->second];
            // A tool's part is created the first time one of its records lands in the group.
            auto& part = g.parts[static_cast<std::size_t>(tool(*item.record))];
            if (part < 0) {
                part = static_cast<std::int32_t>(parts.size());
                parts.emplace_back();
            }
            const auto& r = *item.record;
            parts[static_cast<std::size_t>(part)].add(r);
            // The same sum as Totals::total, added directly so that ranking needs no merge.
            g.total += r.input + r.output + r.cache_write + r.cache_read;
        }
        std::vector<const Group*> order;
        order.reserve(groups.size());
        for (const auto& g : groups) order.push_back(&g);
        // The daily and monthly views sort by key. The others put the largest total first and
        // break ties by ascending name; name_of builds its string on each comparison.
        const auto before = [&](const Group* a, const Group* b) {
            if (by_key_order) return a->key < b->key;
            if (a->total != b->total) return a->total > b->total;
            return name_of(a->key) < name_of(b->key);
        };
        // partial_sort orders only the first limit groups; for example, 10 out of 500. A limit of
        // the largest size_t value means a full sort.
        if (limit < order.size()) {
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(), before);
            order.resize(limit);
        } else {
            std::sort(order.begin(), order.end(), before);
        }
        std::vector<nlohmann::json> out;
        for (const Group* group : order) {
            // Tools are merged in Tool::all order into the row's totals. The row's cost comes from
            // the merged per-model counts, not from adding the costs of each tool, so it matches
            // totals_json on the same records.
            Totals all;
            nlohmann::json tools = nlohmann::json::object();
            for (const auto t : model::Tool::all) {
                const auto part = group->parts[static_cast<std::size_t>(t)];
                if (part < 0) continue;
                all.merge(parts[static_cast<std::size_t>(part)]);
                tools[std::string(model::Tool(t).word())] = totals_json(parts[static_cast<std::size_t>(part)]);
            }
            nlohmann::json row = totals_json(all);
            row["tools"] = std::move(tools);
            // fill adds the fields that belong to each view.
            fill(row, group->key, name_of(group->key), all);
            out.push_back(std::move(row));
        }
        return out;
    }

    // Sessions are grouped by number, and ties are broken by path. A session whose records all
    // lack a time has first and last of 0, which print as the epoch.
    std::vector<nlohmann::json> by_session(const std::vector<Item>& items, std::size_t limit) const {
        return grouped(
            items, [](const Item& i) { return std::uint64_t(i.record->session); },
            [&](std::uint64_t key) { return usage_.sessions[key].path; },
            [&](nlohmann::json& row, std::uint64_t key, const std::string& path, const Totals& t) {
                const auto& s = usage_.sessions[key];
                row["path"] = path;
                row["tool"] = s.tool.word();
                row["label"] = s.tool.display_name();
                row["title"] = s.title;
                row["project"] = s.project;
                row["first"] = iso_time(t.first);
                row["last"] = iso_time(t.last);
            },
            false, limit);
    }
    // Grouped by project number; ties are broken by project name, and sessions without a project
    // form one group with an empty name.
    std::vector<nlohmann::json> by_project(const std::vector<Item>& items, std::size_t limit) const {
        return grouped(
            items, [&](const Item& i) { return std::uint64_t(project(*i.record)); },
            [&](std::uint64_t key) { return project_name(key); },
            [](nlohmann::json& row, std::uint64_t, const std::string& name, const Totals&) { row["project"] = name; },
            false, limit);
    }
    std::vector<nlohmann::json> by_model(const std::vector<Item>& items, std::size_t limit) const {
        // Models without a name are one group, whatever their number.
        std::uint64_t unnamed = std::numeric_limits<std::uint64_t>::max();
        // stored_usage keeps each name once, so at most one model is unnamed; this loop finds it,
        // and unnamed stays at the largest value when there is none.
        for (std::size_t m = 0; m < usage_.models.size(); ++m)
            if (usage_.models[m].empty()) unnamed = m;
        return grouped(
            items,
            [&](const Item& i) {
                // A record whose model has no name is grouped under unnamed; any other record is
                // grouped under its model number.
                return usage_.models[i.record->model].empty() ? unnamed : std::uint64_t(i.record->model);
            },
            [&](std::uint64_t key) { return model_name(key); },
            [&](nlohmann::json& row, std::uint64_t, const std::string& name, const Totals& t) {
                row["model"] = name;
                // True only when every model in the group has a price.
                row["priced"] = all_priced(t);
            },
            false, limit);
    }

private:
    const StoredUsage& usage_;
    std::vector<const Price*> prices_;  // by model number
    std::vector<std::uint32_t> rank_;    // by model number: its place in the order of names
    std::unordered_map<std::string_view, std::uint32_t> project_numbers_;
    std::vector<const std::string*> projects_;
    std::vector<std::uint32_t> project_of_;  // by session number
};

// A window [start, end) and the totals of the records that fell in it.
struct Block {
    std::uint64_t start = 0, end = 0;
    Totals totals;
};

// Records without a time are left out. The stable sort by time keeps the input order for equal
// times. A new block opens when a record is at or after the current block's end, or more than five
// hours after that block's last record.
std::vector<Block> blocks_of(const std::vector<Item>& items) {
    std::vector<const Item*> sorted;
    for (const auto& item : items)
        if (item.record->time) sorted.push_back(&item);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Item* a, const Item* b) { return a->record->time < b->record->time; });
    std::vector<Block> out;
    for (const Item* item : sorted) {
        const std::uint64_t t = item->record->time;
        if (out.empty() || t >= out.back().end || t - out.back().totals.last > kBlockSeconds) {
            Block b;
            // The start is rounded down to the hour. For example, t = 37,380 gives start 36,000
            // and end 54,000.
            b.start = t - t % 3600;
            b.end = b.start + kBlockSeconds;
            out.push_back(std::move(b));
        }
        out.back().totals.add(*item->record);
    }
    return out;
}

// Turns a block into a report row and adds active and rate fields. Rates are measured over the
// span from first to last record, in minutes.
nlohmann::json block_json(const Report& report, const Block& b, std::uint64_t now) {
    nlohmann::json row = report.totals_json(b.totals);
    row["start"] = iso_time(b.start);
    row["end"] = iso_time(b.end);
    row["first"] = iso_time(b.totals.first);
    row["last"] = iso_time(b.totals.last);
    // Active when now lies inside the window and the last record is less than five hours old.
    const bool active = now >= b.start && now < b.end && now - b.totals.last < kBlockSeconds;
    row["active"] = active;
    const double minutes = static_cast<double>(b.totals.last - b.totals.first) / 60.0;
    nlohmann::json burn = nullptr, cost_rate = nullptr, projected_total = nullptr, projected_cost = nullptr;
    const auto cost = report.cost(b.totals);
    // A block whose records all share one second has a span of zero minutes, so its rates and
    // projections stay null.
    if (minutes > 0) {
        const double per_minute = static_cast<double>(b.totals.total()) / minutes;
        burn = static_cast<std::uint64_t>(std::llround(per_minute));
        if (cost) cost_rate = rounded(*cost / minutes * 60.0);
        if (active) {
            const double left = static_cast<double>(b.end - now) / 60.0;
            // Extends the current rate to the window's end. For example, 30,000 tokens over 60
            // minutes is 500 a minute; with 120 minutes left, the projection is 90,000.
            projected_total = static_cast<std::uint64_t>(std::llround(static_cast<double>(b.totals.total()) + per_minute * left));
            if (cost) projected_cost = rounded(*cost + *cost / minutes * left);
        }
    }
    row["tokens_per_minute"] = burn;
    row["cost_per_hour"] = cost_rate;
    row["projected_total"] = projected_total;
    row["projected_cost"] = projected_cost;
    return row;
}

}  // namespace

// Checks the command's words and turns them into a query. An empty view leaves q.view as
// constructed. Both dates are normalised. An empty tool string means no tool filter, and Cursor is
// refused because it keeps no counts.
std::expected<UsageQuery, std::string> parse_usage_query(std::string_view view, std::optional<std::string_view> since,
                                                         std::optional<std::string_view> until,
                                                         std::optional<std::string_view> tool) {
    UsageQuery q;
    if (!view.empty()) {
        const auto it = std::find(std::begin(kViewWords), std::end(kViewWords), view);
        if (it == std::end(kViewWords))
            return std::unexpected("Unknown usage report '" + std::string(view) +
                                   "' (choose daily, monthly, session, project, model or blocks).");
        q.view = static_cast<UsageView>(it - std::begin(kViewWords));
    }
    for (auto [given, into] : {std::pair{since, &q.since}, std::pair{until, &q.until}}) {
        if (!given) continue;
        auto date = normal_date(*given);
        if (!date) return std::unexpected("Invalid date '" + std::string(*given) + "': use YYYY-MM-DD.");
        *into = std::move(*date);
    }
    // Both dates are now in the fixed-width form, so comparing the strings compares the dates.
    if (q.since && q.until && *q.since > *q.until) return std::unexpected("The --since date is after the --until date.");
    if (tool && !tool->empty()) {
        const auto t = model::Tool::from_word(*tool);
        if (!t || *t == model::Tool::Cursor)
            return std::unexpected("Unknown tool '" + std::string(*tool) + "' (choose claude, codex or opencode).");
        q.tool = *t;
    }
    return q;
}

// Filters the records by tool and by local-day range, then builds the rows for the chosen view,
// the overall totals, the active window, the top tens and the notes. now comes from query.now when
// that is non-zero, and from the system clock otherwise.
nlohmann::json usage_report(const StoredUsage& usage, const PriceTable& prices, const UsageQuery& query) {
    const std::uint64_t now =
        query.now ? query.now
                  : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    const Report report(usage, prices);
    const bool by_day = query.since || query.until || query.view == UsageView::Daily || query.view == UsageView::Monthly;
    const std::uint32_t since = query.since ? day_number(*query.since) : 0;
    const std::uint32_t until = query.until ? day_number(*query.until) : std::numeric_limits<std::uint32_t>::max();
    LocalDays days;
    std::vector<Item> items;
    items.reserve(usage.records.size());
    for (const auto& r : usage.records) {
        if (query.tool && report.tool(r) != *query.tool) continue;
        // Local days are only worked out when a range or a daily or monthly view needs them;
        // LocalDays caches each day's span, so most records skip the call to localtime.
        const std::uint32_t day = by_day && r.time ? days.day(r.time) : 0;
        if ((query.since || query.until) && (!r.time || day < since || day > until)) continue;
        items.push_back({&r, day});
    }

    Totals all;
    // Totals over the filtered items, used for the Total row and the overall unpriced list.
    for (const auto& item : items) all.add(*item.record);

    // Records without a day form one "unknown" group; its key is the largest value, so it sorts
    // last in key order.
    constexpr std::uint64_t kUnknownDay = std::numeric_limits<std::uint64_t>::max();
    const auto day_key = [](const Item& i) { return i.day ? std::uint64_t(i.day) : kUnknownDay; };
    // A month key is YYYYMM, the day number divided by 100.
    const auto month_key = [](const Item& i) { return i.day ? std::uint64_t(i.day / 100) : kUnknownDay; };
    // The largest size_t, passed as the limit when there should be none.
    const auto none = std::numeric_limits<std::size_t>::max();
    nlohmann::json rows = nlohmann::json::array();
    std::vector<nlohmann::json> grouped_rows;
    switch (query.view) {
        case UsageView::Daily:
            grouped_rows = report.grouped(
                items, day_key, [](std::uint64_t k) { return k == kUnknownDay ? std::string("unknown") : day_text(std::uint32_t(k)); },
                [](nlohmann::json& r, std::uint64_t, const std::string& name, const Totals&) { r["date"] = name; }, true, none);
            break;
        case UsageView::Monthly:
            grouped_rows = report.grouped(
                items, month_key,
                [](std::uint64_t k) { return k == kUnknownDay ? std::string("unknown") : month_text(std::uint32_t(k)); },
                [](nlohmann::json& r, std::uint64_t, const std::string& name, const Totals&) { r["month"] = name; }, true, none);
            break;
        case UsageView::Session: grouped_rows = report.by_session(items, none); break;
        case UsageView::Project: grouped_rows = report.by_project(items, none); break;
        case UsageView::Model: grouped_rows = report.by_model(items, none); break;
        case UsageView::Blocks:
            // Blocks are built from the filtered items, so a date range can cut a window short.
            for (const auto& b : blocks_of(items)) grouped_rows.push_back(block_json(report, b, now));
            break;
    }
    for (auto& row : grouped_rows) rows.push_back(std::move(row));

    nlohmann::json active = nullptr;
    {
        // The active window is the one of every tool asked for, whatever the date range.
        std::vector<Item> recent;
        for (const auto& r : usage.records) {
            if (query.tool && report.tool(r) != *query.tool) continue;
            // Keeps records from the last two windows, 36,000 seconds, that are not later than
            // now. The blocks here are found from that span alone.
            if (r.time + 2 * kBlockSeconds < now || r.time > now) continue;
            recent.push_back({&r, 0});
        }
        for (const auto& b : blocks_of(recent)) {
            nlohmann::json j = block_json(report, b, now);
            // A later active block replaces an earlier one, so the last active block is kept.
            if (j["active"].get<bool>()) active = std::move(j);
        }
    }

    // Ten rows of each kind, taken from the same filtered items whatever the view.
    nlohmann::json top = nlohmann::json::object();
    top["projects"] = report.by_project(items, kTopCount);
    top["models"] = report.by_model(items, kTopCount);
    top["sessions"] = report.by_session(items, kTopCount);

    nlohmann::json out = nlohmann::json::object();
    out["view"] = kViewWords[static_cast<std::size_t>(query.view)];
    out["since"] = query.since ? nlohmann::json(*query.since) : nlohmann::json(nullptr);
    out["until"] = query.until ? nlohmann::json(*query.until) : nlohmann::json(nullptr);
    out["tool"] = query.tool ? nlohmann::json(query.tool->word()) : nlohmann::json(nullptr);
    out["rows"] = std::move(rows);
    out["totals"] = report.totals_json(all);
    out["top"] = std::move(top);
    out["active_block"] = std::move(active);
    out["unpriced_models"] = report.unpriced_names(all);
    nlohmann::json notes = nlohmann::json::array();
    // The Cursor note is shown only when no tool filter is given.
    if (!query.tool) notes.push_back(kCursorNote);
    out["notes"] = std::move(notes);
    return out;
}

// Loads the prices, opens the index, and syncs the vector index before the usage rows are read and
// joined with session_vector. Any exception thrown on the way becomes an error string.
std::expected<nlohmann::json, std::string> usage_report(const paths::Paths& paths, const UsageQuery& query) {
    try {
        auto prices = load_prices(paths);
        if (!prices) return std::unexpected(prices.error());
        auto db = open_index(paths);
        if (!db) return std::unexpected(db.error());
        if (auto synced = sync_vector_index(db->get(), paths); !synced) return std::unexpected(synced.error());
        auto records = stored_usage(db->get());
        if (!records) return std::unexpected(records.error());
        return usage_report(*records, *prices, query);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// ---- The command ----------------------------------------------------------------------------------

namespace {

// Puts a comma before each group of three digits, counting from the right: 1234567 gives
// "1,234,567".
std::string grouped_number(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// For example, 0.0042 prints as "$0.0042", while 0 and 12.5 print as "$0.00" and "$12.50".
std::string money(double cost) {
    char buffer[64];
    // Small sums keep their first significant cents rather than printing as $0.00.
    std::snprintf(buffer, sizeof buffer, cost > 0 && cost < 0.01 ? "$%.4f" : "$%.2f", cost);
    return buffer;
}

// The asterisk marks a cost that leaves out some tokens; the footnote in usage_command names the
// models concerned.
std::string cost_cell(const nlohmann::json& row) {
    if (row["cost"].is_null()) return "no price known";
    std::string text = money(row["cost"].get<double>());
    if (!row["unpriced_models"].empty()) text += "*";
    return text;
}

// Reads the fields that each view's fill step put into the row. A session row shows its tool label
// and title, or its path when the title is empty.
std::string row_label(const nlohmann::json& row, UsageView view) {
    switch (view) {
        case UsageView::Daily: return row["date"].get<std::string>();
        case UsageView::Monthly: return row["month"].get<std::string>();
        case UsageView::Session: {
            std::string title = row["title"].get<std::string>();
            if (title.empty()) title = row["path"].get<std::string>();
            return row["label"].get<std::string>() + ": " + title;
        }
        case UsageView::Project: {
            const std::string p = row["project"].get<std::string>();
            return p.empty() ? "(no project)" : p;
        }
        case UsageView::Model: return row["model"].get<std::string>();
        case UsageView::Blocks: {
            std::string text = row["start"].get<std::string>();
            return text + (row["active"].get<bool>() ? " (active)" : "");
        }
    }
    return {};
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx); each code point counts as
// one column.
std::size_t display_width(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Numbers are padded on the left so they line up on the right; labels are padded on the right.
std::string pad(std::string s, std::size_t width, bool right) {
    const std::size_t w = display_width(s);
    if (w >= width) return s;
    const std::string fill(width - w, ' ');
    return right ? fill + s : s + fill;
}

// Keeps 47 code points plus an ellipsis, 48 columns in all. i steps over a lead byte and then its
// continuation bytes, so a multi-byte character is never split.
std::string clip_label(const std::string& s) {
    constexpr std::size_t kMax = 48;
    if (display_width(s) <= kMax) return s;
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < kMax - 1) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++n;
    }
    return s.substr(0, i) + "\u2026";
}

// Prints a header line, one line per row and a Total line. Each column is as wide as its widest
// cell, and columns are separated by two spaces. The rule line is the sum of the widths plus the
// gaps between them.
void print_table(const nlohmann::json& report, UsageView view, std::ostream& out) {
    static constexpr const char* kHeads[] = {"Input", "Output", "Cache write", "Cache read", "Total", "Cost"};
    static constexpr const char* kFirst[] = {"Date", "Month", "Session", "Project", "Model", "Window start (UTC)"};
    std::vector<std::array<std::string, 7>> lines;
    const auto line_of = [](std::string label, const nlohmann::json& row) {
        return std::array<std::string, 7>{std::move(label),
                                          grouped_number(row["input"].get<std::uint64_t>()),
                                          grouped_number(row["output"].get<std::uint64_t>()),
                                          grouped_number(row["cache_write"].get<std::uint64_t>()),
                                          grouped_number(row["cache_read"].get<std::uint64_t>()),
                                          grouped_number(row["total"].get<std::uint64_t>()),
                                          cost_cell(row)};
    };
    lines.push_back({kFirst[static_cast<int>(view)], kHeads[0], kHeads[1], kHeads[2], kHeads[3], kHeads[4], kHeads[5]});
    for (const auto& row : report["rows"]) lines.push_back(line_of(clip_label(row_label(row, view)), row));
    lines.push_back(line_of("Total", report["totals"]));
    std::array<std::size_t, 7> widths{};
    for (const auto& l : lines)
        for (std::size_t i = 0; i < 7; ++i) widths[i] = std::max(widths[i], display_width(l[i]));
    for (std::size_t n = 0; n < lines.size(); ++n) {
        // A rule goes before the first data line and before the Total line; usage_command only
        // calls this when there are rows.
        if (n == lines.size() - 1 || n == 1) {
            std::size_t all = 0;
            for (auto w : widths) all += w + 2;
            out << std::string(all - 2, '-') << "\n";
        }
        std::string text;
        for (std::size_t i = 0; i < 7; ++i) {
            if (i) text += "  ";
            text += pad(lines[n][i], widths[i], i > 0);
        }
        out << text << "\n";
    }
}

}  // namespace

// Returns 0 for a report or help, 2 for bad arguments and 1 when the report fails. Options are
// accepted both as "--since DATE" and as "--since=DATE". The first word without a dash is the
// view, and a second such word is an error. JSON output is indented by two, and invalid UTF-8 is
// replaced.
int usage_command(const paths::Paths& paths, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err) {
    std::string view;
    std::optional<std::string> since, until, tool;
    bool json = false;
    static constexpr const char* kUsage =
        "Usage: corvane usage [daily|monthly|session|project|model|blocks] [--since DATE] [--until DATE] "
        "[--tool T] [--json]\n";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The next argument is taken even when it starts with a dash. For example, "--since
        // --json" sets since to "--json", which the date check then rejects.
        const auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        if (a == "--json") json = true;
        else if (a == "--since") { if (!value(since)) { err << "--since needs a date (YYYY-MM-DD).\n" << kUsage; return 2; } }
        else if (a == "--until") { if (!value(until)) { err << "--until needs a date (YYYY-MM-DD).\n" << kUsage; return 2; } }
        else if (a == "--tool") { if (!value(tool)) { err << "--tool needs a tool (claude, codex or opencode).\n" << kUsage; return 2; } }
        else if (a.starts_with("--since=")) since = a.substr(8);
        else if (a.starts_with("--until=")) until = a.substr(8);
        else if (a.starts_with("--tool=")) tool = a.substr(7);
        else if (a == "-h" || a == "--help") { out << kUsage; return 0; }
        else if (view.empty() && !a.starts_with("-")) view = a;
        else { err << "Unknown argument '" << a << "'.\n" << kUsage; return 2; }
    }
    const auto opt = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    auto query = parse_usage_query(view, opt(since), opt(until), opt(tool));
    if (!query) {
        err << query.error() << "\n";
        return 2;
    }
    auto report = usage_report(paths, *query);
    if (!report) {
        err << report.error() << "\n";
        return 1;
    }
    if (json) {
        out << report->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    // The unpriced footnote, active window and notes are still printed after this message.
    if ((*report)["rows"].empty()) {
        out << "No usage recorded" << (query->since || query->until ? " in that range" : "") << ".\n";
    } else {
        print_table(*report, query->view, out);
    }
    const auto& unpriced = (*report)["unpriced_models"];
    if (!unpriced.empty()) {
        std::string names;
        for (const auto& m : unpriced) names += (names.empty() ? "" : ", ") + m.get<std::string>();
        out << "* no price known for: " << names << " (their tokens are counted, their cost is not).\n";
    }
    // The active window line comes from every record of the chosen tool, whatever view or date
    // range was asked for.
    if (const auto& active = (*report)["active_block"]; !active.is_null()) {
        out << "Active 5-hour window until " << active["end"].get<std::string>() << ": "
            << grouped_number(active["total"].get<std::uint64_t>()) << " tokens";
        if (!active["tokens_per_minute"].is_null())
            out << ", " << grouped_number(active["tokens_per_minute"].get<std::uint64_t>()) << " per minute";
        if (!active["projected_total"].is_null())
            out << ", projected " << grouped_number(active["projected_total"].get<std::uint64_t>());
        if (!active["projected_cost"].is_null()) out << " (" << money(active["projected_cost"].get<double>()) << ")";
        out << ".\n";
    }
    for (const auto& note : (*report)["notes"]) out << note.get<std::string>() << "\n";
    return 0;
}

}  // namespace sessions
