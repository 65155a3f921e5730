// The changes one operation makes to files, seen at the few places every change goes through:
// atomic_write, backup_file and the link, removal and folder helpers below. An observer set on
// the current thread (the change journal) hears of each change before and after it happens; in
// a dry run nothing on disk changes and the observer keeps what would have been written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace paths {

using Path = std::filesystem::path;

struct FileChange {
    enum class Kind {
        Write,          // `path` gets `bytes` with `mode` (through a link, when it is one)
        Remove,         // the file or link at `path` goes
        Link,           // a symbolic link at `path` to `target` is made
        MakeFolder,     // the folder `path` is created
        RemoveFolder,   // the empty folder `path` goes
    };
    Kind kind;
    Path path;
    std::string_view bytes = {};
    mode_t mode = 0;
    Path target = {};
};

class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    // True: nothing on disk is changed; writes are kept by the observer, the rest only noted.
    virtual bool dry_run() const = 0;
    // Before the change: notes the current state (copying a file that is about to change). An
    // error stops the change.
    virtual std::expected<void, std::string> before(const FileChange& change) = 0;
    // After the change was tried: `done` false when it failed and left the path as it was.
    virtual void after(const FileChange& change, bool done) = 0;
    // Copies the file about to change with the change's other backups (first time only); gives
    // the copy's path, or none when there is nothing to copy or it is a dry run.
    virtual std::expected<std::optional<Path>, std::string> backup(const Path& path) = 0;
    // A dry run's bytes for `path` written earlier in the same operation.
    virtual std::optional<std::string> written(const Path& path) const = 0;
};

// The observer of the current thread, or none.
ChangeObserver* change_observer();

// Sets the observer of the current thread for its lifetime, restoring the previous one after.
class ObserveChanges {
public:
    explicit ObserveChanges(ChangeObserver* observer);
    ~ObserveChanges();
    ObserveChanges(const ObserveChanges&) = delete;
    ObserveChanges& operator=(const ObserveChanges&) = delete;

private:
    ChangeObserver* previous_;
};

// True while a dry run observes the current thread.
bool dry_run();

// Creates `folder` and its missing ancestors (each one noted).
std::expected<void, std::string> make_folders(const Path& folder);
// Makes a symbolic link at `link` pointing to `target` (the parent folders must exist).
std::expected<void, std::string> make_link(const Path& target, const Path& link);
// Removes the file or symbolic link at `path` (a link's target is left alone).
std::expected<void, std::string> remove_file(const Path& path);
// Removes a folder with everything in it, file by file, never following a link inside.
std::expected<void, std::string> remove_tree(const Path& folder);
// Removes a folder only when it is empty; false when it was not.
std::expected<bool, std::string> remove_empty_folder(const Path& folder);

}  // namespace paths
