// The session vector index: term vectors, the SQLite table and its synchronisation.
#include "sessions/index.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_set>

#include <simdjson.h>
#include <tbb/parallel_pipeline.h>

#include "paths/store_dir.h"
#include "sessions/archive.h"
#include "sessions/internal.h"

namespace sessions {

namespace fs = std::filesystem;
using detail::Statement;

// ---- Term vectors ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

inline std::uint64_t fnv_continue(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

constexpr std::array<std::string_view, 32> kStopWords{
    "a",  "an",   "and",  "are",  "as",   "at",   "be",   "but",  "by",  "for",   "from",  "how",  "i",    "if",   "in",
    "is", "it",   "of",   "on",   "or",   "that", "the",  "this", "to",  "was",   "we",    "what", "when", "where",
    "which", "with", "you"};

bool is_stop_word(std::string_view token) {
    if (token.size() > 5) return false;
    return std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end();
}

void normalise(SparseVector& vector) {
    float sum = 0.0f;
    for (const auto& [key, weight] : vector) sum += weight * weight;
    if (sum > 0.0f) {
        const float length = std::sqrt(sum);
        for (auto& entry : vector) entry.second /= length;
    }
}

// Sorts by key and adds the weights of equal keys (in their order of appearance).
void merge_equal_keys(SparseVector& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (out > 0 && entries[out - 1].first == entries[i].first) entries[out - 1].second += entries[i].second;
        else entries[out++] = entries[i];
    }
    entries.resize(out);
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) { return fnv_continue(kFnvOffset, bytes); }

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    const auto finish = [&] {
        if (current.size() > 1 && !is_stop_word(current)) out.push_back(current);
        current.clear();
    };
    std::size_t i = 0;
    while (i < text.size() && out.size() < kTokenLimit) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') current.push_back(static_cast<char>(c));
            else if (c >= 'A' && c <= 'Z') current.push_back(static_cast<char>(c + 32));
            else finish();
            continue;
        }
        const std::size_t start = i;
        const char32_t cp = detail::decode_utf8(text, i);
        if (cp != 0xFFFD && detail::is_alphanumeric(cp)) current.append(text.substr(start, i - start));
        else finish();
    }
    if (out.size() < kTokenLimit) finish();
    if (out.size() > kTokenLimit) out.resize(kTokenLimit);
    return out;
}

SparseVector text_vector(std::string_view text) {
    const std::vector<std::string> kept = tokens(text);
    SparseVector entries;
    entries.reserve(kept.size() * 2);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::uint64_t single = fnv1a64(kept[i]);
        entries.emplace_back(single, 1.0f);
        if (i + 1 < kept.size()) {
            const std::uint64_t pair = fnv_continue(fnv_continue(single, "\x1f"), kept[i + 1]);
            entries.emplace_back(pair, kPairWeight);
        }
    }
    merge_equal_keys(entries);
    normalise(entries);
    return entries;
}

SparseVector combined_vector(const std::vector<std::string>& chunks) {
    SparseVector all;
    for (const auto& chunk : chunks) {
        const SparseVector v = text_vector(chunk);
        all.insert(all.end(), v.begin(), v.end());
    }
    merge_equal_keys(all);
    normalise(all);
    return all;
}

float cosine(const SparseVector& a, const SparseVector& b) {
    float sum = 0.0f;
    if (a.empty() || b.empty()) return sum;
    const SparseVector& small = a.size() <= b.size() ? a : b;
    const SparseVector& large = a.size() <= b.size() ? b : a;
    auto it = large.begin();
    for (const auto& [key, weight] : small) {
        it = std::lower_bound(it, large.end(), key, [](const auto& entry, std::uint64_t k) { return entry.first < k; });
        if (it == large.end()) break;
        if (it->first == key) sum += weight * it->second;
    }
    return sum;
}

// ---- Storage forms ------------------------------------------------------------------------------

std::string vector_to_json(const SparseVector& vector) {
    std::string out;
    out.reserve(vector.size() * 32 + 2);
    out.push_back('[');
    char buffer[64];
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        auto r = std::to_chars(buffer, buffer + sizeof buffer, vector[i].first);
        out.append(buffer, r.ptr);
        out.push_back(',');
        r = std::to_chars(buffer, buffer + sizeof buffer, vector[i].second);
        out.append(buffer, r.ptr);
        out.push_back(']');
    }
    out.push_back(']');
    return out;
}

