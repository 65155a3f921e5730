// The catalog: saved registry entries and the MCP servers, skills and hooks found on disk, one
// group per slot; and the conversions the editing routes use to build entries.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "server/records.h"

namespace server {

// "{Kind}:{name}:{Scope}:{project}" with the debug names and the project without trailing "/".
std::string slot_key(model::Kind kind, std::string_view name, model::Scope scope,
                     const std::optional<std::string>& project);

// True when two or more copies of a server disagree on what they run.
bool mcp_hits_differ(const std::vector<model::McpHit>& hits);

// Appends the disk MCP groups and completes the saved MCP groups already in `groups`.
void group_mcps(const std::vector<model::McpHit>& hits, const std::vector<model::Entry>& entries,
                nlohmann::json& groups, std::set<std::string>& saved_keys);

// Each saved entry's state in the tools it is published to, by id: a list of
// {"can_take", "keys", "path", "state", "text", "tool"} (see `drift::to_json`).
using ToolStates = std::map<std::string, nlohmann::json>;

// {"groups": [...], "projects": [...]}; a saved group has its "tool_states" (empty when none are
// given) and "published".
nlohmann::json build_catalog(const model::Report& report, const std::vector<model::Entry>& entries,
                             const ToolStates& tool_states = {});

// The page's editor record as an entry (not yet validated or stamped).
model::Entry into_entry(const EntryIn& in);

// An entry for the slot with the given content and the usual hook defaults.
model::Entry blank_entry(const SlotIn& slot, std::vector<model::Tool> targets, std::map<std::string, std::string> env,
                         std::map<std::string, std::string> headers, std::string command,
                         std::vector<std::string> args, std::string url, std::string cwd, std::string transport,
                         std::string description, std::string body, bool owned);

// Reads the secret values of one server from its file: (environment, headers).
using SecretsReader = std::function<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>(
    const model::Path& file, const std::string& name)>;

// The entry that stands for a disk MCP server or skill of the report.
std::expected<model::Entry, std::string> adopt_entry(const model::Report& report, const SlotIn& slot,
                                                     const SecretsReader& read_secrets);

// The same, reading secrets with `discover::read_mcp_secrets`.
std::expected<model::Entry, std::string> adopt_entry(const model::Report& report, const SlotIn& slot);

// Project text without trailing "/" ("" for none or a path of only "/").
std::string without_trailing_slashes(std::string_view text);

}  // namespace server
