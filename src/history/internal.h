// Shared by the journal, its views and undo.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.h"

namespace history::detail {

using Path = paths::Path;

// Largest file whose bytes as written are kept beside the record and shown as a diff.
inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;

Path history_dir(const paths::Paths& paths);
Path change_dir(const paths::Paths& paths, const std::string& id);
Path written_copy(const paths::Paths& paths, const std::string& id, std::size_t index);
Path registry_path(const paths::Paths& paths);

// Whole file, following links; none when it cannot be read.
std::optional<std::string> read_bytes(const Path& path);
// The state at `path` without copying anything (links followed for a file when `follow`).
State current_state(const Path& path, bool follow);
// Writes the record atomically with mode 0600, outside any observed change.
std::expected<void, std::string> save_change(const paths::Paths& paths, const Change& change);

nlohmann::json change_json(const Change& change);
std::optional<Change> change_from_json(const nlohmann::json& json);

// A file record as the page sees it; `before`/`after` are the bytes when known, both masked
// (see `masked`) before they are compared; the registry reads as JSON whatever its name.
nlohmann::json file_json(const FileRecord& record, const std::optional<std::string>& before,
                         const std::optional<std::string>& after, const std::vector<std::string>& secrets,
                         bool is_registry);
// What a diff shows in place of a secret value.
inline constexpr std::string_view kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
// The text with every secret value replaced by kMask, key names kept: values under an MCP
// server's env, environment, headers and http_headers and of keys named as secrets (JSON and
// JSONC by their place in the file, TOML by a scanner; chosen by `path`'s extension), bearer
// tokens, URL passwords and query values, the argument of a --password/--token/--…key flag, and
// the given known values. A text that does not parse still gets the rules for any text.
std::string masked(std::string_view text, std::string_view path, const std::vector<std::string>& secrets);
// Secret values of the entries in registry texts (env and header values), longest first.
std::vector<std::string> registry_secrets(const std::vector<std::optional<std::string>>& registry_texts);

// The record's own files are input, not truth (see checks.cpp).
// True when the record's path is one a change may touch: the tools' files and folders (in the
// home and in projects), a skill's SKILL.md, Velmora's registry and skill copies; a folder made
// on the way to a tool's folder.
bool may_touch(const paths::Paths& paths, const FileRecord& file);
// Every path, copy and mode of the record as Velmora writes them, or the refusal naming the change.
std::expected<void, std::string> check_record(const paths::Paths& paths, const Change& change);
// "The record of change {id} was altered outside Velmora ({reason}); it is neither shown nor undone."
std::string altered(const std::string& id, const std::string& reason);
// Opens a file below the data folder for reading without following a link at any step below
// it; -1 with errno (ELOOP where a link stands).
int open_below(const Path& store, const Path& relative);
// A copy (relative to the data folder) of the file `path`: its bytes when it is a file of the
// recorded size and hash, none when it is gone, the refusal when it is anything else. The size
// is compared before anything is read.
std::expected<std::optional<std::string>, std::string> read_copy(const paths::Paths& paths, const std::string& id,
                                                                 const Path& relative, const std::string& path,
                                                                 std::uint64_t size, const std::string& sha256);
// A file's bytes before the change and as the change wrote them (index into `change.files`), read
// from the change's own copies: none when no copy is kept (gone, too large, not a file), the
// refusal when a copy is not what the record says.
std::expected<std::optional<std::string>, std::string> before_bytes(const paths::Paths& paths, const Change& change,
                                                                    std::size_t index);
std::expected<std::optional<std::string>, std::string> after_bytes(const paths::Paths& paths, const Change& change,
                                                                   std::size_t index);
// Undo by member (members.cpp): JSON and JSONC files by the place of each member, Codex's TOML
// by server; any other file only whole.
enum class MemberFormat { Whole, Json, Toml };
MemberFormat member_format(std::string_view path);
// One member of a tool's file that a change wrote or removed: an object member at `at`, or, when
// `elements`, the elements of the array at `at` (rules, hook groups) by their values.
struct Member {
    std::vector<std::string> at;
    bool elements = false;
    int kind = 0;
};
// Why members could not be put back: the members that changed since (named, "the server github",
// with their places), or an `error` of the editor; both empty when the file cannot be undone
// member by member (it does not parse, or a change is outside the members Velmora writes).
struct MemberRefusal {
    std::vector<std::string> members;
    std::vector<std::vector<std::string>> at;
    std::string error;
};
// The places of the members that differ between the file before a change and as written.
std::vector<std::vector<std::string>> member_paths(std::string_view path, std::string_view before,
                                                  std::string_view after);
// `now` with every member the change made put back as it was before, every other byte kept; the
// refusal when one of them changed since.
std::expected<std::string, MemberRefusal> restore_members(std::string_view path, std::string_view before,
                                                          std::string_view after, const std::string& now);

// True for a JSON text that holds an empty object and nothing else (no comment, no member).
bool empty_document(std::string_view text);

// At most 500 characters ("…" after them).
std::string bounded_summary(std::string text);
// Control characters (C0, DEL, C1) and bytes that are not UTF-8 as visible escapes ("\x1b",
// "\u009b"), for a terminal.
std::string printable(std::string_view text);

// "2026-12-15T07:35:12+01:00"
std::string local_time_rfc3339();
// Makes the change's private folder "<store>/history/<id>" and gives its id, named as the
// backups are ("20261215T073512123", then "-2", "-3" within one millisecond).
std::expected<std::string, std::string> claim_change_id(const paths::Paths& paths);

}  // namespace history::detail
