// Cleaning of storage buckets. Deletion works on open folder handles (openat/unlinkat with
// O_NOFOLLOW below the given location), so a symbolic link met inside a bucket is removed as a
// link and whatever it points to is never reached, even if the tree changes during the work.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "memory/measure.h"
#include "memory/memory.h"
#include "memory/table.h"

namespace memory {

using detail::BucketSpec;
using detail::Step;

namespace {

using Result = std::expected<void, std::string>;

std::unexpected<std::string> fail(int error_number) { return std::unexpected(paths::os_error_text(error_number)); }

struct DirEntry {
    std::string name;
    unsigned char type;
};

// The entries of an open folder (fd stays open and owned by the caller).
std::expected<std::vector<DirEntry>, int> list(int fd) {
    const int copy = ::dup(fd);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return std::unexpected(err);
    }
    ::rewinddir(dir);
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

// The entry's own type (links not followed); DT_UNKNOWN when it cannot be read.
unsigned char own_type(int dir_fd, const DirEntry& entry) {
    if (entry.type != DT_UNKNOWN) return entry.type;
    struct stat st;
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

Result empty_dir_fd(int fd);

// Removes the folder `name` inside `parent` with everything below it, never following a link.
Result remove_tree_at(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {  // replaced by a link or a file meanwhile
            if (::unlinkat(parent, name.c_str(), 0) != 0) return fail(errno);
            return {};
        }
        return fail(errno);
    }
    auto emptied = empty_dir_fd(fd);
    ::close(fd);
    if (!emptied) return emptied;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail(errno);
    return {};
}

// Removes everything inside an open folder: folders with their content, everything else
// (links included) as a file.
Result empty_dir_fd(int fd) {
    auto entries = list(fd);
    if (!entries) return fail(entries.error());
    for (const DirEntry& entry : *entries) {
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        if (type == DT_DIR) {
            if (auto removed = remove_tree_at(fd, entry.name); !removed) return removed;
        } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0) {
            return fail(errno);
        }
    }
    return {};
}

// Opens a location as the system resolves it; -1 with errno on failure.
int open_dir(const Path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool has_extension(std::string_view name, std::string_view extension) {
    const auto ext = detail::extension(name);
    return ext && *ext == extension;
}

// Walks an open folder (links not followed, unreadable entries skipped) removing regular files
// with the extension; the first failed removal stops.
Result delete_exts_fd(int fd, std::string_view extension) {
    auto entries = list(fd);
    if (!entries) return {};
    for (const DirEntry& entry : *entries) {
        const unsigned char type = own_type(fd, entry);
        if (type == DT_REG) {
            if (has_extension(entry.name, extension) && ::unlinkat(fd, entry.name.c_str(), 0) != 0) return fail(errno);
        } else if (type == DT_DIR) {
            const int sub = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            auto done = delete_exts_fd(sub, extension);
            ::close(sub);
            if (!done) return done;
        }
    }
    return {};
}

Result clear_named_dirs_fd(int fd, std::string_view name) {
    auto entries = list(fd);
    if (!entries) return {};
    for (const DirEntry& entry : *entries) {
        if (own_type(fd, entry) != DT_DIR) continue;  // a link named like the folder is left alone
        const int sub = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (entry.name == name) {
            if (sub < 0) return fail(errno);
            auto emptied = empty_dir_fd(sub);
            ::close(sub);
            if (!emptied) return emptied;
            continue;
        }
        if (sub < 0) continue;
        auto done = clear_named_dirs_fd(sub, name);
        ::close(sub);
        if (!done) return done;
    }
    return {};
}

Result remove_statsig(const Path& cursor_dir) {
    struct stat st;
    if (::stat(cursor_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    const int fd = open_dir(cursor_dir);
    if (fd < 0) return fail(errno);
    auto entries = list(fd);
    if (!entries) {
        ::close(fd);
        return fail(entries.error());
    }
    for (const DirEntry& entry : *entries) {
        if (!detail::statsig_name(entry.name)) continue;
        if (::unlinkat(fd, entry.name.c_str(), 0) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
    }
    ::close(fd);
    return {};
}

Result remove_if(const Path& path, bool only_regular_files) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    if (only_regular_files && !S_ISREG(st.st_mode)) return {};
    if (::unlink(path.c_str()) != 0) return fail(errno);
    return {};
}

enum class LinkAt { None, Between, Last };

// Whether the path from a tool folder down to a location passes through a symbolic link.
LinkAt link_below(const Path& anchor, const Path& rel) {
    Path path = anchor;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        if (it->empty()) continue;
        path /= *it;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return LinkAt::None;  // missing: nothing to clean anyway
        if (S_ISLNK(st.st_mode)) return std::next(it) == rel.end() ? LinkAt::Last : LinkAt::Between;
    }
    return LinkAt::None;
}

Result run(const detail::CleanStep& step, const paths::Paths& paths) {
    const Path location = step.loc.resolve(paths);
    // The tool folders themselves are taken as the system resolves them (a home kept in a
    // dotfiles checkout is cleaned there); a link the tool folder holds at or above a bucket
    // location leads outside the bucket and is not followed. Removing a file-like location
    // removes the link itself, never its target.
    // (Cursor global) lies inside the Cursor application folder: links on the way there count too.
    const bool in_cursor_app = step.loc.anchor == detail::Anchor::CursorGlobal;
    const Path tool_folder = in_cursor_app ? paths.cursor_support : detail::Loc{step.loc.anchor, ""}.resolve(paths);
    const Path below = in_cursor_app ? Path("User/globalStorage") / Path(step.loc.relative) : Path(step.loc.relative);
    const LinkAt link = link_below(tool_folder, below);
    if (link == LinkAt::Between) return {};
    if (link == LinkAt::Last && (step.step == Step::ClearDir || step.step == Step::DeleteExts ||
                                 step.step == Step::ClearNamedDirs || step.step == Step::RemoveStatsig))
        return {};
    switch (step.step) {
        case Step::ClearDir: return clear_dir(location);
        case Step::RemovePath: return remove_path(location);
        case Step::DeleteExts: return delete_exts(location, step.word);
        case Step::ClearNamedDirs: return clear_named_dirs(location, step.word);
        case Step::RemoveStatsig: return remove_statsig(location);
        case Step::RemoveIfFile: return remove_if(location, true);
        case Step::RemoveIfExists: return remove_if(location, false);
    }
    return {};
}

}  // namespace

// ---- Deletion helpers ------------------------------------------------------------------------

std::expected<void, std::string> clear_dir(const Path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return fail(errno);
        return {};
    }
    const int fd = open_dir(path);
    if (fd < 0) return fail(errno);
    auto emptied = empty_dir_fd(fd);
    ::close(fd);
    return emptied;
}

std::expected<void, std::string> remove_path(const Path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};  // missing, or a dangling link
    if (::lstat(path.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) {  // a file, or a link (removed, never its target)
        if (::unlink(path.c_str()) != 0) return fail(errno);
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    auto emptied = empty_dir_fd(fd);
    ::close(fd);
    if (!emptied) return emptied;
    if (::rmdir(path.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<void, std::string> delete_exts(const Path& folder, std::string_view extension) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) {  // the walk of a file is the file itself
        if (has_extension(folder.filename().native(), extension) && ::unlink(folder.c_str()) != 0) return fail(errno);
        return {};
    }
    const int fd = open_dir(folder);
    if (fd < 0) return {};
    auto done = delete_exts_fd(fd, extension);
    ::close(fd);
    return done;
}

std::expected<void, std::string> clear_named_dirs(const Path& folder, std::string_view name) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    const int fd = open_dir(folder);
    if (fd < 0) return {};
    auto done = clear_named_dirs_fd(fd, name);
    ::close(fd);
    return done;
}

std::expected<void, std::string> delete_transcripts(const Path& cursor_dir) {
    return clear_named_dirs(cursor_dir / "projects", "agent-transcripts");
}

// ---- Cleaning --------------------------------------------------------------------------------

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> clean_id(const paths::Paths& paths,
                                                                             std::string_view id) {
    try {
        const BucketSpec* spec = detail::find_bucket(id);
        if (!spec || spec->clean.empty()) return std::unexpected("Refusing to clean " + std::string(id) + ".");
        const auto before = buckets_for_id(paths, id);
        const std::uint64_t files = before ? before->files : 0;
        const std::uint64_t bytes = before ? before->bytes : 0;
        for (const auto& step : spec->clean)
            if (auto done = run(step, paths); !done) return std::unexpected(done.error());
        return std::pair{files, bytes};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<CleanResult>, std::string> clean(const paths::Paths& paths,
                                                           const std::vector<std::string>& ids) {
    try {
        // Every id is checked first, so a bad request deletes nothing.
        for (const std::string& id : ids) {
            const BucketSpec* spec = detail::find_bucket(id);
            if (!spec) return std::unexpected("Unknown storage bucket " + id + ".");
            if (!spec->cleanable) return std::unexpected(std::string(spec->label) + " is listed for size only.");
            if (spec->clean.empty()) return std::unexpected("Refusing to clean " + id + ".");
        }
        std::vector<CleanResult> results;
        for (const std::string& id : ids) {
            auto cleaned = clean_id(paths, id);
            if (!cleaned) return std::unexpected(cleaned.error());
            results.push_back({id, cleaned->first, cleaned->second});
        }
        return results;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<CleanResult>, std::string> clean(const paths::Paths& paths,
                                                           const std::vector<std::string>& ids,
                                                           std::string_view confirm) {
    if (confirm != "DELETE") return std::unexpected(std::string("Type DELETE to confirm cleanup."));
    if (ids.empty()) return std::unexpected(std::string("Choose at least one storage group."));
    return clean(paths, ids);
}

nlohmann::json clean_results_json(const std::vector<CleanResult>& results) {
    nlohmann::json list = nlohmann::json::array();
    for (const CleanResult& r : results)
        list.push_back({{"id", r.id}, {"removed_files", r.removed_files}, {"freed_bytes", r.freed_bytes}});
    return nlohmann::json{{"results", std::move(list)}};
}

}  // namespace memory
