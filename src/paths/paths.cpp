/*
 * Works out where each supported tool keeps its configuration, sorts paths into global or project
 * scope, and reads and writes those files carefully. Paths::resolve builds every location from an
 * Environment and a PlatformTable, while locate, command_folder and tool_of_path classify given
 * paths. Reads go through read_text, which caps size and refuses anything but regular files, and
 * then read_json_as, which also checks UTF-8 and blanks comments. Writes go through atomic_write,
 * which follows symlinks, reports to any ChangeObserver and then replaces the file through a
 * temporary file, or in place for hard-linked files. backup_file and backup_entry copy into
 * stamped folders under the store, and EditBatch backs up every changed file before writing any of
 * them, replaying its edits when a file changed after it was read.
 */
#include "paths/paths.h"

#include "paths/change.h"
#include "paths/json_edit.h"
#include "paths/platform.h"
#include "paths/store_dir.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace paths {

namespace fs = std::filesystem;

namespace {

// Returns the variable's value, or nothing when it is unset; a variable that is set but empty
// gives an empty string, not nothing.
std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::string path_text(const Path& p) { return model::display(p); }

}  // namespace

// The strerror text followed by the number, e.g. ENOENT on Linux gives "No such file or directory
// (os error 2)".
std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    // Codes in the system or generic category carry an errno value, so they get the same text as
    // raw errno values; any other category uses its own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

Paths Paths::real() {
    // Reads the six variables once; resolve does all the work, so tests can pass a made-up
    // Environment instead.
    return resolve(Environment{.home = env("HOME"),
                               .userprofile = env("USERPROFILE"),
                               .codex_home = env("CODEX_HOME"),
                               .opencode_config_dir = env("OPENCODE_CONFIG_DIR"),
                               .xdg_config_home = env("XDG_CONFIG_HOME"),
                               .xdg_data_home = env("XDG_DATA_HOME")});
}

Paths Paths::resolve(const Environment& e) { return resolve(e, platform()); }

Paths Paths::resolve(const Environment& e, const PlatformTable& platform) {
    Paths p;
    // HOME wins over USERPROFILE; with neither set, every home-based path becomes relative to the
    // working folder.
    p.home = e.home ? Path(*e.home) : e.userprofile ? Path(*e.userprofile) : Path(".");
    // The XDG base directory rules: a variable counts only when it holds an absolute path.
    const auto xdg = [&](const std::optional<std::string>& value, const char* fallback) {
        // Example: XDG_CONFIG_HOME="cfg" is relative, so config_home falls back to
        // "<home>/.config"; where the platform table has xdg unset, the variable is ignored
        // entirely.
        if (platform.xdg && value && !value->empty() && value->front() == '/') return Path(*value);
        return p.home / fallback;
    };
    const Path config_home = xdg(e.xdg_config_home, ".config");
    const Path data_home = xdg(e.xdg_data_home, ".local/share");
    const auto at = [&](const Location& loc) {
        // A Location names one of three roots; any base other than ConfigHome or DataHome means
        // home.
        const Path& base = loc.base == Base::ConfigHome ? config_home : loc.base == Base::DataHome ? data_home : p.home;
        return base / std::string(loc.relative);
    };
    p.store = at(platform.store);
    p.claude_json = p.home / ".claude.json";
    p.claude_dir = p.home / ".claude";
    p.claude_settings = p.claude_dir / "settings.json";
    p.claude_skills = p.claude_dir / "skills";
    p.claude_commands = p.claude_dir / "commands";
    p.cursor_dir = p.home / ".cursor";
    p.cursor_mcp = p.cursor_dir / "mcp.json";
    p.cursor_hooks = p.cursor_dir / "hooks.json";
    p.cursor_skills = p.cursor_dir / "skills";
    p.cursor_support = at(platform.cursor_support);
    p.cursor_user_settings = p.cursor_support / "User" / "settings.json";
    p.codex_home = e.codex_home ? Path(*e.codex_home) : p.home / ".codex";
    p.codex_config = p.codex_home / "config.toml";
    p.codex_skills = p.codex_home / "skills";
    p.codex_prompts = p.codex_home / "prompts";
    // The config-folder override beats the platform table; the data folder has no override.
    p.opencode_dir = e.opencode_config_dir ? Path(*e.opencode_config_dir) : at(platform.opencode_dir);
    p.opencode_data = at(platform.opencode_data);
    return p;
}

