// Publishing registry entries into the four tools' own files, and taking them out again.
// Every changed tool file is backed up first and replaced atomically; a tool file that exists but
// cannot be read or parsed is never overwritten. All operations return the list of things done
// (one `SyncAction` per file or place) or the first error's message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "paths/paths.h"

// The module's namespace is `corvane::sync`, not a global `sync`: POSIX declares a global
// function sync() in <unistd.h>, and a global namespace of that name cannot coexist with it.
// Callers write `namespace sync = corvane::sync;` inside their own namespace.
namespace corvane::sync {

using Actions = std::vector<model::SyncAction>;
using Result = std::expected<Actions, std::string>;
using Path = std::filesystem::path;

// --- Dispatch --------------------------------------------------------------------------------

// Publishes an entry as saved: host-owned servers are repaired, an MCP server without command
// or URL is skipped, an enabled entry is written, a disabled one removed (plus a "kept" action).
// A file whose content would not change is not written ("kept" or "absent").
Result publish(const paths::Paths& paths, const model::Entry& entry);
// Writes the entry into every tool it targets (all four when "targets" is empty).
Result write_entry(const paths::Paths& paths, const model::Entry& entry);
// Takes the entry out of the tools it targets: only what it put there (its server, its command
// files, its hook, skill links that lead to its own copy). An owned skill's canonical folder
// goes unless another saved skill of the same name still uses it.
Result remove_entry(const paths::Paths& paths, const model::Entry& entry);
// Publishes a new version of a saved entry. When it stays where it was (same kind, name, scope
// and project), only the tools dropped from its targets lose it and the others are edited in
// place; otherwise the old version is withdrawn first. Every file is read and edited before any
// is written: when one cannot be, nothing changes.
Result republish(const paths::Paths& paths, const model::Entry& before, const model::Entry& now);

// The text of a SKILL.md after its front matter, trimmed (the whole text when it has none).
std::string skill_body(std::string_view text);

// --- Locations and small helpers -------------------------------------------------------------

// The registry file in the data folder (named by the "kept" actions).
Path registry_file(const paths::Paths& paths);
// True when `targets` is empty or holds `tool`.
bool wants(const std::vector<model::Tool>& targets, model::Tool tool);
// ("", "skipped", "Project path is missing.", tool)
model::SyncAction skipped(model::Tool tool);
// A project entry without a project folder: none given, or the folder is gone (publishing must
// not recreate a project the user deleted just to put a config file in it).
bool project_missing(const model::Entry& entry);
// Where the tool looks for the skill folder of the entry (global or under the project).
Path skill_dir(const paths::Paths& paths, const model::Entry& entry, model::Tool tool);
// The command file "<name>.md" of the entry for the tool.
Path tool_file(const paths::Paths& paths, const model::Entry& entry, model::Tool tool);
// The hook file for the entry's scope, given the tool's global file.
Path claude_hook_file(const Path& global_file, const model::Entry& entry);
Path cursor_hook_file(const Path& global_file, const model::Entry& entry);
// The canonical copy of an owned skill: "<store>/skills/<name>".
Path canonical_skill_dir(const paths::Paths& paths, const model::Entry& entry);

// The object under `key`, created empty (replacing a non-object); `value` itself becomes an
// object first if it is not one. New keys go at the end, existing ones keep their place.
nlohmann::ordered_json& ensure_obj(nlohmann::ordered_json& value, const std::string& key);
// Drops every hook whose "command" is exactly `command` from the groups under "hooks"; a group
// left without hooks is dropped, a group that still holds other hooks stays.
void remove_claude_hook(nlohmann::ordered_json& settings, std::string_view command);
// Drops every item under "hooks" whose "command" is exactly `command`.
void remove_cursor_hook(nlohmann::ordered_json& hooks_file, std::string_view command);

// --- MCP servers -----------------------------------------------------------------------------

// True for a server reached over the network (a URL), false for one launched as a command.
bool is_remote(const model::Entry& entry);
// {"command", "args", "env" (when any), "cwd" (when set)}
nlohmann::ordered_json stdio_spec(const model::Entry& entry);
// Sets (or, with `remove`, deletes) tree["mcpServers"][name], creating "mcpServers" if needed.
void upsert_named(nlohmann::ordered_json& tree, const std::string& name, const nlohmann::ordered_json& definition,
                  bool remove);

// One writer per tool: write (remove == false) or delete the entry's server in the tool's file
// for the entry's scope. A missing project folder is a "skipped" action; removing from a missing
// file is an "absent" action.
Result write_claude_mcp(const paths::Paths& paths, const model::Entry& entry, bool remove);
Result write_cursor_mcp(const paths::Paths& paths, const model::Entry& entry, bool remove);
Result write_codex_mcp(const paths::Paths& paths, const model::Entry& entry, bool remove);
Result write_opencode_mcp(const paths::Paths& paths, const model::Entry& entry, bool remove);
// The writer of `tool` (claude, cursor, codex or opencode).
Result write_mcp(model::Tool tool, const paths::Paths& paths, const model::Entry& entry, bool remove);

// Removes a server that `host` manages itself from the other three tools and reports it as
// kept with its host; the host's own configuration is never touched.
Result repair_host_owned_mcp(const paths::Paths& paths, const model::Entry& entry, model::Tool host);

// --- Reading back ----------------------------------------------------------------------------
// What a tool holds of a saved entry, set against what publishing the entry would write there.
// Only reads. Velmora's own members count (a server's launch keys, a skill's link and its saved
// copy's name, description and body, a command file's description and body, a hook's event and
// matcher); what the user added beside them (time-outs, auto-approve lists, other hooks) does not.

// The tool files one comparison reads, each read and parsed once (many entries share one file).
class FileCache {
public:
    FileCache();
    ~FileCache();
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct Held {
    enum class State : std::uint8_t {
        Same,        // the tool holds what publishing writes (for a disabled entry: nothing of it)
        Differs,     // it holds something else (for a disabled entry: it still holds the entry)
        Absent,      // it holds nothing of the entry
        Unreadable,  // its file cannot be read or parsed (`note` says why)
        NoPlace,     // publishing writes nothing there (`note` says why: no project folder, no launch)
    };
    State state = State::Absent;
    // Differs: the members that differ, in the tool's own words ("args", "environment", "link"),
    // sorted; empty for a disabled entry the tool still holds.
    std::vector<std::string> keys;
    Path path;  // the file, link or folder looked at ("" when there is none)
    std::string note;
};

// The tools publishing writes the entry to, in the tools' order: its targets (all four when it
// names none); for a hook only Claude Code and Cursor; none for a server its host manages.
std::vector<model::Tool> published_tools(const model::Entry& entry);
// What `tool` holds of the entry. `tool` is one of `published_tools(entry)`.
Held held(const paths::Paths& paths, const model::Entry& entry, model::Tool tool, FileCache& files);
// The entry with the values `tool` holds in place of the saved ones: a server's launch values, a
// command file's or an owned skill's description and body, a hook's event and matcher. Fails when
// the tool holds nothing of the entry to take.
std::expected<model::Entry, std::string> with_tool_values(const paths::Paths& paths, const model::Entry& entry,
                                                          model::Tool tool, FileCache& files);

// --- Serialisation ---------------------------------------------------------------------------

// Serialises registry and publishing operations: one in-process lock (re-entrant on the same
// thread) plus an advisory lock on "<store>/registry.lock" across processes. Hold it for the
// whole read-modify-write. If the lock file cannot be opened, only the in-process lock is held.
class StoreLock {
public:
    explicit StoreLock(const Path& store);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    std::FILE* file_ = nullptr;
};

}  // namespace corvane::sync
