// A small format-preserving editor for Codex's config.toml: it changes only the bytes of one MCP
// server's changed values and leaves every other byte (comments, blank lines, key order, the
// server's own form, other servers) alone.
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

// Writes the server `name` under "mcp_servers" in `text`, which must be valid TOML: the launch
// keys and the keys named in `also_drop` that `lines` does not give are removed, the keys of
// `lines` are set, every other key stays. The server is edited where and how it is written (its
// own section, braces, dotted keys, sub-tables): an equal value keeps its bytes, a changed one is
// replaced where it stands (tables member by member), a new key is written in the server's form
// next to the key before it. A key of `keep_empty` holding an empty table stays when `lines`
// does not give it. A new server gets a section of its own after the other servers.
// Removing takes out exactly the server's bytes. An "mcp_servers" table is always present
// afterwards. The result is parsed and compared with the intended document before it is
// returned; any mismatch is an error ("codex config: ..."), never a half-edited text.
std::expected<std::string, std::string> set_server(std::string_view text, const std::string& name,
                                                   const std::vector<KeyLine>& lines,
                                                   const std::vector<std::string>& also_drop = {},
                                                   const std::vector<std::string>& keep_empty = {});
std::expected<std::string, std::string> remove_server(std::string_view text, const std::string& name);

// For tests: a function applied to the edited text just before the final check. Null normally.
using Fault = void (*)(std::string&);
void set_fault_for_tests(Fault fault);

}  // namespace corvane::sync::toml_edit