namespace {

// The stored form as written above, read without a general parser; absent on any surprise.
std::optional<SparseVector> fast_vector(std::string_view s) {
    SparseVector out;
    const char* p = s.data();
    const char* end = p + s.size();
    const auto skip = [&] {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    };
    const auto expect = [&](char c) {
        skip();
        if (p >= end || *p != c) return false;
        ++p;
        return true;
    };
    if (!expect('[')) return std::nullopt;
    skip();
    if (p < end && *p == ']') {
        ++p;
        skip();
        return p == end ? std::optional<SparseVector>(std::move(out)) : std::nullopt;
    }
    out.reserve(s.size() / 24);
    while (true) {
        if (!expect('[')) return std::nullopt;
        skip();
        std::uint64_t key;
        auto r = std::from_chars(p, end, key);
        if (r.ec != std::errc() || (r.ptr < end && (*r.ptr == '.' || *r.ptr == 'e' || *r.ptr == 'E'))) return std::nullopt;
        p = r.ptr;
        if (!expect(',')) return std::nullopt;
        skip();
        float weight;
        if (p < end && *p == '+') return std::nullopt;
        r = std::from_chars(p, end, weight);
        if (r.ec != std::errc()) return std::nullopt;
        p = r.ptr;
        if (!expect(']')) return std::nullopt;
        out.emplace_back(key, weight);
        skip();
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        if (!expect(']')) return std::nullopt;
        skip();
        if (p != end) return std::nullopt;
        break;
    }
    return out;
}

void sort_unique(SparseVector& v) {
    if (!std::is_sorted(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; })) {
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // A key given twice keeps its last weight, as a map would.
    std::size_t out = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (out > 0 && v[out - 1].first == v[i].first) v[out - 1] = v[i];
        else v[out++] = v[i];
    }
    v.resize(out);
}

}  // namespace

namespace {

}  // namespace

std::optional<float> cosine_with_stored(const SparseVector& query, std::string_view text) {
    constexpr std::size_t kMaxQueryKeys = 64;
    if (query.size() > kMaxQueryKeys) return std::nullopt;
    // The query's keys as the text writes them: a stored key is compared by its digits, and only
    // a matching pair has its weight read.
    std::array<char, kMaxQueryKeys * 20> key_text;
    std::array<std::uint8_t, kMaxQueryKeys> key_length;
    for (std::size_t i = 0; i < query.size(); ++i) {
        const auto r = std::to_chars(&key_text[i * 20], &key_text[i * 20] + 20, query[i].first);
        key_length[i] = static_cast<std::uint8_t>(r.ptr - &key_text[i * 20]);
    }
    std::array<float, kMaxQueryKeys> found;
    std::array<bool, kMaxQueryKeys> seen{};
    std::size_t entries = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    const auto is_digit = [](char c) { return static_cast<unsigned>(c - '0') <= 9; };
    if (p == end || *p++ != '[') return std::nullopt;
    if (p < end && *p == ']') {
        ++p;
    } else {
        while (true) {
            if (p == end || *p++ != '[') return std::nullopt;
            const char* key = p;
            while (p < end && is_digit(*p)) ++p;
            const auto length = static_cast<std::size_t>(p - key);
            if (length == 0 || length > 20 || p == end || *p++ != ',') return std::nullopt;
            const char* weight_start = p;
            while (p < end && (is_digit(*p) || *p == '.' || *p == 'e' || *p == '-')) ++p;
            if (p == weight_start || p == end || *p != ']') return std::nullopt;
            for (std::size_t i = 0; i < query.size(); ++i) {
                if (key_length[i] != length || key_text[i * 20] != key[0] ||
                    std::memcmp(&key_text[i * 20], key, length) != 0)
                    continue;
                float weight;
                const auto r = std::from_chars(weight_start, p, weight);
                if (r.ec != std::errc() || r.ptr != p) return std::nullopt;
                found[i] = weight;  // a repeated key keeps its last weight
                seen[i] = true;
                break;
            }
            ++p;
            ++entries;
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p == end || *p++ != ']') return std::nullopt;
            break;
        }
    }
    if (p != end) return std::nullopt;
    // The same products in the same (key) order as cosine().
    float sum = 0.0f;
    if (entries == 0) return sum;
    for (std::size_t i = 0; i < query.size(); ++i)
        if (seen[i]) sum += query[i].second * found[i];
    return sum;
}

