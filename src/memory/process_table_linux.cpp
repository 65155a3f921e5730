// The process table on Linux: one folder per process under /proc.
#include "memory/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#if defined(__linux__)

namespace memory {
namespace {

// Small /proc files report a zero size, so read until the end.
bool read_small(int dir_fd, const char* name, std::string& out) {
    out.clear();
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<ProcessRecord> read_process(int proc_fd, std::uint32_t pid, const char* pid_text, long page_size) {
    const int fd = ::openat(proc_fd, pid_text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ProcessRecord record;
    record.pid = pid;
    std::string text;
    if (!read_small(fd, "comm", text)) {  // the process ended
        ::close(fd);
        return std::nullopt;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    record.name = text;

    char link[4096];
    const ssize_t n = ::readlinkat(fd, "exe", link, sizeof link);
    if (n > 0) record.exe.assign(link, static_cast<std::size_t>(n));

    if (read_small(fd, "cmdline", text) && !text.empty()) {
        if (text.back() == '\0') text.pop_back();
        std::size_t start = 0;
        while (true) {
            const auto end = text.find('\0', start);
            record.args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    // statm: size resident shared ... (in pages)
    if (read_small(fd, "statm", text)) {
        const auto space = text.find(' ');
        if (space != std::string::npos) {
            std::uint64_t pages = 0;
            const char* begin = text.data() + space + 1;
            std::from_chars(begin, text.data() + text.size(), pages);
            record.resident_bytes = pages * static_cast<std::uint64_t>(page_size);
        }
    }
    ::close(fd);

    // The kernel keeps only 15 bytes of the name; take the full one from the program's file
    // name when it continues the kept part (e.g. "cursor-agent-wor" cut short).
    if (record.name.size() == 15) {
        for (const std::string_view full :
             {base_name(record.exe), record.args.empty() ? std::string_view{} : base_name(record.args.front())}) {
            if (full.size() > record.name.size() && full.starts_with(record.name)) {
                record.name = std::string(full);
                break;
            }
        }
    }
    return record;
}

}  // namespace

std::vector<ProcessRecord> snapshot_process_table() {
    std::vector<ProcessRecord> table;
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return table;
    const int list_fd = ::dup(proc_fd);
    DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!dir) {
        if (list_fd >= 0) ::close(list_fd);
        ::close(proc_fd);
        return table;
    }
    const long page_size = ::sysconf(_SC_PAGESIZE);
    try {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            std::uint32_t pid = 0;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc{} || end != name.data() + name.size()) continue;
            if (auto record = read_process(proc_fd, pid, e->d_name, page_size > 0 ? page_size : 4096))
                table.push_back(std::move(*record));
        }
    } catch (...) {
        // Out of memory: keep what was read.
    }
    ::closedir(dir);
    ::close(proc_fd);
    return table;
}

}  // namespace memory

#endif  // __linux__
