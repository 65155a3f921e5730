#include "paths/store_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace paths {

namespace {

// Velmora's own files directly in the data folder (the backups and history folders are narrowed whole).
constexpr const char* kOwnFiles[] = {
    "registry.json",        "registry.lock",        "scan-state.json",          "service.json",
    "session-index.db",     "session-index.db-wal", "session-index.db-shm",     "session-index.db-journal",
};

// Drops the group and other bits of a regular file (never through a link).
void narrow(const Path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 077) == 0) return;
    (void)::chmod(path.c_str(), st.st_mode & (S_ISDIR(st.st_mode) ? 0700 : 0600));
}

// The folders of the data folder that hold copies of the user's files and records of changes.
constexpr const char* kPrivateFolders[] = {"backups", "history"};

// Deeper trees are not walked (a backed-up skill folder is a few levels deep).
constexpr int kMaxNarrowDepth = 64;

void narrow_folder(int fd, int depth);

// Narrows everything in the folder open as `dir`, which is already private: no other account
// can swap an entry for a link between the look at it and the change.
void narrow_entries(int dir, int depth) {
    const int listing = ::dup(dir);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            if ((st.st_mode & 07777 & ~0600) != 0) (void)::fchmodat(dir, entry->d_name, st.st_mode & 0600, 0);
        } else if (S_ISDIR(st.st_mode) && depth < kMaxNarrowDepth) {
            const int sub = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            narrow_folder(sub, depth + 1);
            ::close(sub);
        }
    }
    ::closedir(entries);
}

// The folder first (so nothing can be slipped into it while it is read), then what it holds.
void narrow_folder(int fd, int depth) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & 07777) != 0700) (void)::fchmod(fd, 0700);
    narrow_entries(fd, depth);
}

}  // namespace

std::expected<void, std::string> create_store(const Path& store) {
    std::error_code ec;
    if (store.has_parent_path() && !store.parent_path().empty()) {
        std::filesystem::create_directories(store.parent_path(), ec);
        if (ec) return std::unexpected(os_error_text(ec));
    }
    if (::mkdir(store.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st{};
    if (err != EEXIST || ::stat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(os_error_text(err == EEXIST ? ENOTDIR : err));
    }
    // A data folder reached through a link is narrowed where it really is.
    if ((st.st_mode & 077) != 0) (void)::chmod(store.c_str(), st.st_mode & 0700);
    return {};
}

void tighten_store_files(const Path& store) {
    for (const char* name : kOwnFiles) narrow(store / name);
    for (const char* name : kPrivateFolders) {
        // O_NOFOLLOW: a link in place of the folder is left alone, as are links inside.
        const int fd = ::open((store / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        narrow_folder(fd, 0);
        ::close(fd);
    }
}

std::expected<Path, std::string> private_store_folder(const Path& store, const std::string& name) {
    if (auto created = create_store(store); !created) return std::unexpected(created.error());
    const Path folder = store / name;
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    const int err = errno;
    struct stat st{};
    if (err != EEXIST || ::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error_text(err));
    if (S_ISDIR(st.st_mode)) {
        if ((st.st_mode & 07777) != 0700) (void)::chmod(folder.c_str(), 0700);
        return folder;
    }
    if (S_ISLNK(st.st_mode) && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
    return std::unexpected(os_error_text(ENOTDIR));
}

std::FILE* open_private_file(const Path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0600);
    std::FILE* stream = ::fdopen(fd, "a");
    if (!stream) ::close(fd);
    return stream;
}

}  // namespace paths
