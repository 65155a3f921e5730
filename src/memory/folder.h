// Internal: the folder-handle pieces shared by measuring and cleaning.
//
// Both walk a tree below an open folder handle with an explicit stack (the depth of a tree is
// bounded only by memory, never by the call stack), opening every folder relative to its
// parent with O_NOFOLLOW, so no symbolic link inside a tree is ever followed. Only the deepest
// kOpenDepth folders of the current path keep their handles; a folder deeper than that gives
// its parent's handle back and reopens it through ".." on the way up, checked to be the same
// folder, so a tree 15,000 levels deep needs no more than a few dozen handles.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

// Passing through a folder without reading it; other systems fall back to a plain open.
#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace memory::detail {

inline constexpr std::size_t kOpenDepth = 48;

struct DirEntry {
    std::string name;
    unsigned char type;  // DT_* as listed; DT_UNKNOWN when the file system does not say
};

// The entries of an open, readable folder (the handle stays open and owned by the caller);
// errno on failure.
std::expected<std::vector<DirEntry>, int> list_entries(int fd);

// The entry's own type (links not followed); DT_UNKNOWN when it cannot be read.
unsigned char own_type(int dir_fd, const DirEntry& entry);

// A folder inside `parent` opened for listing, never through a link; -1 with errno.
int open_folder_at(int parent, const char* name);
// The same for passing through only (no read permission needed); -1 with errno.
int open_path_at(int parent, const char* name);

// The identity of an open folder, to recognise it again.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};
bool identify(int fd, FolderId& id);

// The parent of an open folder through "..", if it is still the folder `expected`; else -1.
int reopen_parent(int child_fd, const FolderId& expected);

}  // namespace memory::detail
