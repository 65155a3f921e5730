// Pieces shared by the session readers, the index and the search; not part of the module's face.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "sessions/archive.h"
#include "sessions/sessions.h"
#include "sessions/usage.h"

namespace simdjson::dom {
class parser;
}

namespace sessions::detail {

// ---- Streaming lines -----------------------------------------------------------------------

// Reads a file in fixed-size pieces and hands out whole lines; memory grows only to the longest
// line. Lines are given without their "\n" (and without a "\r" before it).
class LineReader {
public:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    LineReader();
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // errno on failure. An archived copy (a path ending in ".zst") is read as the transcript it
    // holds.
    std::expected<void, int> open(const Path& path);

    // The next line; absent at the end of the file; errno on a read error.
    std::expected<std::optional<std::string_view>, int> next_line();

    // The buffered run of whole lines (each ending in "\n", the last one possibly unterminated
    // at the end of the file); empty at the end. `consume` takes bytes of it.
    std::expected<std::string_view, int> block();
    void consume(std::size_t bytes) { begin_ += bytes; }

private:
    int fd_ = -1;
    bool eof_ = false;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // bytes after begin_ known to hold no "\n"
    // Reading an archived copy: the compressed bytes waiting to be expanded.
    struct Expand;
    std::unique_ptr<Expand> expand_;

    std::expected<bool, int> fill();
    std::expected<std::size_t, int> read_into(char* data, std::size_t size);
};

// Strips the line ending of one line taken from a block.
std::string_view strip_line_end(std::string_view line);

// One parser per thread; values stay valid until that thread parses the next line.
simdjson::dom::parser& thread_parser();

// ---- Transcript lines -------------------------------------------------------------------------

// The first string among "role", "/message/role", "/payload/role".
std::optional<std::string_view> role_of(const simdjson::dom::element& value);
// The first usable time among "timestamp", "created_at", "/message/timestamp", "/payload/timestamp".
std::uint64_t timestamp_of(const simdjson::dom::element& value);
// user_text of a line already parsed.
std::optional<std::string> user_text_of(const simdjson::dom::element& value);
// The project string of a summary line ("cwd", "/payload/cwd", ...).
std::optional<std::string_view> project_of(const simdjson::dom::element& value);
// The session id a line names: Claude Code's "sessionId", Codex's session_meta "/payload/id".
std::optional<std::string_view> session_id_of(const simdjson::dom::element& value);

// What one pass over a transcript gathers.
struct TranscriptScan {
    std::vector<SessionMessage> messages;  // first 160
    std::uint32_t user_turns = 0;
    std::optional<std::string> first_user;  // within the first 161 lines, clipped to 240
    std::optional<std::string> project;     // within the first 161 lines
    std::optional<std::string> folder;      // the working folder the project was named from
    std::optional<std::string> session_id;  // the tool's id of the session, when a line names it
};
struct ScanWants {
    bool messages = true;
    bool turns = true;
    bool summary = true;
    UsageReader* usage = nullptr;  // also read the usage lines, to the end of the file
};
// One streaming pass; a read error gives the system's error text.
std::expected<TranscriptScan, std::string> scan_transcript(const Path& path, ScanWants wants);

// summarize with the line work already done (`scan` may be absent when the file did not open).
SessionHit summary_from(model::Tool tool, const Path& path, std::vector<std::string> snippets,
                        const TranscriptScan* scan);

// A transcript as the readers find it: its own file, or its archived copy when it is gone.
struct Readable {
    model::Tool tool;
    Path path;                    // the session's path (its identity)
    Path read;                    // what to read: the path itself, or the archived copy
    const ArchivedCopy* archived = nullptr;
};
// summarize of an archived copy: the session's own path, size and times from the record.
SessionHit archived_summary(const ArchivedCopy& copy, std::vector<std::string> snippets, const TranscriptScan* scan);
SessionHit archived_summary(const ArchivedCopy& copy, std::vector<std::string> snippets);
// The transcript file of a listed session path of the tool (a session file, else an archived
// copy); the errors of `messages`.
std::expected<std::pair<Path, std::optional<ArchivedCopy>>, std::string> transcript_file(const paths::Paths& paths,
                                                                                         model::Tool tool,
                                                                                         std::string_view session_path);
// An OpenCode session id as the database's sessions have them (letters, digits, "-", "_").
bool valid_opencode_id(std::string_view id);
// The resume command of a transcript (read from its first lines) or of an OpenCode database
// session (its directory read from the database).
std::string resume_of(const paths::Paths& paths, model::Tool tool, const Path& path, const Path& read);

// ---- Text ---------------------------------------------------------------------------------------

// Unicode alphanumeric (Alphabetic or a numeric general category).
bool is_alphanumeric(char32_t c);
// Decodes one UTF-8 sequence at `i` (invalid bytes give U+FFFD and advance one byte).
char32_t decode_utf8(std::string_view text, std::size_t& i);
// Unicode white space trimmed from both ends.
std::string_view trim_space(std::string_view text);
// ASCII letters lower-cased in place into `out`.
void ascii_lower_into(std::string_view text, std::string& out);
// Case-insensitive (ASCII) search of an already lower-cased needle; npos when absent.
std::size_t find_folded(std::string_view haystack, std::string_view lowered_needle);
// Exact byte search (the same vectorised scan).
bool contains_bytes(std::string_view haystack, std::string_view needle);

// ---- Files -------------------------------------------------------------------------------------

// session_files with another size limit (none: every size); `modified`, when given, receives each
// file's modification time (as file_modified gives it), read in the same walk.
std::vector<SessionFile> list_session_files(const paths::Paths& paths, std::span<const model::Tool> tools,
                                            std::optional<std::uintmax_t> max_bytes,
                                            std::vector<std::uint64_t>* modified = nullptr);
// The folders and files the session files are collected from (present or not).
std::vector<Path> session_roots(const paths::Paths& paths);
// Whether an index row of this transcript path may go: the file is positively missing, or it
// positively is no session file any more (outside the session folders, not a regular file, too
// large). A file the walk could not reach (an unreadable folder) keeps its row.
bool transcript_gone(const paths::Paths& paths, const Path& path);
// The OpenCode session paths, or none when the database cannot be read.
std::optional<std::unordered_set<std::string>> opencode_session_set(const Path& opencode_data);

// [first, last] cut into `parts` consecutive ranges covering it exactly (some may be empty,
// low > high); no arithmetic overflows whatever the rowids.
std::vector<std::pair<std::int64_t, std::int64_t>> split_rowids(std::int64_t first, std::int64_t last,
                                                                 std::size_t parts);

// ---- Exact search prefilter -------------------------------------------------------------------

// Answers, in one pass over a file's raw bytes, whether any line could hold a (lower-cased)
// query that JSON never escapes and that holds no white space: false means no line can.
class RawPrefilter {
public:
    static constexpr std::size_t kReadBytes = 64 * 1024;

