#include "paths/paths.h"

#include "paths/change.h"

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

std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::string path_text(const Path& p) { return model::display(p); }

}  // namespace

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

Paths Paths::real() {
    return resolve(env("HOME"), env("USERPROFILE"), env("CODEX_HOME"), env("OPENCODE_CONFIG_DIR"));
}

Paths Paths::resolve(std::optional<std::string> home_var, std::optional<std::string> userprofile,
                     std::optional<std::string> codex_home_var, std::optional<std::string> opencode_dir_var) {
    Paths p;
    p.home = home_var ? Path(*home_var) : userprofile ? Path(*userprofile) : Path(".");
    p.store = p.home / "Library/Application Support/Velmora";
    p.claude_json = p.home / ".claude.json";
    p.claude_dir = p.home / ".claude";
    p.claude_settings = p.claude_dir / "settings.json";
    p.claude_skills = p.claude_dir / "skills";
    p.claude_commands = p.claude_dir / "commands";
    p.cursor_dir = p.home / ".cursor";
    p.cursor_mcp = p.cursor_dir / "mcp.json";
    p.cursor_hooks = p.cursor_dir / "hooks.json";
    p.cursor_skills = p.cursor_dir / "skills";
    p.cursor_user_settings = p.home / "Library/Application Support/Cursor/User/settings.json";
    p.cursor_support = p.home / "Library/Application Support/Cursor";
    p.codex_home = codex_home_var ? Path(*codex_home_var) : p.home / ".codex";
    p.codex_config = p.codex_home / "config.toml";
    p.codex_skills = p.codex_home / "skills";
    p.codex_prompts = p.codex_home / "prompts";
    p.opencode_dir = opencode_dir_var ? Path(*opencode_dir_var) : p.home / ".config" / "opencode";
    p.opencode_data = p.home / ".local/share/opencode";
    return p;
}

Path Paths::opencode_config_file() const {
    const Path json = opencode_dir / "opencode.json";
    std::error_code ec;
    if (fs::exists(json, ec)) return json;
    return opencode_dir / "opencode.jsonc";
}

std::vector<Path> Paths::opencode_global_files() const {
    return {opencode_dir / "config.json", opencode_dir / "opencode.json", opencode_dir / "opencode.jsonc"};
}

bool starts_with(const Path& path, const Path& prefix) {
    auto ip = path.begin();
    for (auto it = prefix.begin(); it != prefix.end(); ++it, ++ip) {
        if (it->empty() && std::next(it) == prefix.end()) return true;  // trailing separator
        if (ip == path.end() || *ip != *it) return false;
    }
    return true;
}

std::pair<model::Scope, std::optional<Path>> locate(const Path& path, const Path& home) {
    if (path == home / ".claude.json" || path == home / ".claude.json.backup") return {model::Scope::Global, std::nullopt};
    static const std::array<const char*, 8> kGlobalFolders{
        ".claude",         ".codex", ".cursor", ".config/opencode", ".local/share/opencode", ".local/share/claude",
        ".local/share/cursor-agent", "Library/Application Support/Cursor"};
    for (const char* folder : kGlobalFolders)
        if (starts_with(path, home / folder)) return {model::Scope::Global, std::nullopt};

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
    if (path.has_parent_path() && path.parent_path() != path) return {model::Scope::Project, path.parent_path()};
    return {model::Scope::Project, path};
}

std::optional<model::Tool> tool_of_path(const Path& path) {
    const std::string text = path_text(path);
    auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
    if (has("/.claude") || has("claude-helpers")) return model::Tool::Claude;
    if (has("/.codex") || has("/codex/")) return model::Tool::Codex;
    if (model::ascii_lower(text).find("opencode") != std::string::npos) return model::Tool::OpenCode;
    if (has("/.cursor") || has("/Cursor/") || has("/cursor/")) return model::Tool::Cursor;
    return std::nullopt;
}

