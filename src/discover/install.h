// Where each served tool is installed: its state and data folders, desktop application and
// every command-line executable, each labelled with the way it was most likely installed.
// Decided from paths and file existence only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "paths/paths.h"

namespace discover {

struct InstallKind {
    std::string_view label;   // "Homebrew"
    std::string_view detail;  // "Installed and updated by Homebrew."
};

// The kind of a command-line install from its test text: the candidate's path, a space and
// its resolved target, lower-cased. The first matching row wins; the last row matches all.
// The detail is written as for macOS (the caller puts it into this platform's words).
InstallKind install_kind(std::string_view test_text);

// Existing executables named `name` on PATH, in the platform's install folders (its system
// folders taken below `system_root`) and below the Node.js version managers' roots; sorted,
// without repeats.
std::vector<model::Path> cli_candidates(const model::Path& home, const model::Path& system_root, std::string_view name);
// The same for several names, walking each Node.js root once; one list per name, in order.
std::vector<std::vector<model::Path>> cli_candidates(const model::Path& home, const model::Path& system_root,
                                                     const std::vector<std::string>& names);

std::vector<model::InstallLocation> cli_locations(model::Tool tool, const std::vector<model::Path>& paths);
std::vector<model::InstallLocation> editor_cli_locations(const std::vector<model::Path>& paths);
model::InstallLocation location(model::Path path, std::string_view label, std::string_view detail,
                                std::string_view category);

// A tool's candidate locations in order: its fixed rows, then its command-line rows.
std::vector<model::InstallLocation> candidate_locations(model::Tool tool, const paths::Paths& paths);
// Keeps the existing locations (each path once) and sorts them into homes and binaries.
model::Install install(model::Tool tool, const std::vector<model::InstallLocation>& locations);
// The four tools' records, in tool order.
std::vector<model::Install> installs(const paths::Paths& paths);

}  // namespace discover
