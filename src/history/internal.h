// Shared by the journal, its views and undo.
#pragma once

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

// A file record as the page sees it; `before`/`after` are the bytes when known.
nlohmann::json file_json(const FileRecord& record, const std::optional<std::string>& before,
                         const std::optional<std::string>& after, const std::vector<std::string>& secrets,
                         bool is_registry);
// Secret values of the entries in registry texts (env and header values), longest first.
std::vector<std::string> registry_secrets(const std::vector<std::optional<std::string>>& registry_texts);

// "2026-12-15T07:35:12+01:00"
std::string local_time_rfc3339();
// Makes the change's private folder "<store>/history/<id>" and gives its id, named as the
// backups are ("20261215T073512123", then "-2", "-3" within one millisecond).
std::expected<std::string, std::string> claim_change_id(const paths::Paths& paths);

}  // namespace history::detail
