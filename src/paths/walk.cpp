#include "paths/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace paths {

namespace {

struct Listed {
    std::string name;
    bool directory;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> modified;
};

// The folders and regular files of one folder; false when it cannot be opened.
// The folder is listed whole and closed, so open handles do not grow with the depth. Entries are
// read with getdents64 into a buffer on the stack: no directory stream is allocated per folder.
bool list(const std::filesystem::path& folder, bool follow, bool sizes, std::vector<Listed>& out) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(folder.c_str(), flags);
    if (fd < 0) return false;
    alignas(dirent64) char buffer[16384];
    for (;;) {
        // A read error ends the listing; what was listed before it still counts.
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            unsigned type = e->d_type;
            struct stat st;
            bool have_stat = false;
            if (type == DT_UNKNOWN || (type == DT_REG && sizes)) {
                have_stat = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (type == DT_UNKNOWN) {
                    if (!have_stat) continue;
                    type = IFTODT(st.st_mode);
                }
            }
            std::optional<std::uint64_t> size, modified;
            if (type == DT_REG && sizes && have_stat) {
                size = static_cast<std::uint64_t>(st.st_size);
                if (st.st_mtime >= 0) modified = static_cast<std::uint64_t>(st.st_mtime);
            }
            if (type == DT_DIR || type == DT_REG) out.push_back({std::string(name), type == DT_DIR, size, modified});
        }
    }
    ::close(fd);
    return true;
}

struct Frame {
    std::filesystem::path folder;
    std::vector<Listed> entries;
    std::size_t next = 0;
};

}  // namespace

void walk_tree(const std::filesystem::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
               bool sizes) {
    std::vector<Frame> stack;
    stack.push_back({root, {}, 0});
    if (!list(root, true, sizes, stack.back().entries)) return;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Listed& entry = top.entries[top.next++];
        std::filesystem::path path = top.folder / entry.name;
        const WalkStep step = visit(WalkEntry{path, stack.size(), entry.directory, entry.size, entry.modified});
        if (step == WalkStep::Stop) return;
        if (!entry.directory || step != WalkStep::Enter) continue;
        Frame child{std::move(path), {}, 0};
        if (!list(child.folder, false, sizes, child.entries)) continue;  // gone or unreadable: go on
        stack.push_back(std::move(child));
    }
}

}  // namespace paths