// Prefers the .json file when it exists, otherwise names the .jsonc file whether or not that
// exists; an error while checking counts as absent.
Path Paths::opencode_config_file() const {
    const Path json = opencode_dir / "opencode.json";
    std::error_code ec;
    if (fs::exists(json, ec)) return json;
    return opencode_dir / "opencode.jsonc";
}

std::vector<Path> Paths::opencode_global_files() const {
    // Candidate names only, in this order; nothing checks that they exist.
    return {opencode_dir / "config.json", opencode_dir / "opencode.json", opencode_dir / "opencode.jsonc"};
}

// Compares whole components, not characters: prefix "/home/u/.x" matches "/home/u/.x/y" but not
// "/home/u/.xy".
bool starts_with(const Path& path, const Path& prefix) {
    auto ip = path.begin();
    for (auto it = prefix.begin(); it != prefix.end(); ++it, ++ip) {
        // std::filesystem yields an empty last element for a trailing slash, so prefix "/a/b/"
        // matches "/a/b" and everything below it.
        if (it->empty() && std::next(it) == prefix.end()) return true;  // trailing separator
        if (ip == path.end() || *ip != *it) return false;
    }
    return true;
}

std::pair<model::Scope, std::optional<Path>> locate(const Path& path, const Path& home) {
    return locate(path, home, platform());
}

std::pair<model::Scope, std::optional<Path>> locate(const Path& path, const Path& home, const PlatformTable& platform) {
    // The home-level file and its backup are global only by exact match; each folder in the
    // platform table is global together with everything below it.
    if (path == home / ".claude.json" || path == home / ".claude.json.backup") return {model::Scope::Global, std::nullopt};
    for (const auto folder : platform.global_folders)
        if (starts_with(path, home / std::string(folder))) return {model::Scope::Global, std::nullopt};

    // The first component is skipped, so a path that begins with a tool folder gives no empty
    // project; "/work/app/<tool folder>/x.json" returns Project "/work/app".
    Path before;
    bool first = true;
    for (const auto& component : path) {
        if (!first) {
            const auto& name = component.native();
            if (name == ".codex" || name == ".opencode" || name == ".cursor" || name == ".claude")
                return {model::Scope::Project, before};
        }
        before /= component;
        first = false;
    }
    // With no tool folder among the components, the file's own folder is the project; a path with
    // no parent, such as a bare name, is its own project.
    if (path.has_parent_path() && path.parent_path() != path) return {model::Scope::Project, path.parent_path()};
    return {model::Scope::Project, path};
}

Path command_folder(const Paths& paths, model::Tool tool, const std::optional<Path>& project) {
    // Each row says where a tool's command files live: in a project at in_project below the
    // project folder; at home the Paths member itself, or in_home below it.
    struct Folder {
        model::Tool tool;
        Path Paths::*home;      // the home's folder, when the tool has a field for it
        const char* in_home;    // else this, below the tool's own folder
        const char* in_project; // below a project folder
    };
    static const Folder kFolders[] = {
        {model::Tool::Claude, &Paths::claude_commands, nullptr, ".claude/commands"},
        {model::Tool::Codex, &Paths::codex_prompts, nullptr, ".codex/prompts"},
        {model::Tool::OpenCode, &Paths::opencode_dir, "commands", ".opencode/commands"},
        {model::Tool::Cursor, &Paths::cursor_dir, "commands", ".cursor/commands"},
    };
    for (const auto& f : kFolders) {
        if (f.tool != tool) continue;
        if (project) return *project / f.in_project;
        // paths.*f.home reads the Paths member that the row points to; a null in_home means that
        // member already is the commands folder.
        return f.in_home ? paths.*f.home / f.in_home : paths.*f.home;
    }
    // A tool with no row gets an empty Path.
    return {};
}

