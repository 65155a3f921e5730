// Inside the module: the parsed tool files a comparison reads, each once.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "sync/sync.h"

namespace corvane::sync {

struct FileCache::Impl {
    // A file as read: missing, unreadable (`error`, naming the file) or its value.
    template <class Value>
    struct Read {
        bool exists = false;
        std::string error;
        Value value{};
    };

    // JSON or JSONC, read as the tool reads it (comments; trailing commas in OpenCode's files).
    // Only the top-level members a comparison looks into are kept ("mcpServers", "mcp", "hooks"):
    // ~/.claude.json also holds every project's history, megabytes not worth building.
    const Read<nlohmann::json>& json(const Path& path);
    const Read<toml::table>& toml(const Path& path);
    const Read<std::string>& text(const Path& path);

private:
    std::map<Path, Read<nlohmann::json>> json_;
    std::map<Path, Read<toml::table>> toml_;
    std::map<Path, Read<std::string>> text_;
};

}  // namespace corvane::sync
