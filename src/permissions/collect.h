// Gathering the permission rules the four tools hold: saved rules in settings files, approvals
// a tool remembered, and the modes and policies sessions ran with. Every collector appends
// `PermissionHit` records to a scan report and never fails: what cannot be read is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "model/model.h"
#include "paths/paths.h"

namespace permissions {

// Longest rule text kept (bytes, after trimming); rule writing refuses the same.
inline constexpr std::size_t kMaxRuleBytes = 500;
// Transcript reading stays bounded on long histories.
inline constexpr std::size_t kMaxTranscriptFiles = 2000;
inline constexpr std::size_t kMaxTranscriptLines = 256;
inline constexpr int kClaudeTranscriptDepth = 3;

// Appends a hit with source "rule"; an empty or over-long rule (after trimming) is dropped.
void push(model::Report& report, model::PermissionEffect effect, std::string_view rule, model::Tool tool,
          model::Scope scope, const std::optional<model::Path>& project, const model::Path& path);
void push_with_source(model::Report& report, model::PermissionEffect effect, std::string_view rule,
                      model::Tool tool, model::Scope scope, const std::optional<model::Path>& project,
                      const model::Path& path, model::PermissionSource source);

// "on-request" -> "on request"
std::string human_mode(std::string_view text);
// never / full-auto: allow; deny / reject: deny; anything else: ask.
model::PermissionEffect codex_policy_effect(std::string_view text);
// The last component of a path text, or the whole text when it has none.
std::string session_path_label(std::string_view path_text);

// Rules of one parsed settings/MCP/config JSON file (and, for ".claude.json", of each project).
void collect_json(model::Report& report, const model::Path& path, const nlohmann::json& value);
// Rules of one settings object: "permissions" (Claude, Cursor) and "permission" (OpenCode).
// Cursor's and OpenCode's rules are given in Claude Code's spelling where there is one
// (spelling.h), so one rule reads the same in every tool; text a tool ignores gives no hit.
void collect_value(model::Report& report, const model::Path& path, model::Tool tool, model::Scope scope,
                   const std::optional<model::Path>& project, const nlohmann::json& value);

// Approval policy, sandbox mode and project trust of a Codex config.toml text.
void collect_codex_policies(model::Report& report, const model::Path& path, std::string_view text);
void collect_codex_policy_table(model::Report& report, const model::Path& path, const toml::table& table,
                                model::Scope scope, const std::optional<model::Path>& project);

// Claude Code's remembered tool approvals (~/.claude.json) and the permission modes its
// transcripts recorded.
void collect_claude_remembered(model::Report& report, const paths::Paths& paths);
// The approval policies and file-system grants Codex sessions ran with.
void collect_codex_session_policies(model::Report& report, const paths::Paths& paths);

}  // namespace permissions