std::optional<model::Tool> tool_of_path(const Path& path) {
    // Substring tests on the displayed path run in order and the first hit wins; only the third
    // ignores case, which is why the last spells out both capitalisations.
    const std::string text = path_text(path);
    auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
    if (has("/.claude") || has("claude-helpers")) return model::Tool::Claude;
    if (has("/.codex") || has("/codex/")) return model::Tool::Codex;
    if (model::ascii_lower(text).find("opencode") != std::string::npos) return model::Tool::OpenCode;
    if (has("/.cursor") || has("/Cursor/") || has("/cursor/")) return model::Tool::Cursor;
    return std::nullopt;
}

// Searches the PATH entries in order for a regular file of that name, without checking execute
// permission; an empty entry, as in "a::b", yields a bare relative name checked against the
// working folder.
std::optional<Path> which(std::string_view name) {
    const auto path_var = env("PATH");
    if (!path_var) return std::nullopt;
    std::string_view rest = *path_var;
    while (true) {
        const auto colon = rest.find(':');
        // When colon is npos, substr takes the rest, so the last entry is tried before the loop
        // breaks.
        const Path candidate = Path(std::string(rest.substr(0, colon))) / std::string(name);
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string strip_json_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            // A backslash escapes exactly the next character, so \" does not end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const auto end = text.find("*/", i + 2);
            // An unclosed block comment drops everything after it.
            if (end == std::string_view::npos) break;
            i = end + 1;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const auto end = text.find('\n', i + 2);
            // A line comment that runs to the end of the text ends the output there.
            if (end == std::string_view::npos) break;
            // Leaves i just before the newline, so ++i keeps the newline: {"a":1 // x\n} becomes
            // {"a":1 \n}.
            i = end - 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Returns the whole content or an error text; once the open succeeds, every failure closes the
// descriptor through fail.
std::expected<std::string, std::string> read_text(const Path& path) {
    // A dry run reads back what it "wrote" earlier in the same operation.
    if (ChangeObserver* observer = change_observer(); observer && observer->dry_run())
        if (auto written = observer->written(path)) return *written;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the handle is checked before any read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    const auto fail = [fd](std::string message) {
        ::close(fd);
        return std::unexpected(std::move(message));
    };
    struct stat st {};
    // The checks use fstat on the open descriptor, so they describe the very file being read,
    // whatever the name points to later.
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    // Devices, FIFOs and sockets can block or never end.
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // The size cap is checked here from the size at open time, and again while reading.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return fail("file is larger than 32 MiB");
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than failing.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A zero-byte read is end of file.
        if (n == 0) break;
        // The file may grow while it is read.
        if (data.size() + static_cast<std::size_t>(n) > kMaxReadBytes) return fail("file is larger than 32 MiB");
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string without_echo(std::string message) { return model::without_parser_echo(std::move(message)); }

namespace {

template <typename Json>
std::expected<Json, std::string> read_json_as(const Path& path) {
    struct stat st{};
    // A file that cannot be stat'ed reads as an empty JSON object, so a missing config is empty
    // rather than an error, unless a dry run has already staged content for it, which read_text
    // then returns.
    if (::stat(path.c_str(), &st) != 0 && !(dry_run() && change_observer()->written(path))) return Json::object();
    auto text = read_text(path);
    if (!text) return std::unexpected(path_text(path) + ": " + text.error());
    // The tools' files are UTF-8 text; refuse anything else as the reader of text would.
    if (model::lossy_utf8(*text) != *text)
        return std::unexpected(path_text(path) + ": stream did not contain valid UTF-8");
    try {
        // blank_comments is told whether this path may carry trailing commas; without_echo strips
        // the parser's copy of the input from its error.
        return Json::parse(json_edit::blank_comments(*text, accepts_trailing_commas(path)));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(path_text(path) + ": " + without_echo(e.what()));
    }
}

}  // namespace

// Only paths that tool_of_path gives to that one tool accept trailing commas, so the same text can
// parse for one tool's file and fail for another's.
bool accepts_trailing_commas(const Path& path) { return tool_of_path(path) == model::Tool::OpenCode; }

std::expected<nlohmann::json, std::string> read_json(const Path& path) { return read_json_as<nlohmann::json>(path); }

// ordered_json keeps keys in file order, so content written back keeps its key order.
std::expected<nlohmann::ordered_json, std::string> read_json_ordered(const Path& path) {
    return read_json_as<nlohmann::ordered_json>(path);
}

std::string pretty_json(const nlohmann::json& value) {
    // Two-space indent, non-ASCII written as is, invalid UTF-8 replaced instead of throwing, and a
    // final newline.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
std::string pretty_json(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::expected<void, std::string> write_json(const Path& path, const nlohmann::json& value, std::optional<mode_t> mode) {
    return atomic_write(path, pretty_json(value), mode);
}
std::expected<void, std::string> write_json(const Path& path, const nlohmann::ordered_json& value,
                                            std::optional<mode_t> mode) {
    return atomic_write(path, pretty_json(value), mode);
}

namespace {

// Follows a chain of symbolic links to the file that really holds the content, so that a
// config kept in a dotfiles repository is updated in place and the link survives.
Path final_target(const Path& path) {
    // Stops at the first path that is not a link or whose link cannot be read; after 40 hops it
    // returns wherever it got to, so a loop of links still ends.
    Path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        Path next = fs::read_symlink(current, ec);
        if (ec) return current;
        // A relative link target is taken from the link's folder: "~/.x/s.json" pointing to
        // "../dot/s.json" becomes "~/.x/../dot/s.json".
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

// Returns 0 or the errno of the failing write; short writes continue from where they stopped.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The mode the file has after the write: the one asked for, else the existing file's, else the
// default for new files.
mode_t mode_for(const Path& target, std::optional<mode_t> mode) {
    // The 07777 mask keeps the permission bits along with setuid, setgid and sticky. With no file
    // and umask 022 the result is 0666 & ~022 = 0644.
    if (mode) return *mode;
    struct stat existing{};
    if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Makes a rename or a new name in `dir` durable.
void sync_folder(const Path& dir) {
    // Failures here are ignored; the file's own data was already synced.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A temporary file beside `target`, created fresh under an unpredictable name
// (".<name>.crv-XXXXXX"): O_EXCL never opens an existing name, so a link planted beside the
// file cannot redirect the write. Removed when it goes out of scope unless it was renamed.
class TempFile {
public:
    // mkostemp replaces the six X's and creates the file exclusively, with mode 0600 until the
    // caller's fchmod.
    explicit TempFile(const Path& target) {
        std::string name = target.filename().native();
        // Room for the dot and the suffix within the usual limit of 255 bytes per name.
        if (name.size() > 200) name.resize(200);
        // A target with no folder part puts the temporary file in the working folder.
        const Path dir = target.has_parent_path() ? target.parent_path() : Path();
        path_ = (dir / ("." + name + ".crv-XXXXXX")).native();
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        // On failure fd_ stays negative and error_ keeps the reason for the caller.
        if (fd_ < 0) error_ = errno;
        created_ = fd_ >= 0;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !renamed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }
    // Closes the file; 0 or the error.
    int close() {
        // exchange leaves fd_ at -1, so the destructor does not close the descriptor a second
        // time.
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? 0 : errno;
    }
    // Renames the closed file over `target`; 0 or the error (the file is then removed).
    int rename_over(const Path& target) {
        // rename replaces the target in one step; on failure renamed_ stays false and the
        // destructor unlinks the temporary file.
        if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
        renamed_ = true;
        return 0;
    }

private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    bool created_ = false;
    bool renamed_ = false;
};

// A regular file with several names (hard links) gets its new bytes in place, so every name
// sees them; renaming a new file over one name would split it from the others. Space for the
// new length is claimed first (the size unchanged), so a full disk fails before the old content
// is touched; the new bytes go over the old ones and the rest is cut off.
std::expected<void, std::string> write_in_place(int fd, std::string_view bytes, std::optional<mode_t> mode) {
    if (!bytes.empty()) {
        // FALLOC_FL_KEEP_SIZE reserves blocks without changing the length; file systems that
        // cannot reserve report EOPNOTSUPP, ENOSYS or EINVAL, and the write goes ahead without it.
        // Empty content needs no room.
        const int room =
            ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) == 0 ? 0 : errno;
        if (room != 0 && room != EOPNOTSUPP && room != ENOSYS && room != EINVAL) return std::unexpected(os_error_text(room));
    }
    // The descriptor was just opened, so writing starts at offset 0 over the old bytes.
    int err = write_all(fd, bytes);
    // Truncating after the write drops old bytes past the new end: 100 old bytes and 60 new leave
    // 60.
    if (err == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) err = errno;
    // Without an asked-for mode the file keeps its own.
    if (err == 0 && mode && ::fchmod(fd, *mode) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) return std::unexpected(os_error_text(err));
    return {};
}

// Writes `bytes` to `target` (a path that is not a symbolic link; atomic_write resolves those):
// a new file beside it renamed over it, or, for a file with several hard links, the file itself.
std::expected<void, std::string> replace_file(const Path& target, std::string_view bytes, std::optional<mode_t> mode) {
    std::error_code ec;
    if (target.has_parent_path()) {
        // Missing parent folders are made first, since both write paths need the folder.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(os_error_text(ec));
    }

    struct stat existing{};
    // lstat does not follow links, so only a real regular file with several links takes the
    // in-place path.
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && S_ISREG(existing.st_mode) && existing.st_nlink > 1) {
        // O_NOFOLLOW refuses a link swapped in after the lstat; O_NONBLOCK keeps the open from
        // waiting on a FIFO.
        const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        struct stat opened{};
        // Still the same linked file (not swapped between the look and the open)?
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink > 1 &&
            opened.st_dev == existing.st_dev && opened.st_ino == existing.st_ino) {
            auto written = write_in_place(fd, bytes, mode);
            // A close error is reported only when the write itself succeeded; otherwise the
            // write's error stands.
            if (::close(fd) != 0 && written) return std::unexpected(os_error_text(errno));
            return written;
        }
        ::close(fd);
    }

    // Taken from the target's current mode before the temporary file exists.
    const mode_t file_mode = mode_for(target, mode);
    // Ownership is copied only when the existing file belongs to another user or group than this
    // process.
    const bool keep_owner = exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid());

    TempFile tmp(target);
    if (tmp.fd() < 0) return std::unexpected(os_error_text(tmp.error()));
    int err = write_all(tmp.fd(), bytes);
    if (err == 0 && ::fchmod(tmp.fd(), file_mode) != 0) err = errno;
    // The chown result is ignored; without the needed privilege the file ends up owned by this
    // process.
    if (err == 0 && keep_owner) (void)!::fchown(tmp.fd(), existing.st_uid, existing.st_gid);
    // Syncing before the rename keeps the name from ever pointing at bytes not yet on disk.
    if (err == 0 && ::fsync(tmp.fd()) != 0) err = errno;
    // The temporary file is closed even after an error, but the first error is the one reported.
    if (const int closed = tmp.close(); err == 0) err = closed;
    if (err == 0) err = tmp.rename_over(target);
    if (err != 0) return std::unexpected(os_error_text(err));
    sync_folder(target.has_parent_path() ? target.parent_path() : Path("."));
    return {};
}

}  // namespace

std::expected<void, std::string> atomic_write(const Path& path, std::string_view bytes, std::optional<mode_t> mode) {
    // All work below acts on the link's final target, while the observer is told the path as
    // given.
    const Path target = final_target(path);
    ChangeObserver* observer = change_observer();
    if (!observer) return replace_file(target, bytes, mode);
    // Folders made for the file are part of the change, so undoing it can take them away again.
    if (target.has_parent_path())
        if (auto made = make_folders(target.parent_path()); !made) return made;
    // The change carries the resolved mode, so the observer sees the mode the file will end up
    // with.
    const FileChange change{FileChange::Kind::Write, path, bytes, mode_for(target, mode)};
    // before() can refuse the change; then nothing is written.
    if (auto noted = observer->before(change); !noted) return noted;
    if (observer->dry_run()) {
        // A dry run reports success without touching the file.
        observer->after(change, true);
        return {};
    }
    auto written = replace_file(target, bytes, mode);
    // after() learns whether the real write succeeded.
    observer->after(change, written.has_value());
    return written;
}

// Local time to the second, then milliseconds as three digits, so 7 ms appends "007"; two calls in
// the same millisecond give equal stamps, which claim_backup separates with suffixes.
std::string backup_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    // n is the formatted length, 15 characters for this format, and %.*s copies exactly those.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &local);
    char out[48];
    std::snprintf(out, sizeof out, "%.*s%03d", static_cast<int>(n), buf, static_cast<int>(ms));
    return out;
}

namespace {

// "<store>/backups", private to the user whatever the umask.
std::expected<Path, std::string> backups_folder(const Path& store) { return private_store_folder(store, "backups"); }

std::string backup_name(const Path& path) {
    std::string name = path.filename().native();
    // An empty name, or one that is not valid UTF-8, is saved as "file".
    if (name.empty() || model::lossy_utf8(name) != name) name = "file";
    return name;
}

// Claims a new "<backups>/<stamp>[-n]/<name>" with `claim`, which returns 0, EEXIST or an error.
template <typename Claim>
std::expected<Path, std::string> claim_backup(const Path& store, const std::string& name, std::string_view stamp_in,
                                              Claim claim) {
    // The stamp folder is tried first, then "<stamp>-2", "<stamp>-3" and so on, until claim gets a
    // name that is not taken.
    auto backups = backups_folder(store);
    if (!backups) return std::unexpected(backups.error());
    const std::string stamp = stamp_in.empty() ? backup_stamp() : std::string(stamp_in);
    for (int attempt = 1; attempt < 10000; ++attempt) {
        const Path folder = *backups / (attempt == 1 ? stamp : stamp + "-" + std::to_string(attempt));
        // EEXIST is accepted because one stamp folder can hold backups of several files.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
        const Path dest = folder / name;
        const int err = claim(dest);
        // Only EEXIST from claim moves on to the next folder; any other error ends the search.
        if (err == EEXIST) continue;
        if (err != 0) return std::unexpected(os_error_text(err));
        return dest;
    }
    return std::unexpected(std::string("could not find a free backup folder"));
}

}  // namespace

std::expected<std::optional<Path>, std::string> backup_file(const Path& store, const Path& path, std::string_view stamp) {
    // Within an observed change the copy goes with the change's other backups.
    if (ChangeObserver* observer = change_observer()) return observer->backup(path);
    struct stat st{};
    // A file that cannot be stat'ed has nothing to back up: success with no path.
    if (::stat(path.c_str(), &st) != 0) return std::optional<Path>();
    // The copy is read through read_text, so its size and file-type limits apply to backups too.
    auto content = read_text(path);
    if (!content) return std::unexpected(model::display(path) + ": " + content.error());
    auto dest = claim_backup(store, backup_name(path), stamp, [&](const Path& at) {
        // O_EXCL claims the name atomically against a concurrent backup.
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        int err = write_all(fd, *content);
        // The copy is created 0600, then given the original's mode bits.
        if (err == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            ::unlink(at.c_str());
            // A failure after the exclusive create is no name clash, so EEXIST becomes EIO and
            // claim_backup stops instead of trying another folder.
            return err == EEXIST ? EIO : err;
        }
        return 0;
    });
    if (!dest) return std::unexpected(dest.error());
    return std::optional<Path>(*dest);
}

std::expected<std::optional<Path>, std::string> backup_entry(const Path& store, const Path& path, std::string_view stamp) {
    // Within an observed change the link or folder is recorded as the change removes it.
    if (change_observer()) return std::optional<Path>();
    struct stat st{};
    // lstat, so a symbolic link is backed up as a link, not as what it points to.
    if (::lstat(path.c_str(), &st) != 0) return std::optional<Path>();
    if (!S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            // A folder is copied whole (a skill folder: a few small files).
            auto dest = claim_backup(store, backup_name(path), stamp, [&](const Path& at) {
                if (::mkdir(at.c_str(), 0700) != 0) return errno;
                std::error_code ec;
                // copy_symlinks keeps links inside the folder as links rather than copying their
                // targets.
                fs::copy(path, at, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
                // EEXIST while copying becomes EIO, so a copy that failed is not taken as a name
                // clash and retried elsewhere.
                return ec ? ec.value() == EEXIST ? EIO : ec.value() : 0;
            });
            if (!dest) return std::unexpected(dest.error());
            return std::optional<Path>(*dest);
        }
        // Regular files and any other type that is not a folder go through backup_file.
        return backup_file(store, path, stamp);
    }
    std::error_code ec;
    const Path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    auto dest = claim_backup(store, backup_name(path), stamp, [&](const Path& at) {
        // The backup is a new link with the same target text, relative targets included.
        return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
    });
    if (!dest) return std::unexpected(dest.error());
    return std::optional<Path>(*dest);
}

// ---- EditBatch ----

namespace {

// One hook for the whole process, empty until set_commit_hook_for_tests sets it; commit calls it
// for each changed file before checking it.
std::function<void(const Path&)>& commit_hook() {
    static std::function<void(const Path&)> hook;
    return hook;
}

// The file's current content, or none when it does not exist.
std::expected<std::optional<std::string>, std::string> current_content(const Path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Only "does not exist" means absent: ENOENT, or ENOTDIR when a parent is not a folder;
        // other stat errors are failures.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(os_error_text(errno));
    }
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

void set_commit_hook_for_tests(std::function<void(const Path&)> hook) { commit_hook() = std::move(hook); }

std::string EditBatch::name(const Path& path) const { return model::display(path); }

EditBatch::File* EditBatch::find(const Path& path) {
    // Paths compare after lexical normalisation, so "a/./b" and "a/b" share one entry; symbolic
    // links are not resolved.
    const Path key = path.lexically_normal();
    for (auto& f : files_)
        if (f.path.lexically_normal() == key) return &f;
    return nullptr;
}

bool EditBatch::changes(const Path& path) const {
    const Path key = path.lexically_normal();
    for (const auto& f : files_)
        if (f.path.lexically_normal() == key) return f.after != f.before || !f.exists;
    return false;
}

namespace {

// Whether group or others may read the file (through a link: the file it leads to).
bool readable_by_others(const Path& path) {
    struct stat st{};
    // stat follows links, so a link is judged by the file it leads to.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0;
}

}  // namespace

bool EditBatch::keep_private(const Path& path) {
    // A path not yet added returns false without being marked; any added path stays marked
    // whatever is returned.
    File* file = find(path);
    if (!file) return false;
    file->keep_private = true;
    // True when commit will narrow the mode to 0600: the file exists, its content will change and
    // group or others can read it now.
    return file->exists && file->after != file->before && readable_by_others(file->path);
}

std::expected<bool, std::string> EditBatch::add(const Path& path, Edit edit, std::optional<mode_t> new_file_mode) {
    File* file = find(path);
    if (!file) {
        // The first add for a path reads the file once; later adds only edit the pending text in
        // memory.
        auto content = current_content(path);
        if (!content) return std::unexpected(name(path) + ": " + content.error());
        File f;
        f.path = path;
        f.exists = content->has_value();
        // A missing file starts as empty text with exists false.
        f.before = content->value_or(std::string());
        f.after = f.before;
        f.new_file_mode = new_file_mode;
        files_.push_back(std::move(f));
        file = &files_.back();
    }
    // The first non-empty new_file_mode given for a path wins.
    if (new_file_mode && !file->new_file_mode) file->new_file_mode = new_file_mode;
    // The flag tells the edit whether there is content to work on: an existing file, or text that
    // earlier edits produced.
    auto edited = edit(file->after, file->exists || file->after != file->before);
    if (!edited) {
        const std::string shown = name(path);
        // An error that already begins with "<name>:" passes through, so the name is not doubled.
        if (edited.error().rfind(shown + ":", 0) == 0) return std::unexpected(edited.error());
        return std::unexpected(shown + ": " + edited.error());
    }
    file->after = std::move(*edited);
    // Edits are kept so that commit can replay them on content that changed underneath.
    file->edits.push_back(std::move(edit));
    // For a new file any successful edit counts as a change.
    return file->exists ? file->after != file->before : true;
}

std::expected<void, std::string> EditBatch::commit() {
    // A file that does not exist and would stay empty is not created.
    std::vector<File*> changed;
    for (auto& f : files_)
        if (f.exists ? f.after != f.before : !f.after.empty()) changed.push_back(&f);
    // Every backup first: when one cannot be made, nothing is written.
    for (File* f : changed) {
        if (!f->exists) continue;
        // Files that exist are backed up before any write; a missing file needs no backup.
        auto b = backup_file(store_, f->path);
        if (!b) return std::unexpected(b.error());
        if (*b) backups_.push_back(**b);
    }
    for (File* f : changed) {
        if (commit_hook()) commit_hook()(f->path);
        // Just before replacing: still what was read? Otherwise edit the new content again.
        bool done = false;
        // Each attempt reads the file again. Attempt 0 may find new content, replay every edit and
        // back it up; attempt 1 finds it unchanged and writes. A file that differs on all four
        // reads is left alone.
        for (int attempt = 0; attempt < 4 && !done; ++attempt) {
            auto now = current_content(f->path);
            if (!now) return std::unexpected(name(f->path) + ": " + now.error());
            // Unchanged means the same existence and the same bytes as the snapshot the edits were
            // based on.
            const bool same = now->has_value() == f->exists && now->value_or(std::string()) == f->before;
            if (!same) {
                f->exists = now->has_value();
                f->before = now->value_or(std::string());
                std::string text = f->before;
                for (const auto& edit : f->edits) {
                    auto edited = edit(text, f->exists || text != f->before);
                    if (!edited) return std::unexpected(name(f->path) + ": " + edited.error());
                    text = std::move(*edited);
                }
                f->after = std::move(text);
                // If replaying leaves nothing to change, the file is finished without a write.
                if (f->exists ? f->after == f->before : f->after.empty()) {
                    done = true;
                    break;
                }
                if (f->exists) {
                    // The new content gets its own backup, since the earlier one no longer matches
                    // what will be replaced.
                    auto b = backup_file(store_, f->path);
                    if (!b) return std::unexpected(b.error());
                    if (*b) backups_.push_back(**b);
                }
                continue;  // check once more before writing
            }
            // Existing files keep their mode, which atomic_write reuses; new files get the mode
            // given to add.
            std::optional<mode_t> mode = f->exists ? std::nullopt : f->new_file_mode;
            // Files marked by keep_private are narrowed to 0600 only while group or others can
            // read them.
            if (f->exists && f->keep_private && readable_by_others(f->path)) mode = 0600;
            auto w = atomic_write(f->path, f->after, mode);
            // Files earlier in the batch stay written when a later one fails; their backups remain
            // listed in backups_.
            if (!w) return std::unexpected(name(f->path) + ": " + w.error());
            done = true;
        }
        // All four attempts found the file changed again, so none of them wrote it.
        if (!done)
            return std::unexpected(name(f->path) +
                                   ": the file kept changing while Velmora edited it, so it was left as it is");
    }
    return {};
}

// ---- Folders ----

Path folder_key(const Path& folder) {
    // Purely textual: trailing slashes are dropped but a lone "/" is kept, so "/a/b//" and "/a/b"
    // give the same key while "/a/./b" does not.
    std::string text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return Path(text);
}

// Equal after dropping trailing slashes, without resolving links or "." parts.
bool same_folder(const Path& a, const Path& b) { return folder_key(a) == folder_key(b); }

}  // namespace paths
