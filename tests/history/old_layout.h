// Turns a recorded change into a record of the older layout, as earlier versions left them: an id
// in local time ("20261215T073512123-2"), the files' earlier bytes as plain copies in
// "backups/<id>/<name>", the bytes as written in "history/<id>/written/<index>", no objects.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "history/internal.h"

namespace history_test {

inline void write_private(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    ::chmod(file.c_str(), 0600);
}

// Gives the change's id in the older layout.
inline std::string to_old_layout(const paths::Paths& p, const std::string& id) {
    namespace fs = std::filesystem;
    auto change = history::load(p, id);
    if (!change) throw std::runtime_error(change.error());
    const std::string old_id = id.substr(0, 18) + "-2";
    nlohmann::json record = history::detail::change_json(*change);
    record["id"] = old_id;
    for (std::size_t i = 0; i < change->files.size(); ++i) {
        auto& f = record["files"][i];
        const auto& file = change->files[i];
        if (file.before.type == history::State::Type::File && !file.before.copy.empty()) {
            const auto bytes = history::detail::before_bytes(p, *change, i);
            std::string name = fs::path(file.path).filename().native();
            std::string copy = "backups/" + old_id + "/" + name;
            if (fs::exists(p.store / copy)) copy = "backups/" + old_id + "/" + std::to_string(i + 2) + "/" + name;
            write_private(p.store / copy, bytes.value().value());
            f["before"]["copy"] = copy;
        }
        if (file.after.type == history::State::Type::File) {
            if (const auto bytes = history::detail::after_bytes(p, *change, i); bytes && *bytes)
                write_private(p.store / "history" / old_id / "written" / std::to_string(i), **bytes);
            f["after"]["copy"] = nullptr;
        }
    }
    write_private(p.store / "history" / old_id / "change.json", record.dump(2));
    fs::remove_all(p.store / "history" / id);
    fs::remove_all(p.store / "history" / "objects");
    return old_id;
}

}  // namespace history_test
