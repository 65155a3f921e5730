// Writing one permission rule into the tools' own rule files (or taking it out), for the global
// settings, one project, or every known project. Each tool gets the rule in its own spelling
// (spelling.h); a tool that cannot express it is reported as skipped with the reason. Codex
// keeps an approval policy, not rules: it is reported as skipped and never written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "paths/paths.h"

namespace permissions {

// A rule to write, built by the service from the request.
struct Rule {
    std::string text;                    // the rule, trimmed
    std::optional<std::string> project;  // project folder of a project rule
    model::Scope scope = model::Scope::Global;
    model::PermissionEffect effect;
};

// The rule text trimmed, or why it cannot be a rule: empty, over 500 bytes, or holding control
// characters (which must reach neither a tool's file nor a terminal).
std::expected<std::string, std::string> checked_rule_text(std::string_view text);

// Writes (or, with `remove`, takes out) the rule for its own place and, with `every_project`,
// for every known project folder too: Claude Code and Cursor lists, the OpenCode map, Codex
// skipped. Four actions per place (more when several OpenCode files hold the rule), or the
// first error's message.
std::expected<std::vector<model::SyncAction>, std::string> sync(const paths::Paths& paths, const Rule& rule,
                                                                const std::vector<std::filesystem::path>& known_projects,
                                                                bool every_project, bool remove);

// Backs `file` up, reads it (a missing file is empty), puts the rule in `tool`'s spelling in
// (list shape: the "permissions" arrays; map shape, OpenCode's: the "permission" object, keeping
// its order) or takes it out, writes it and appends one action. The shape follows the tool. A
// file that cannot be read or parsed is left untouched.
std::expected<void, std::string> write_json_rule(const std::filesystem::path& store, const std::filesystem::path& file,
                                                 model::Tool tool, bool map_shape, const Rule& rule, bool remove,
                                                 std::vector<model::SyncAction>& actions);

// The object under `key`, created empty (replacing a non-object); `value` becomes an object
// first if it is not one. New keys go at the end.
nlohmann::ordered_json& ensure_obj(nlohmann::ordered_json& value, const std::string& key);

// List shape: the rule leaves "allow", "ask" and "deny" (each made an array), then, unless
// removing, is appended to its effect's array.
void set_list_rule(nlohmann::ordered_json& permissions, const Rule& rule, bool remove);

// "Allowed", "Ask first", "Blocked"
std::string effect_label(model::PermissionEffect effect);

}  // namespace permissions
