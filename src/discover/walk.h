// A plain depth-first folder walk for discovery: parents before their contents, entries in the
// order the file system lists them, symbolic links reported as themselves and never followed.
// It works on one growing path buffer and opens each folder relative to its parent, so the hot
// loop does no per-entry allocation and no stat call unless the file system leaves the type open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace discover::walk {

enum class Visit { Enter, Skip, Stop };

// Folders kept open at once (each holds a descriptor); deeper folders are read whole and closed.
inline constexpr std::size_t kMaxOpenDirs = 96;

namespace detail {

struct Frame {
    DIR* dir = nullptr;  // open while its entries are read lazily
    int fd = -1;         // for opening children relative to it
    std::size_t path_len = 0;
    std::vector<std::pair<std::string, unsigned char>> rest;  // entries of a folder read whole
    std::size_t next = 0;
};

inline unsigned char type_of(int dir_fd, const std::string& full_path, const char* name) {
    struct stat st{};
    const int rc = dir_fd >= 0 ? ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW)
                               : ::fstatat(AT_FDCWD, full_path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
}

inline void close_frame(Frame& frame) {
    if (frame.dir) ::closedir(frame.dir);  // also closes frame.fd
    frame.dir = nullptr;
    frame.fd = -1;
}

}  // namespace detail

// Walks everything below `root` (the root itself is followed when it is a link). For each
// folder, `visitor.dir(path, name, depth)` decides whether to enter it; for anything else
// `visitor.file(dir_path, name, d_type)` is told (d_type DT_LNK for a link, DT_UNKNOWN when
// it could not be told). `path` is the folder's full path; `depth` is 1 for the root's entries.
template <typename Visitor>
void walk_below(const std::string& root, Visitor& visitor) {
    using detail::Frame;
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return;
    DIR* root_dir = ::fdopendir(root_fd);
    if (!root_dir) {
        ::close(root_fd);
        return;
    }
    std::string path = root;
    std::vector<Frame> stack;
    stack.reserve(kMaxOpenDirs + 8);
    stack.push_back(Frame{.dir = root_dir, .fd = root_fd, .path_len = path.size()});

    const auto pop = [&] {
        detail::close_frame(stack.back());
        stack.pop_back();
        if (!stack.empty()) path.resize(stack.back().path_len);
    };

    while (!stack.empty()) {
        Frame& frame = stack.back();
        const char* name = nullptr;
        unsigned char type = DT_UNKNOWN;
        if (frame.dir) {
            const dirent* entry = ::readdir(frame.dir);
            if (!entry) {
                pop();
                continue;
            }
            name = entry->d_name;
            type = entry->d_type;
        } else {
            if (frame.next >= frame.rest.size()) {
                pop();
                continue;
            }
            const auto& entry = frame.rest[frame.next++];
            name = entry.first.c_str();
            type = entry.second;
        }
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

        const std::size_t dir_len = frame.path_len;
        const int dir_fd = frame.fd;
        if (type == DT_UNKNOWN) {
            if (dir_fd < 0) {
                if (path.empty() || path.back() != '/') path.push_back('/');
                path.append(name);
            }
            type = detail::type_of(dir_fd, path, name);
            path.resize(dir_len);
        }
        const std::string_view name_view(name);
        if (type != DT_DIR) {
            visitor.file(path, name_view, type);
            continue;
        }

        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(name_view);
        const Visit decision = visitor.dir(path, name_view, stack.size());
        if (decision == Visit::Stop) {
            while (!stack.empty()) {
                detail::close_frame(stack.back());
                stack.pop_back();
            }
            return;
        }
        if (decision == Visit::Skip) {
            path.resize(dir_len);
            continue;
        }
        const int fd = dir_fd >= 0 ? ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                   : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            path.resize(dir_len);
            continue;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            path.resize(dir_len);
            continue;
        }
        Frame child{.dir = dir, .fd = fd, .path_len = path.size()};
        if (stack.size() >= kMaxOpenDirs) {
            // Too deep to keep every ancestor open: read this folder whole and close it.
            while (const dirent* entry = ::readdir(dir)) child.rest.emplace_back(entry->d_name, entry->d_type);
            detail::close_frame(child);
        }
        stack.push_back(std::move(child));  // `frame` is not used past this point
    }
}

}  // namespace discover::walk
