// A read-only walk of a folder tree that survives a changing disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>

namespace paths {

enum class WalkStep { Enter, Skip, Stop };

struct WalkEntry {
    const std::filesystem::path& path;
    std::size_t depth;  // 1 for an entry directly inside the root
    bool directory;     // otherwise a regular file
    std::optional<std::uint64_t> size;      // a regular file's size, when asked for and readable
    std::optional<std::uint64_t> modified;  // and its modification time in seconds, read with it
};

// Visits every folder and regular file below `root` depth first, each folder's entries in
// listing order, never following a symbolic link (links and special files are not visited).
// For a folder, Enter goes into it; Skip passes it by; Stop ends the walk. A folder that cannot
// be opened or read (removed meanwhile, no permission) is passed by and the walk goes on.
// Nothing happens when `root` is not a directory (the root itself is taken as the system
// resolves it). The stack is explicit: the depth of the tree is bounded only by memory.
// With `sizes`, each regular file's size and modification time are read relative to its open
// folder while listing.
void walk_tree(const std::filesystem::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
               bool sizes = false);

}  // namespace paths
