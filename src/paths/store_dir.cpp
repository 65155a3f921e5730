#include "paths/store_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace paths {

namespace {

// Velmora's own files directly in the data folder. Backups keep the modes of the files they copy.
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
