// Discovery: the fast and deep scans that build the `Report`, and the `scan` command.
// Discovery only reads; it never changes a file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "discover/install.h"
#include "discover/readers.h"
#include "model/model.h"
#include "paths/paths.h"

namespace discover {

// Safety cap of a deep scan: folders walked, and found files at which the walk stops.
inline constexpr std::uint64_t kMaxScannedDirs = 80'000;
inline constexpr std::size_t kMaxFoundFiles = 4'000;

// Never fails: whatever cannot be read is skipped. `deep` walks the home folder;
// `include_protected` also walks the macOS-protected folders (only with Full Disk Access).
model::Report scan(const paths::Paths& paths, bool deep, bool include_protected);

// `corvane scan`: a deep scan printed as the console report; returns the exit status.
int scan_command(const paths::Paths& paths, std::ostream& out, std::ostream& err);
// The console report of a scan (standard output part).
std::string report_text(const model::Report& report);

// Records one candidate file (when it exists) and reads it according to its kind.
void consider_file(model::Report& report, const model::Path& path, model::FileKind kind);
// Records a tool's session storage when it exists.
void add_session_root(model::Report& report, const model::Path& path, model::Tool tool);

// The walk filter: false for dependency, build, cache and hidden folders, and (without
// `include_protected`) for the protected folders directly under the home folder.
bool allow_dir(const model::Path& path, const model::Path& home, bool include_protected);
// The same decision from a folder's name; `first_below_home` is the first component of the
// folder's path below the home folder (empty when it is the home folder or not under it).
bool allow_dir_name(std::string_view name, std::string_view first_below_home, bool is_home, bool include_protected);

// The kind a file met by the walk is read as, from its name and path text; absent: ignored.
// SKILL.md answers Skill.
std::optional<model::FileKind> walk_file_kind(std::string_view name, std::string_view path_text);

// Keeps the first record of each file, MCP server, skill and permission rule.
void dedupe_files(model::Report& report);
// Every project folder named by a project file, an MCP server or a permission rule, or known to
// a tool (`known`), once, in path order. A skill folder is no project.
std::vector<model::Path> project_list(const model::Report& report, const std::vector<model::Path>& known = {});

// Walks the home folder into the report (deep scans), stopping at the safety cap.
struct WalkLimits {
    std::uint64_t max_dirs = kMaxScannedDirs;
    std::size_t max_files = kMaxFoundFiles;
};
void walk_home(model::Report& report, bool include_protected, WalkLimits limits = {});

}  // namespace discover
