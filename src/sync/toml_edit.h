// A small format-preserving editor for Codex's config.toml: it changes only the lines of one
// MCP server and leaves every other byte (comments, blank lines, key order, other servers) alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::sync::toml_edit {

// One new "key = value" line of a server's table, the value already rendered as TOML.
using KeyLine = std::pair<std::string, std::string>;

// Keys of a server's table that publishing owns; every other key (time-outs, tool lists) is kept.
inline constexpr std::string_view kLaunchKeys[] = {"command", "args", "url", "cwd", "env", "http_headers", "enabled"};

// TOML renderings of values and keys (bare key when possible, otherwise a quoted string).
std::string quote(std::string_view text);
std::string render_key(std::string_view key);
std::string render_string_array(const std::vector<std::string>& items);
std::string render_inline_table(const std::vector<std::pair<std::string, std::string>>& items);

// Writes (replacing the launch keys and the keys named in `also_drop`, keeping the others) or
// removes the server `name` under
// "mcp_servers" in `text`, which must be valid TOML. An "mcp_servers" table is always present
// afterwards. Inline-table or plain-value forms of "mcp_servers" or of the server are rewritten
// as standard tables. The result is parsed and compared with the intended document before it is
// returned; any mismatch is an error ("codex config: ..."), never a half-edited text.
std::expected<std::string, std::string> set_server(std::string_view text, const std::string& name,
                                                   const std::vector<KeyLine>& lines,
                                                   const std::vector<std::string>& also_drop = {});
std::expected<std::string, std::string> remove_server(std::string_view text, const std::string& name);

// For tests: a function applied to the edited text just before the final check. Null normally.
using Fault = void (*)(std::string&);
void set_fault_for_tests(Fault fault);

}  // namespace corvane::sync::toml_edit