    explicit RawPrefilter(std::string_view lowered_query);
    bool may_match(const Path& path) const;
    // The same for bytes in memory (a whole file or any part of one).
    bool scan(const char* p, std::size_t len) const;
    // The two vector kernels `scan` chooses between by the processor (both tested on any).
    bool scan_avx2(const char* p, std::size_t len) const;
    bool scan_sse2(const char* p, std::size_t len) const;

private:
    bool scan_tail(const char* p, std::size_t len, std::size_t from) const;
    bool confirm(const char* p, std::size_t len, std::size_t base, std::uint32_t found) const;
    bool escape_matters(const char* p, std::size_t j, std::size_t len) const;

    std::string query_;
    std::size_t first_ = 0, second_ = 0;  // the offsets of the two rarest bytes, first_ <= second_
    unsigned char first_byte_ = 0, second_byte_ = 0;
    unsigned char first_mask_ = 0, second_mask_ = 0;  // 0x20 for letters: both cases compare equal
    bool ascii_[128] = {};
    bool non_ascii_ = false;
};

// ---- SQLite -----------------------------------------------------------------------------------

class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept {
        std::swap(stmt_, other.stmt_);
        return *this;
    }

    static std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql);

    bool bind(int index, std::string_view text);
    bool bind(int index, std::int64_t value);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    bool reset() { return sqlite3_reset(stmt_) == SQLITE_OK; }

    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::optional<std::string_view> text(int column) const;
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::string db_error(sqlite3* db);

// A stored SessionHit from ten columns starting at `first`: tool, label, path, title, project,
// recap, bytes, created, modified, turn_count. Absent when one cannot be read.
std::optional<SessionHit> stored_hit(sqlite3_stmt* statement, int first);

// Statement 5 (every OpenCode session, most recently updated first), row by row.
std::expected<void, std::string> each_opencode_session(sqlite3* db, std::string_view db_path_text,
                                                       const std::function<void(SessionHit)>& each);
// Runs a batch of statements; the database's error text on failure.
std::expected<void, std::string> exec(sqlite3* db, const char* sql);

// ---- Usage records in the index -------------------------------------------------------------

// The usage table beside the session rows (one row per file or OpenCode session, keyed by its path).
extern const char* const kUsageSchema;
// Replaces the stored records of one session.
class UsageStore {
public:
    static std::expected<UsageStore, std::string> prepare(sqlite3* db);
    std::expected<void, std::string> replace(model::Tool tool, std::string_view path,
                                             const std::vector<UsageRecord>& records);
    // The same with the records already packed (pack_usage), `count` of them.
    std::expected<void, std::string> replace_packed(model::Tool tool, std::string_view path, std::size_t count,
                                                    const std::string& packed);
    std::expected<void, std::string> remove(std::string_view path);

private:
    sqlite3* db_ = nullptr;
    Statement insert_, remove_;
};
// Packs one file's records into the bytes of its row.
std::string pack_usage(const std::vector<UsageRecord>& records);
// A response key is stored as the first 16 bytes of its SHA-256.
inline constexpr std::size_t kKeyIdBytes = 16;
// One record read back from a packed row; the model's name points into the row's bytes.
struct PackedRecord {
    bool keyed = false;
    std::uint64_t key_id_high = 0, key_id_low = 0;
    std::uint32_t model = 0;  // into UsageBlob::models()
    std::uint64_t time = 0, input = 0, output = 0, cache_write = 0, cache_write_1h = 0, cache_read = 0;
};
// Reads a packed row; a damaged row reads as its records up to the damage and `ok()` false.
class UsageBlob {
public:
    explicit UsageBlob(std::string_view bytes);
    const std::vector<std::string_view>& models() const { return models_; }
    bool next(PackedRecord& out);
    bool ok() const { return ok_; }

private:
    std::uint64_t varint();
    std::string_view text();
    const unsigned char* at_;
    const unsigned char* end_;
    std::vector<std::string_view> models_;
    std::uint64_t left_ = 0;
    bool ok_ = true;
};
// Moves the one-row-per-record table of index version 3 into packed rows.
std::expected<void, std::string> migrate_usage_rows(sqlite3* db);
// The records of the OpenCode session `id` (its assistant messages' tokens).
std::vector<UsageRecord> opencode_usage(sqlite3* db, std::string_view id);

}  // namespace sessions::detail