SparseVector vector_from_json(std::string_view text) {
    if (auto fast = fast_vector(text)) {
        sort_unique(*fast);
        return std::move(*fast);
    }
    simdjson::dom::element root;
    if (detail::thread_parser().parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return {};
    simdjson::dom::array pairs;
    if (root.get_array().get(pairs) != simdjson::SUCCESS) return {};
    SparseVector out;
    for (simdjson::dom::element item : pairs) {
        simdjson::dom::array pair;
        if (item.get_array().get(pair) != simdjson::SUCCESS || pair.size() != 2) continue;
        std::uint64_t key;
        double weight;
        if (pair.at(0).get_uint64().get(key) != simdjson::SUCCESS) continue;
        if (pair.at(1).get_double().get(weight) != simdjson::SUCCESS) continue;
        out.emplace_back(key, static_cast<float>(weight));
    }
    sort_unique(out);
    return out;
}

std::string chunks_to_json(const std::vector<std::string>& chunks) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& chunk : chunks) array.push_back(chunk);
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> chunks_from_json(std::string_view text) {
    simdjson::dom::element root;
    if (detail::thread_parser().parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return {};
    simdjson::dom::array items;
    if (root.get_array().get(items) != simdjson::SUCCESS) return {};
    std::vector<std::string> out;
    for (simdjson::dom::element item : items) {
        std::string_view s;
        if (item.get_string().get(s) == simdjson::SUCCESS) out.emplace_back(s);
    }
    return out;
}

// ---- Documents ----------------------------------------------------------------------------------

namespace {

// One file's document (absent without messages) and usage records, from one pass.
struct IndexedFile {
    std::optional<VectorDocument> document;
    std::vector<UsageRecord> usage;
};

IndexedFile index_with_usage(model::Tool tool, const Path& path) {
    IndexedFile out;
    UsageReader usage(tool);
    // One pass gives the messages, the user turns, the summary lines and the usage records alike.
    auto scan = detail::scan_transcript(path, {.messages = true, .turns = true, .summary = true, .usage = &usage});
    if (!scan) return out;
    out.usage = usage.finish();
    if (scan->messages.empty()) return out;
    VectorDocument document;
    document.chunks.reserve(scan->messages.size());
    for (auto& message : scan->messages) document.chunks.push_back(std::move(message.text));
    document.vector = combined_vector(document.chunks);
    scan->messages.clear();
    document.hit = detail::summary_from(tool, path, {}, &*scan);
    out.document = std::move(document);
    return out;
}

}  // namespace

std::optional<VectorDocument> index_file(model::Tool tool, const Path& path) {
    return index_with_usage(tool, path).document;
}

namespace {

// Every OpenCode session that is new or changed, one after another.
void each_opencode_document(const Path& opencode_data, const StoredState& stored,
                            const std::function<void(VectorDocument&&)>& each,
                            const std::function<void(const std::string&, std::vector<UsageRecord>&&)>& usage = nullptr) {
    const Path db_path = opencode_db_path(opencode_data);
    auto db = open_db(db_path);
    if (!db) return;
    const std::string db_text = model::display(db_path);
    std::vector<SessionHit> changed;
    // Rows first, chunks after: the chunk statement runs on the same connection.
    auto listed = detail::each_opencode_session(db->get(), db_text, [&](SessionHit hit) {
        const auto known = stored.find(hit.path);
        if (known != stored.end() && known->second == hit.modified) return;
        changed.push_back(std::move(hit));
    });
    if (!listed) return;
    for (auto& hit : changed) {
        const std::string_view id = std::string_view(hit.path).substr(db_text.size() + 1);
        if (usage) usage(hit.path, detail::opencode_usage(db->get(), id));
        auto chunks = opencode_message_chunks(db->get(), id);
        if (!chunks || chunks->empty()) continue;
        VectorDocument document;
        if (hit.title.empty()) hit.title = title_from(chunks->front());
        document.hit = std::move(hit);
        document.chunks = std::move(*chunks);
        document.vector = combined_vector(document.chunks);
        each(std::move(document));
    }
}

}  // namespace

std::vector<VectorDocument> opencode_vector_documents(const Path& opencode_data, const StoredState& stored) {
    std::vector<VectorDocument> out;
    each_opencode_document(opencode_data, stored, [&](VectorDocument&& d) { out.push_back(std::move(d)); });
    return out;
}

// ---- The database -------------------------------------------------------------------------------

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;\n"
    // Pages are read from the mapped file rather than copied into a cache of their own.
    "PRAGMA mmap_size=1073741824;\n"
    "CREATE TABLE IF NOT EXISTS session_vector (\n"
    "path TEXT PRIMARY KEY, tool TEXT NOT NULL, label TEXT NOT NULL, title TEXT NOT NULL,\n"
    "project TEXT NOT NULL, recap TEXT NOT NULL, bytes INTEGER NOT NULL,\n"
    "created INTEGER NOT NULL, modified INTEGER NOT NULL, turn_count INTEGER NOT NULL DEFAULT 0,\n"
    "vector TEXT NOT NULL, chunks TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS session_vector_tool_modified ON session_vector(tool, modified DESC);\n"
    // What the synchronisation and the usage report read of every session, without touching the
    // large rows themselves.
    "CREATE INDEX IF NOT EXISTS session_vector_brief ON session_vector(path, modified, title, project);";


constexpr const char* kInsert =
    "INSERT OR REPLACE INTO session_vector\n"
    "(path, tool, label, title, project, recap, bytes, created, modified, turn_count, vector, chunks)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

constexpr const char* kSelectAll =
    "SELECT tool, label, path, title, project, recap, bytes, created, modified, turn_count, vector, chunks\n"
    "FROM session_vector ORDER BY modified DESC";

// A document in the form it is stored, with the file's usage records.
struct Row {
    SessionHit hit;
    std::string vector;
    std::string chunks;
    bool has_document = true;
    std::size_t usage_count = 0;
    std::string usage_packed;  // packed where the file was read, off the writing thread
};

Row to_row(VectorDocument&& document) {
    return {std::move(document.hit), vector_to_json(document.vector), chunks_to_json(document.chunks)};
}

Row to_row(model::Tool tool, const Path& path, IndexedFile&& file) {
    Row row;
    if (file.document) {
        row = to_row(std::move(*file.document));
    } else {
        row.has_document = false;
        row.hit.tool = tool;
        row.hit.path = model::display(path);
    }
    row.usage_count = file.usage.size();
    if (!file.usage.empty()) row.usage_packed = detail::pack_usage(file.usage);
    return row;
}

std::expected<void, std::string> insert(sqlite3* db, Statement& statement, const Row& row) {
    const SessionHit& h = row.hit;
    if (!row.has_document) return {};
    statement.reset();
    const bool bound = statement.bind(1, h.path) && statement.bind(2, h.tool.word()) && statement.bind(3, h.label) &&
                       statement.bind(4, h.title) && statement.bind(5, h.project) && statement.bind(6, h.recap) &&
                       statement.bind(7, static_cast<std::int64_t>(h.bytes)) &&
                       statement.bind(8, static_cast<std::int64_t>(h.created)) &&
                       statement.bind(9, static_cast<std::int64_t>(h.modified)) &&
                       statement.bind(10, static_cast<std::int64_t>(h.turn_count)) &&
                       statement.bind(11, row.vector) && statement.bind(12, row.chunks);
    if (!bound || statement.step() != SQLITE_DONE) return std::unexpected(detail::db_error(db));
    return {};
}

std::int64_t stored_version(sqlite3* db) {
    auto statement = Statement::prepare(db, "PRAGMA user_version");
    return statement && statement->step() == SQLITE_ROW ? statement->integer(0) : -1;
}

// Version 3 added the usage records, so older indexes are read again once; version 4 packs each
// file's records into one row, which is done from the stored rows without reading any transcript.
constexpr std::int64_t kIndexVersion = 4;
constexpr const char* kStartOver =
    "DELETE FROM session_vector; DROP TABLE IF EXISTS session_usage; DELETE FROM session_usage_file;"
    "PRAGMA user_version = 4;";

std::expected<void, std::string> update_version(sqlite3* db) {
    if (stored_version(db) == kIndexVersion) return {};
    // Another process may be updating it too: the version is read again under the write lock.
    if (auto begun = detail::exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    const std::int64_t version = stored_version(db);
    std::expected<void, std::string> done;
    if (version == 3) {
        done = detail::migrate_usage_rows(db);
        if (done) done = detail::exec(db, "DROP TABLE session_usage; PRAGMA user_version = 4;");
        if (!done) {
            (void)detail::exec(db, "ROLLBACK");
            if (auto again = detail::exec(db, "BEGIN IMMEDIATE"); !again) return again;
            done = detail::exec(db, kStartOver);
        }
    } else if (version != kIndexVersion) {
        done = detail::exec(db, kStartOver);
    }
    if (!done) {
        (void)detail::exec(db, "ROLLBACK");
        return done;
    }
    return detail::exec(db, "COMMIT");
}

}  // namespace

std::expected<Connection, std::string> open_index(const paths::Paths& paths) {
    if (auto created = paths::create_store(paths.store); !created) return std::unexpected(created.error());
    const Path file = paths.store / "session-index.db";
    // Created 0600 before SQLite opens it: its -wal and -shm files take the database's mode.
    if (std::FILE* own = paths::open_private_file(file)) std::fclose(own);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) return std::unexpected(detail::db_error(raw));
    sqlite3_busy_timeout(raw, 5000);
    if (auto done = detail::exec(raw, kSchema); !done) return std::unexpected(done.error());
    if (auto done = detail::exec(raw, detail::kUsageSchema); !done) return std::unexpected(done.error());
    // Version 1 had no turn_count; adding it fails harmlessly when it exists.
    (void)detail::exec(raw, "ALTER TABLE session_vector ADD COLUMN turn_count INTEGER NOT NULL DEFAULT 0");
    if (auto updated = update_version(raw); !updated) return std::unexpected(updated.error());
    return db;
}

