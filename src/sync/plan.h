// Inside the module: one operation's changes, planned in full before anything is written.
#pragma once

#include <functional>

#include "paths/json_edit.h"
#include "paths/paths.h"
#include "sync/sync.h"

namespace corvane::sync {

// File edits go into one batch (read, edited and checked first; written all at once); link and
// file-removal steps run after the batch is written and report into their reserved action.
struct Plan {
    explicit Plan(const paths::Paths& p) : paths(p), batch(p.store) {}

    const paths::Paths& paths;
    // The saved version an edit starts from (none for a first publish or an apply): a skill the
    // user keeps in a folder of their own changes only in what the edit changed.
    const model::Entry* before = nullptr;
    paths::EditBatch batch;
    Actions actions;
    std::vector<std::function<std::expected<void, std::string>(Actions&)>> after;

    // Writes the batch, then runs the later steps. On any error the actions are dropped.
    Result commit();
};

// Edits the JSON or JSONC text of `file` in place with `change`; the text stays byte for byte as
// it was when the value does not change.
using JsonChange = std::function<std::expected<void, std::string>(paths::json_edit::Document&)>;
std::expected<std::string, std::string> edit_json_text(const Path& file, const std::string& text, const JsonChange& change);
// Adds a JSON edit of `file` to the plan; returns whether the file changes.
std::expected<bool, std::string> plan_json(Plan& plan, const Path& file, JsonChange change,
                                           std::optional<mode_t> new_file_mode = std::nullopt);

// The MCP writer of one tool, planned (write or remove).
std::expected<void, std::string> plan_mcp(Plan& plan, model::Tool tool, const model::Entry& entry, bool remove);

// Withdraws a server its host manages from the other three tools.
std::expected<void, std::string> plan_repair_host_owned(Plan& plan, const model::Entry& entry, model::Tool host);

// Reading back one MCP server in one tool (see `held` and `with_tool_values`).
Held held_mcp(const paths::Paths& paths, const model::Entry& entry, model::Tool tool, FileCache::Impl& files);
std::expected<model::Entry, std::string> mcp_values(const paths::Paths& paths, const model::Entry& entry, model::Tool tool,
                                                    FileCache::Impl& files);

// Messages for a file left as it was.
inline constexpr const char* kUpToDate = "Already up to date.";
inline constexpr const char* kNothingToRemove = "Nothing to remove here.";

}  // namespace corvane::sync
