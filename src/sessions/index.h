// The session vector index: "session-index.db" in the data folder, one row per session with
// its summary, a sparse term vector and its message texts. Every similarity search opens it,
// brings it up to date with the sessions on disk and reads it; nothing else writes it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sessions/sessions.h"

struct sqlite3_stmt;

namespace sessions {

// A sparse vector: (key, weight) pairs sorted by key, each key once. Keys are FNV-1a 64 hashes
// of tokens and of adjacent token pairs. Stored and compared vectors have length 1 (or are empty).
using SparseVector = std::vector<std::pair<std::uint64_t, float>>;

struct VectorDocument {
    SessionHit hit;  // never with snippets
    SparseVector vector;
    std::vector<std::string> chunks;  // the message texts, in order
    bool operator==(const VectorDocument&) const = default;
};

// Stored path -> modified (seconds), the change marker of the synchronisation.
using StoredState = std::unordered_map<std::string, std::uint64_t>;

inline constexpr std::size_t kTokenLimit = 4000;
inline constexpr float kPairWeight = 1.6f;

std::uint64_t fnv1a64(std::string_view bytes);
// Tokens: runs of Unicode letters, digits, "_" and "-", ASCII lower-cased, longer than one byte,
// without stop words, the first 4,000.
std::vector<std::string> tokens(std::string_view text);
// Each token weighs 1.0, each adjacent pair ("a" U+001F "b") 1.6; normalised to length 1.
SparseVector text_vector(std::string_view text);
// The normalised sum of the chunks' own vectors.
SparseVector combined_vector(const std::vector<std::string>& chunks);
// Sum of the products of the weights of shared keys.
float cosine(const SparseVector& a, const SparseVector& b);
// cosine(query, vector_from_json(text)) read straight from the stored text: only the weights of
// the query's keys are parsed. Absent when the text is not in the form vector_to_json writes
// (the caller then parses it in full).
std::optional<float> cosine_with_stored(const SparseVector& query, std::string_view text);

// Storage forms: [[key, weight], ...] with the shortest text of each 32-bit weight; chunks as a
// JSON array of strings. Text that does not parse reads as empty.
std::string vector_to_json(const SparseVector& vector);
SparseVector vector_from_json(std::string_view text);
std::string chunks_to_json(const std::vector<std::string>& chunks);
std::vector<std::string> chunks_from_json(std::string_view text);

// A transcript as a document; absent when it cannot be read or holds no messages.
std::optional<VectorDocument> index_file(model::Tool tool, const Path& path);
// OpenCode sessions that are new or changed against `stored`.
std::vector<VectorDocument> opencode_vector_documents(const Path& opencode_data, const StoredState& stored);

// Creates the data folder, opens (creating) "session-index.db", applies the schema, the
// 5,000 ms lock wait and the version migration. Errors carry the system's or database's text.
std::expected<Connection, std::string> open_index(const paths::Paths& paths);
// Brings the table up to date in one transaction: new or changed sessions are (re)indexed,
// rows of sessions that no longer exist are deleted.
std::expected<void, std::string> sync_vector_index(sqlite3* db, const paths::Paths& paths);
// Row count; 0 when it cannot be read.
std::uint64_t index_count(sqlite3* db);

// One stored row, before its vector and chunks are parsed.
struct StoredRow {
    SessionHit hit;
    std::string vector_json;
    std::string chunks_json;
};
// Reads the rows newest first, one at a time, so the table never has to fit in memory.
class RowCursor {
public:
    static std::expected<RowCursor, std::string> start(sqlite3* db);
    // The next row whose tool `want` accepts (rows of other tools are passed over before their
    // texts are copied); absent at the end; the database's error text on failure.
    std::expected<std::optional<StoredRow>, std::string> next(const std::function<bool(model::Tool)>& want);

private:
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };
    sqlite3* db_ = nullptr;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};
// All rows, newest first, parsed.
std::expected<std::vector<VectorDocument>, std::string> read_documents(sqlite3* db);

}  // namespace sessions
