#include "memory/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace memory::detail {

std::expected<std::vector<DirEntry>, int> list_entries(int fd) {
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return std::unexpected(err);
    }
    std::vector<DirEntry> entries;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), e->d_type});
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(err);
    return entries;
}

unsigned char own_type(int dir_fd, const DirEntry& entry) {
    if (entry.type != DT_UNKNOWN) return entry.type;
    struct stat st;
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

int open_folder_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int open_path_at(int parent, const char* name) {
    return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool identify(int fd, FolderId& id) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

int reopen_parent(int child_fd, const FolderId& expected) {
    const int fd = ::openat(child_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    FolderId id;
    if (!identify(fd, id) || !(id == expected)) {  // moved meanwhile: ".." is somewhere else now
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace memory::detail
