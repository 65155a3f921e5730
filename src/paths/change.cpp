#include "paths/change.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "paths/paths.h"

namespace paths {

namespace fs = std::filesystem;

namespace {

thread_local ChangeObserver* current = nullptr;

// Runs `apply` between the observer's two calls; without an observer it only runs `apply`.
// In a dry run `apply` is skipped and the change counts as done.
std::expected<void, std::string> observed(const FileChange& change, auto apply) {
    ChangeObserver* observer = current;
    if (observer) {
        if (auto noted = observer->before(change); !noted) return noted;
        if (observer->dry_run()) {
            observer->after(change, true);
            return {};
        }
    }
    const int err = apply();
    if (observer) observer->after(change, err == 0);
    if (err != 0) return std::unexpected(os_error_text(err));
    return {};
}

bool lexists(const Path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ChangeObserver* change_observer() { return current; }

ObserveChanges::ObserveChanges(ChangeObserver* observer) : previous_(current) { current = observer; }
ObserveChanges::~ObserveChanges() { current = previous_; }

bool dry_run() { return current && current->dry_run(); }

std::expected<void, std::string> make_folders(const Path& folder) {
    // Missing ancestors, outermost first.
    std::vector<Path> missing;
    for (Path p = folder; !p.empty() && !lexists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    std::reverse(missing.begin(), missing.end());
    for (const Path& dir : missing) {
        auto made = observed({FileChange::Kind::MakeFolder, dir}, [&] {
            if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return 0;
            return errno;
        });
        if (!made) return made;
    }
    // Something other than a folder in the way fails as creating it would.
    struct stat st{};
    if (!dry_run() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return std::unexpected(os_error_text(errno == 0 ? ENOTDIR : errno));
    return {};
}

std::expected<void, std::string> make_link(const Path& target, const Path& link) {
    return observed({FileChange::Kind::Link, link, {}, 0, target}, [&] {
        return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
    });
}

std::expected<void, std::string> remove_file(const Path& path) {
    return observed({FileChange::Kind::Remove, path}, [&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
}

std::expected<void, std::string> remove_tree(const Path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return remove_file(folder);
    std::error_code ec;
    std::vector<fs::directory_entry> children;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
    if (ec) return std::unexpected(os_error_text(ec));
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        const bool dir = child.is_directory(ec) && !child.is_symlink(ec);
        auto removed = dir ? remove_tree(child.path()) : remove_file(child.path());
        if (!removed) return removed;
    }
    return observed({FileChange::Kind::RemoveFolder, folder}, [&] { return ::rmdir(folder.c_str()) == 0 ? 0 : errno; });
}

std::expected<bool, std::string> remove_empty_folder(const Path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
    if (!fs::is_empty(folder, ec) || ec) return false;
    auto removed = observed({FileChange::Kind::RemoveFolder, folder}, [&] {
        return ::rmdir(folder.c_str()) == 0 ? 0 : errno;
    });
    if (!removed) return std::unexpected(removed.error());
    return true;
}

}  // namespace paths
