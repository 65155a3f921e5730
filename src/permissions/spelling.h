// One permission rule in each tool's own spelling. A rule has a meaning (run this command, read
// every file, use this MCP tool, ...) that the tools write differently: Claude Code
// "Bash(npm run test:*)", Cursor "Shell(npm:run test *)", OpenCode the pattern "npm run test *"
// under "permission" → "bash". The table behind these functions (spelling.cpp, sources in
// docs/permission-rules.md) is read in both directions: to copy a rule and to read one back, so
// the permissions page shows one rule with its places instead of unrelated texts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"

namespace permissions {

// What a rule is about, whatever tool holds it.
enum class Family {
    AllCommands,  // every shell command
    Command,      // commands matching a pattern (Claude Code's wildcard syntax, ":*" written " *")
    AllReads,
    ReadPath,     // reading files matching a path pattern
    AllEdits,
    AllWrites,    // Claude Code's "Write": the same as "Edit" in the other tools
    EditPath,
    AllFetches,
    FetchDomain,
    AllSearches,
    McpServer,    // every tool of one MCP server
    McpTool,
    Native,       // a rule only its own tool has: kept as that tool's text
};

struct Meaning {
    Family family = Family::Native;
    std::string first;   // the pattern, path, domain or MCP server; the text of a native rule
    std::string second;  // the MCP tool
    model::Tool owner = model::Tool::Claude;  // the tool a native rule belongs to
    bool operator==(const Meaning&) const = default;
};

// OpenCode's spelling: a key of its "permission" object and a pattern under it; the pattern "*"
// stands for the key's whole effect (a plain string value).
struct MapSpelling {
    std::string key;
    std::string pattern;
};

// Claude Code's own text; what it has no translation for is native to it.
Meaning read_claude(std::string_view text);
// An entry of Cursor's lists; nothing for text that is not a Cursor permission (Cursor ignores it).
std::optional<Meaning> read_cursor(std::string_view text);
// A pattern under an OpenCode key that has a translation ("bash" patterns; "*" of a whole tool).
std::optional<Meaning> read_opencode(std::string_view key, std::string_view pattern);
// A rule as the page or a user gives it: Claude Code's spelling, else Cursor's, else an
// OpenCode key; text none of them reads is taken as Claude Code's.
Meaning read_any(std::string_view text);

// Each tool's spelling of a meaning, or why that tool has none (a sentence for the user).
std::expected<std::string, std::string> claude_spelling(const Meaning& meaning);
std::expected<std::string, std::string> cursor_spelling(const Meaning& meaning);
std::expected<MapSpelling, std::string> opencode_spelling(const Meaning& meaning);

// The text rules are grouped by: Claude Code's spelling of the rule's meaning, or the text itself.
std::string rule_key(std::string_view text);

// Whether some command (or name) can match both OpenCode wildcard patterns. It may answer yes
// when none does ("?" counts as "*"), never no when one does.
bool patterns_overlap(std::string_view a, std::string_view b);

// True when the text holds a control character (C0, DEL or C1): such text must reach no file.
bool has_control_characters(std::string_view text);

}  // namespace permissions
