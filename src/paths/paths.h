// Where each served tool keeps its files, and the only safe way to read, write and back them up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"

namespace paths {

using Path = std::filesystem::path;

struct PlatformTable;

// The environment variables locations are resolved from (absent: unset).
struct Environment {
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::optional<std::string> codex_home;
    std::optional<std::string> opencode_config_dir;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> xdg_data_home;
};

struct Paths {
    Path home;
    Path store;
    Path claude_json;
    Path claude_dir;
    Path claude_settings;
    Path claude_skills;
    Path claude_commands;
    Path cursor_dir;
    Path cursor_mcp;
    Path cursor_hooks;
    Path cursor_skills;
    Path cursor_user_settings;
    Path cursor_support;
    Path codex_home;
    Path codex_config;
    Path codex_skills;
    Path codex_prompts;
    Path opencode_dir;
    Path opencode_data;
    // The folder the system's own locations (/usr/bin, /opt, /Applications) are taken below:
    // "/" for the real system, a fixture folder in tests.
    Path system_root = "/";

    // Resolved once per process from HOME, USERPROFILE, CODEX_HOME, OPENCODE_CONFIG_DIR and,
    // where the platform follows them, XDG_CONFIG_HOME and XDG_DATA_HOME.
    static Paths real();
    // The same resolution for explicit values (tests, fixture homes), with this build's
    // platform table or a given one.
    static Paths resolve(const Environment& env);
    static Paths resolve(const Environment& env, const PlatformTable& platform);
    static Paths resolve(std::optional<std::string> home, std::optional<std::string> userprofile,
                         std::optional<std::string> codex_home, std::optional<std::string> opencode_config_dir) {
        return resolve(Environment{.home = std::move(home),
                                   .userprofile = std::move(userprofile),
                                   .codex_home = std::move(codex_home),
                                   .opencode_config_dir = std::move(opencode_config_dir)});
    }
    static Paths for_home(const Path& home) { return resolve(Environment{.home = home.string()}); }

    // opencode.json when it exists, otherwise opencode.jsonc (also the name a new file gets).
    Path opencode_config_file() const;
    // OpenCode's global config files in the order OpenCode merges them (later ones win):
    // config.json, opencode.json, opencode.jsonc. Present or not.
    std::vector<Path> opencode_global_files() const;

