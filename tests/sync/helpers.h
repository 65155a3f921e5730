// Small helpers shared by the publishing tests.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "paths/json_edit.h"
#include "testing/fixture_home.h"

namespace sync_test {

inline model::Entry mcp(const std::string& name) {
    model::Entry e;
    e.id = "id-" + name;
    e.kind = model::Kind::Mcp;
    e.name = name;
    e.enabled = true;
    e.transport = "stdio";
    e.command = "npx";
    e.args = {"-y", "srv"};
    return e;
}

// The file's value as the tools read it (comments and trailing commas allowed).
inline nlohmann::ordered_json json_of(const testing_support::FixtureHome& home, const std::filesystem::path& p) {
    return nlohmann::ordered_json::parse(paths::json_edit::blank_comments(home.read(p), true));
}

inline std::size_t backup_count(const std::filesystem::path& store) {
    std::size_t n = 0;
    std::error_code ec;
    if (!std::filesystem::exists(store / "backups", ec)) return 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(store / "backups"))
        if (item.is_regular_file()) ++n;
    return n;
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace sync_test
