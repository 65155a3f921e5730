// Reading TOML documents (Codex's config.toml) with toml++.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace paths {

// Parses TOML text; the error names line and column.
std::expected<toml::table, std::string> parse_toml(std::string_view text);
// Reads and parses a file; errors are "{path}: {reason}".
std::expected<toml::table, std::string> read_toml(const std::filesystem::path& path);

}  // namespace paths