std::expected<void, std::string> sync_vector_index(sqlite3* db, const paths::Paths& paths) {
    StoredState stored;
    {
        auto statement = Statement::prepare(db, "SELECT path, modified FROM session_vector");
        if (!statement) return std::unexpected(statement.error());
        while (statement->step() == SQLITE_ROW)
            if (auto path = statement->text(0))
                stored.emplace(std::string(*path), static_cast<std::uint64_t>(statement->integer(1)));
    }

    static constexpr model::Tool kAll[] = {model::Tool::Claude, model::Tool::Codex, model::Tool::OpenCode,
                                           model::Tool::Cursor};
    std::vector<std::uint64_t> modified;
    const auto files = detail::list_session_files(paths, kAll, kMaxCollectedBytes, &modified);
    // Sessions whose transcript is gone but whose archived copy is kept stay in the index.
    const auto copies = archived_only(paths, kAll);
    std::unordered_set<std::string> live;
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string text = model::display(files[i].second);
        const auto known = stored.find(text);
        if (known == stored.end() || known->second != modified[i]) changed.push_back(i);
        live.insert(std::move(text));
    }

    auto insert_statement = Statement::prepare(db, kInsert);
    if (!insert_statement) return std::unexpected(insert_statement.error());
    auto usage_store = detail::UsageStore::prepare(db);
    if (!usage_store) return std::unexpected(usage_store.error());
    bool begun = false;
    const auto fail = [&](std::string message) -> std::expected<void, std::string> {
        if (begun) (void)detail::exec(db, "ROLLBACK");
        return std::unexpected(std::move(message));
    };

    // Changed transcripts are indexed in parallel and written in their listing order. The rows
    // wait in memory, so the write lock is taken only for the inserts; when they outgrow the
    // budget (a first synchronisation of a long history) the transaction begins early and the
    // rows stream into it, so memory stays bounded.
    constexpr std::size_t kPendingBytes = 64u << 20;
    std::vector<std::shared_ptr<Row>> pending;
    std::size_t pending_bytes = 0;
    std::optional<std::string> failure;
    const auto begin_and_flush = [&]() -> bool {
        if (!begun) {
            if (auto started = detail::exec(db, "BEGIN DEFERRED"); !started) {
                failure = started.error();
                return false;
            }
            begun = true;
        }
        for (const auto& row : pending) {
            auto done = insert(db, *insert_statement, *row);
            if (done) done = usage_store->replace_packed(row->hit.tool, row->hit.path, row->usage_count, row->usage_packed);
            if (!done) {
                failure = done.error();
                return false;
            }
        }
        pending.clear();
        pending_bytes = 0;
        return true;
    };
    // Nothing changed: no workers are started.
    if (!changed.empty()) {
        try {
            std::size_t next = 0;
            const std::size_t tokens = 2 * std::max(1u, std::thread::hardware_concurrency());
            tbb::parallel_pipeline(
                tokens,
                tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                                    [&](tbb::flow_control& control) -> std::size_t {
                                                        if (failure || next == changed.size()) {
                                                            control.stop();
                                                            return 0;
                                                        }
                                                        return changed[next++];
                                                    }) &
                    tbb::make_filter<std::size_t, std::shared_ptr<Row>>(
                        tbb::filter_mode::parallel,
                        [&](std::size_t i) -> std::shared_ptr<Row> {
                            auto file = index_with_usage(files[i].first, files[i].second);
                            return std::make_shared<Row>(to_row(files[i].first, files[i].second, std::move(file)));
                        }) &
                    tbb::make_filter<std::shared_ptr<Row>, void>(tbb::filter_mode::serial_in_order,
                                                                 [&](const std::shared_ptr<Row>& row) {
                                                                     if (!row || failure) return;
                                                                     pending_bytes += row->vector.size() + row->chunks.size() +
                                                                                      row->usage_packed.size();
                                                                     pending.push_back(row);
                                                                     if (begun || pending_bytes > kPendingBytes)
                                                                         begin_and_flush();
                                                                 }));
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (failure) return fail(*failure);
    if (!begin_and_flush()) return fail(*failure);

    for (const auto& copy : copies) {
        std::string text = model::display(copy.source);
        const auto known = stored.find(text);
        live.insert(text);
        if (known != stored.end() && known->second == copy.modified()) continue;
        // The usage of a conversation its tool has deleted is read from the copy, so the totals keep it.
        UsageReader usage(copy.tool);
        auto scan = detail::scan_transcript(copy.copy, {.messages = true, .turns = true, .summary = true, .usage = &usage});
        if (!scan) continue;
        if (auto done = usage_store->replace(copy.tool, text, usage.finish()); !done) return fail(done.error());
        if (scan->messages.empty()) continue;
        VectorDocument document;
        for (auto& message : scan->messages) document.chunks.push_back(std::move(message.text));
        document.vector = combined_vector(document.chunks);
        scan->messages.clear();
        document.hit = detail::archived_summary(copy, {}, &*scan);
        if (auto done = insert(db, *insert_statement, to_row(std::move(document))); !done) return fail(done.error());
    }

    each_opencode_document(
        paths.opencode_data, stored,
        [&](VectorDocument&& document) {
            if (failure) return;
            if (auto done = insert(db, *insert_statement, to_row(std::move(document))); !done) failure = done.error();
        },
        [&](const std::string& path, std::vector<UsageRecord>&& records) {
            if (failure) return;
            if (auto done = usage_store->replace(model::Tool::OpenCode, path, records); !done) failure = done.error();
        });
    if (failure) return fail(*failure);

    // A row goes only when its session is positively gone: a folder that could not be listed
    // this time, or an OpenCode database that is locked or unreadable, must not cost a full
    // re-index at the next search.
    const Path opencode_db = opencode_db_path(paths.opencode_data);
    const std::string opencode_prefix = model::display(opencode_db) + "#";
    const auto opencode_live = detail::opencode_session_set(paths.opencode_data);
    bool opencode_missing = false;
    if (!opencode_live) {
        struct stat st {};
        opencode_missing = ::lstat(opencode_db.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    const auto gone = [&](const std::string& path) {
        if (live.contains(path)) return false;
        if (path.starts_with(opencode_prefix))
            return opencode_live ? !opencode_live->contains(path) : opencode_missing;
        return detail::transcript_gone(paths, Path(path));
    };
    auto remove = Statement::prepare(db, "DELETE FROM session_vector WHERE path = ?1");
    if (!remove) return fail(remove.error());
    for (const auto& [path, modified] : stored) {
        if (!gone(path)) continue;
        remove->reset();
        if (!remove->bind(1, path) || remove->step() != SQLITE_DONE) return fail(detail::db_error(db));
        if (auto done = usage_store->remove(path); !done) return fail(done.error());
    }
    // Usage of sessions without a row of their own (no messages) goes the same way.
    {
        std::vector<std::string> orphans;
        auto listed = Statement::prepare(
            db, "SELECT path FROM session_usage_file WHERE path NOT IN (SELECT path FROM session_vector)");
        if (!listed) return fail(listed.error());
        while (listed->step() == SQLITE_ROW)
            if (auto path = listed->text(0); path && !stored.contains(std::string(*path)) && gone(std::string(*path)))
                orphans.emplace_back(*path);
        for (const auto& path : orphans)
            if (auto done = usage_store->remove(path); !done) return fail(done.error());
    }
    insert_statement = Statement();
    remove = Statement();
    usage_store = detail::UsageStore();
    if (auto committed = detail::exec(db, "COMMIT"); !committed) return fail(committed.error());
    return {};
}

std::uint64_t index_count(sqlite3* db) {
    auto statement = Statement::prepare(db, "SELECT count(*) FROM session_vector");
    if (!statement || statement->step() != SQLITE_ROW) return 0;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, statement->integer(0)));
}

