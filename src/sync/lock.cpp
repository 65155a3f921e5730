// The lock that serialises registry and publishing operations within and across processes.
// (No <unistd.h> here: its global sync() would clash with the module's namespace name.)
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <system_error>

#include "paths/store_dir.h"
#include "sync/sync.h"

namespace corvane::sync {

namespace {

std::recursive_mutex& process_lock() {
    static std::recursive_mutex m;
    return m;
}

thread_local int depth = 0;

}  // namespace

StoreLock::StoreLock(const Path& store) {
    process_lock().lock();
    if (depth++ > 0) return;  // the outer holder already has the file lock
    (void)paths::create_store(store);
    file_ = paths::open_private_file(store / "registry.lock");
    if (!file_) return;
    while (::flock(::fileno(file_), LOCK_EX) != 0 && errno == EINTR) {
    }
}

StoreLock::~StoreLock() {
    if (file_) {
        ::flock(::fileno(file_), LOCK_UN);
        std::fclose(file_);
    }
    --depth;
    process_lock().unlock();
}

}  // namespace corvane::sync