    bool operator==(const Paths&) const = default;
};

// (global, none) for the tools' home folders, otherwise (project, the project folder).
std::pair<model::Scope, std::optional<Path>> locate(const Path& path, const Path& home);
std::pair<model::Scope, std::optional<Path>> locate(const Path& path, const Path& home, const PlatformTable& platform);
std::optional<model::Tool> tool_of_path(const Path& path);
// The folder where a tool keeps its command files: the home's, or a project's.
Path command_folder(const Paths& paths, model::Tool tool, const std::optional<Path>& project);
std::optional<Path> which(std::string_view name);

// Missing file: empty object. Comments outside strings are dropped, then strict JSON; trailing
// commas are accepted in OpenCode's files, as OpenCode accepts them.
std::expected<nlohmann::json, std::string> read_json(const Path& path);
// Whether the tool that reads this file accepts trailing commas (OpenCode does).
bool accepts_trailing_commas(const Path& path);
// The same reading, keeping every object's key order as in the file (for rewriting tool files).
std::expected<nlohmann::ordered_json, std::string> read_json_ordered(const Path& path);
std::string strip_json_comments(std::string_view text);
// A JSON parser message without its "last read: '…'" echo of the text, which can hold a secret
// (a token in "env" or "headers") and would otherwise reach the page.
std::string without_echo(std::string message);

// Pretty JSON, two-space indent, final line feed, written atomically.
std::expected<void, std::string> write_json(const Path& path, const nlohmann::json& value,
                                            std::optional<mode_t> mode = std::nullopt);
std::expected<void, std::string> write_json(const Path& path, const nlohmann::ordered_json& value,
                                            std::optional<mode_t> mode = std::nullopt);
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

// Writes a new sibling ".<name>.crv-XXXXXX" (created fresh under an unpredictable name, never
// through a link; removed again when anything fails), flushes it and renames it over the file.
// A file with several hard links is written in place instead, so all its names keep sharing
// the new bytes. An existing file keeps its permission bits (unless `mode` is given) and owner;
// a symbolic link keeps being a link and its final target is written.
std::expected<void, std::string> atomic_write(const Path& path, std::string_view bytes,
                                              std::optional<mode_t> mode = std::nullopt);

// Local time to the millisecond, "20261215T073512123": names backup folders and changes.
std::string backup_stamp();

// Copies an existing file into "<store>/backups/<stamp>/<name>" before it changes and returns
// the copy's path (none when there was no file). The folders are private (0700) and the copy
// keeps the mode of the file it copies. Two backups never share a path: a taken name goes into
// "<stamp>-2", "<stamp>-3", ... `stamp` replaces the clock (tests).
std::expected<std::optional<Path>, std::string> backup_file(const Path& store, const Path& path,
                                                            std::string_view stamp = {});
// Records a symbolic link (its target path, as a link of the same name) or, for anything else,
// copies the file, before Velmora replaces or removes it. Returns the record's path.
std::expected<std::optional<Path>, std::string> backup_entry(const Path& store, const Path& path,
                                                             std::string_view stamp = {});

// One operation's changes of tool files, made all or not at all. `add` reads the file (once
// per path; later edits of the same file apply on top of earlier ones) and runs the edit, so
// every file is read, edited and checked before anything is written; its errors name the file.
// `commit` backs every changed file up first (a failed backup writes nothing), then replaces each
// one, checking just before that it is still what was read; a file a running tool rewrote in
// between is edited again on its new content (a few tries), never overwritten with an edit of
// the old one. Files whose content would not change are neither backed up nor written.
class EditBatch {
public:
    // The new content for the current one (`exists` false: no file, `text` empty).
    using Edit = std::function<std::expected<std::string, std::string>(const std::string& text, bool exists)>;

    explicit EditBatch(Path store) : store_(std::move(store)) {}
    // True when the file's content changes (so far, with the edits before it).
    std::expected<bool, std::string> add(const Path& path, Edit edit, std::optional<mode_t> new_file_mode = std::nullopt);
    bool changes(const Path& path) const;
    // The file (already added) is to hold secret values: when it is written and group or others
    // may read it, it is written with mode 0600 instead (its old mode stays in the backup and
    // the change's record). True when that narrowing will happen.
    bool keep_private(const Path& path);
    std::expected<void, std::string> commit();
    // The backups `commit` made, in order.
    const std::vector<Path>& backups() const { return backups_; }

private:
    struct File {
        Path path;
        std::vector<Edit> edits;
        std::optional<mode_t> new_file_mode;
        bool exists = false;
        bool keep_private = false;
        std::string before;
        std::string after;
    };
    File* find(const Path& path);
    std::string name(const Path& path) const;

    Path store_;
    std::vector<File> files_;
    std::vector<Path> backups_;
};

// For tests: called between the backups and the writes of `EditBatch::commit` (to rewrite a file
// as a running tool would). Null in normal runs.
void set_commit_hook_for_tests(std::function<void(const Path&)> hook);

// Project folders are the same when their components are, a trailing separator left out
// ("/p/app/" is "/p/app").
bool same_folder(const Path& a, const Path& b);
// The folder without trailing separators (the root stays "/").
Path folder_key(const Path& folder);

// The most a whole-file read takes: tool configs are small, and a larger file is refused.
inline constexpr std::uint64_t kMaxReadBytes = 32ull << 20;

// Whole-file read of a regular file of at most 32 MiB; errors carry the system's text. Anything
// else (a FIFO, a device, a link to /dev/zero) is refused without blocking.
std::expected<std::string, std::string> read_text(const Path& path);

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

// Component-wise prefix test (like Rust's Path::starts_with).
bool starts_with(const Path& path, const Path& prefix);

}  // namespace paths