std::optional<Path> which(std::string_view name) {
    const auto path_var = env("PATH");
    if (!path_var) return std::nullopt;
    std::string_view rest = *path_var;
    while (true) {
        const auto colon = rest.find(':');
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
            if (end == std::string_view::npos) break;
            i = end + 1;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const auto end = text.find('\n', i + 2);
            if (end == std::string_view::npos) break;
            i = end - 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::expected<std::string, std::string> read_text(const Path& path) {
    // A dry run reads back what it "wrote" earlier in the same operation.
    if (ChangeObserver* observer = change_observer(); observer && observer->dry_run())
        if (auto written = observer->written(path)) return *written;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        if (n == 0) break;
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
    if (::stat(path.c_str(), &st) != 0 && !(dry_run() && change_observer()->written(path))) return Json::object();
    auto text = read_text(path);
    if (!text) return std::unexpected(path_text(path) + ": " + text.error());
    // The tools' files are UTF-8 text; refuse anything else as the reader of text would.
    if (model::lossy_utf8(*text) != *text)
        return std::unexpected(path_text(path) + ": stream did not contain valid UTF-8");
    try {
        return Json::parse(strip_json_comments(*text));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(path_text(path) + ": " + without_echo(e.what()));
    }
}

}  // namespace

std::expected<nlohmann::json, std::string> read_json(const Path& path) { return read_json_as<nlohmann::json>(path); }

std::expected<nlohmann::ordered_json, std::string> read_json_ordered(const Path& path) {
    return read_json_as<nlohmann::ordered_json>(path);
}

std::string pretty_json(const nlohmann::json& value) {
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
    Path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        Path next = fs::read_symlink(current, ec);
        if (ec) return current;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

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

std::expected<void, std::string> replace_file(const Path& path, const Path& target, std::string_view bytes,
                                              std::optional<mode_t> mode);

// The mode the file has after the write: the one asked for, else the existing file's, else the
// default for new files.
mode_t mode_for(const Path& target, std::optional<mode_t> mode) {
    if (mode) return *mode;
    struct stat existing{};
    if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::expected<void, std::string> atomic_write(const Path& path, std::string_view bytes, std::optional<mode_t> mode) {
    const Path target = final_target(path);
    ChangeObserver* observer = change_observer();
    if (!observer) return replace_file(path, target, bytes, mode);
    // Folders made for the file are part of the change, so undoing it can take them away again.
    if (target.has_parent_path())
        if (auto made = make_folders(target.parent_path()); !made) return made;
    const FileChange change{FileChange::Kind::Write, path, bytes, mode_for(target, mode)};
    if (auto noted = observer->before(change); !noted) return noted;
    if (observer->dry_run()) {
        observer->after(change, true);
        return {};
    }
    auto written = replace_file(path, target, bytes, mode);
    observer->after(change, written.has_value());
    return written;
}

namespace {

std::expected<void, std::string> replace_file(const Path&, const Path& target, std::string_view bytes,
                                              std::optional<mode_t> mode) {
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(os_error_text(ec));
    }

    const mode_t file_mode = mode_for(target, mode);
    bool keep_owner = false;
    struct stat existing{};
    if (::stat(target.c_str(), &existing) == 0)
        keep_owner = existing.st_uid != ::geteuid() || existing.st_gid != ::getegid();

    const Path tmp = Path(target.native() + ".crv-tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    int err = write_all(fd, bytes);
    if (err == 0 && ::fchmod(fd, file_mode) != 0) err = errno;
    if (err == 0 && keep_owner) (void)!::fchown(fd, existing.st_uid, existing.st_gid);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return std::unexpected(os_error_text(err));

    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    }
    // Make the rename itself durable.
    const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::string backup_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &local);
    char out[48];
    std::snprintf(out, sizeof out, "%.*s%03d", static_cast<int>(n), buf, static_cast<int>(ms));
    return out;
}

}  // namespace

std::expected<void, std::string> backup_file(const Path& store, const Path& path) {
    // Within an observed change the copy goes with the change's other backups.
    if (ChangeObserver* observer = change_observer()) {
        auto copied = observer->backup(path);
        if (!copied) return std::unexpected(copied.error());
        return {};
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};

    std::string name = path.filename().native();
    if (name.empty() || model::lossy_utf8(name) != name) name = "file";

    const std::string stamp = backup_stamp();
    const Path backups = store / "backups";
    // Never overwrite an earlier backup: a second copy of a same-named file within the same
    // millisecond goes into "<stamp>-2", "<stamp>-3", ...
    for (int attempt = 1; attempt < 10000; ++attempt) {
        const Path folder = backups / (attempt == 1 ? stamp : stamp + "-" + std::to_string(attempt));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        const Path dest = folder / name;
        // O_EXCL claims the name atomically against a concurrent backup.
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(os_error_text(errno));
        }
        auto content = read_text(path);
        if (!content) {
            ::close(fd);
            ::unlink(dest.c_str());
            return std::unexpected(content.error());
        }
        int err = write_all(fd, *content);
        if (err == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) return std::unexpected(os_error_text(err));
        return {};
    }
    return std::unexpected("could not find a free backup folder");
}

}  // namespace paths