// ---- Reading rows back --------------------------------------------------------------------------

void RowCursor::Finalize::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

std::expected<RowCursor, std::string> RowCursor::start(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kSelectAll, -1, &stmt, nullptr) != SQLITE_OK) return std::unexpected(detail::db_error(db));
    RowCursor cursor;
    cursor.db_ = db;
    cursor.stmt_.reset(stmt);
    return cursor;
}

namespace detail {

std::optional<SessionHit> stored_hit(sqlite3_stmt* s, int first) {
    const auto text = [&](int column) -> std::optional<std::string_view> {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, first + column));
        if (!data) return std::nullopt;
        return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(s, first + column)));
    };
    const auto number = [&](int column) {
        return static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(s, first + column)));
    };
    const auto word = text(0);
    const auto tool = word ? model::Tool::from_word(*word) : std::nullopt;
    const auto label = text(1), path = text(2), title = text(3), project = text(4), recap = text(5);
    if (!tool || !label || !path || !title || !project || !recap) return std::nullopt;
    SessionHit hit;
    hit.tool = *tool;
    hit.label = std::string(*label);
    hit.path = std::string(*path);
    hit.title = std::string(*title);
    hit.project = std::string(*project);
    hit.recap = std::string(*recap);
    hit.bytes = number(6);
    hit.created = number(7);
    hit.modified = number(8);
    hit.turn_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(number(9), UINT32_MAX));
    return hit;
}

}  // namespace detail

std::expected<std::optional<StoredRow>, std::string> RowCursor::next(const std::function<bool(model::Tool)>& want) {
    sqlite3_stmt* s = stmt_.get();
    while (true) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return std::optional<StoredRow>();
        if (rc != SQLITE_ROW) return std::unexpected(detail::db_error(db_));
        const auto* word = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        const auto tool = word ? model::Tool::from_word(word) : std::nullopt;
        if (!tool || (want && !want(*tool))) continue;
        auto hit = detail::stored_hit(s, 0);
        if (!hit) continue;
        StoredRow row;
        row.hit = std::move(*hit);
        const auto column = [&](int i) {
            const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
        };
        row.vector_json = column(10);
        row.chunks_json = column(11);
        return std::optional<StoredRow>(std::move(row));
    }
}

std::expected<std::vector<VectorDocument>, std::string> read_documents(sqlite3* db) {
    auto cursor = RowCursor::start(db);
    if (!cursor) return std::unexpected(cursor.error());
    std::vector<VectorDocument> out;
    while (true) {
        auto row = cursor->next(nullptr);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back({std::move((*row)->hit), vector_from_json((*row)->vector_json),
                       chunks_from_json((*row)->chunks_json)});
    }
    return out;
}

}  // namespace sessions
