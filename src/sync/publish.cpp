// Dispatch of publishing, and the writers for skills (links to one canonical copy), command
// files and hooks.
#include <algorithm>
#include <array>
#include <system_error>

#include "paths/change.h"
#include "paths/paths.h"
#include "sync/sync.h"

namespace corvane::sync {

namespace fs = std::filesystem;
using model::Entry;
using model::Kind;
using model::Scope;
using model::SyncAction;
using model::Tool;
using nlohmann::ordered_json;

namespace {

constexpr std::array<Tool, 4> kAllTools{Tool::Claude, Tool::Codex, Tool::OpenCode, Tool::Cursor};
constexpr const char* kBadName = "Use a short name of letters, numbers, dots, dashes, or underscores.";

bool missing_project(const Entry& e) { return project_missing(e); }

std::vector<Tool> targets_of(const Entry& e) {
    if (e.targets.empty()) return {kAllTools.begin(), kAllTools.end()};
    return e.targets;
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// A front-matter value as YAML reads it back: plain when that is safe, otherwise double-quoted.
// Unquoted, a description such as "Use when: tests fail" is invalid YAML, and Claude Code then
// drops the whole front matter (name and description) without a word; " #" would cut it short.
std::string yaml_value(const std::string& text) {
    bool plain = !text.empty();
    if (plain) {
        constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
        if (kIndicators.find(text.front()) != std::string_view::npos || text.front() == ' ' || text.back() == ' ' ||
            text.back() == ':' || text.find(": ") != std::string::npos || text.find(" #") != std::string::npos ||
            text.find(":\t") != std::string::npos || text.find("\t#") != std::string::npos)
            plain = false;
        for (unsigned char c : text)
            if (c < 0x20 && c != '\t') plain = false;
        // Words and numbers YAML would read as something other than text.
        static const char* const kSpecial[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
        const std::string lower = model::ascii_lower(text);
        for (const char* w : kSpecial)
            if (lower == w) plain = false;
        if (plain && text.find_first_not_of("0123456789.+-_eE") == std::string::npos) plain = false;
    }
    if (plain || text.empty()) return text;
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string command_file_text(const Entry& e) {
    return "---\ndescription: " + yaml_value(one_line(e.description)) + "\n---\n\n" + std::string(model::trim(e.body)) +
           "\n";
}

std::string skill_file_text(const Entry& e) {
    return "---\nname: " + yaml_value(e.name) + "\ndescription: " + yaml_value(one_line(e.description)) + "\n---\n\n" +
           std::string(model::trim(e.body)) + "\n";
}

// Reads a tool's JSON file, applies `change` and writes it back, after a backup.
template <typename Change>
std::expected<void, std::string> rewrite_json(const paths::Paths& paths, const Path& file, Change change) {
    if (auto b = paths::backup_file(paths.store, file); !b) return std::unexpected(b.error());
    auto tree = paths::read_json_ordered(file);
    if (!tree) return std::unexpected(tree.error());
    change(*tree);
    return paths::write_json(file, *tree);
}

void append_claude_hook(ordered_json& tree, const Entry& e) {
    remove_claude_hook(tree, e.command);
    ordered_json& hooks = ensure_obj(tree, "hooks");
    const std::string event = e.hook_event_claude.empty() ? "PreToolUse" : e.hook_event_claude;
    if (!hooks.contains(event) || !hooks[event].is_array()) hooks[event] = ordered_json::array();
    ordered_json group = ordered_json::object();
    group["matcher"] = e.matcher.empty() ? "*" : e.matcher;
    ordered_json hook = ordered_json::object();
    hook["type"] = "command";
    hook["command"] = e.command;
    group["hooks"] = ordered_json::array({hook});
    hooks[event].push_back(std::move(group));
}

void append_cursor_hook(ordered_json& tree, const Entry& e) {
    if (!tree.is_object()) tree = ordered_json::object();
    if (!tree.contains("version")) tree["version"] = 1;
    remove_cursor_hook(tree, e.command);
    ordered_json& hooks = ensure_obj(tree, "hooks");
    const std::string event = e.hook_event_cursor.empty() ? "beforeShellExecution" : e.hook_event_cursor;
    if (!hooks.contains(event) || !hooks[event].is_array()) hooks[event] = ordered_json::array();
    ordered_json item = ordered_json::object();
    item["command"] = e.command;
    if (!e.matcher.empty()) item["matcher"] = e.matcher;
    hooks[event].push_back(std::move(item));
}

Result write_commands(const paths::Paths& paths, const Entry& e) {
    const std::string content = command_file_text(e);
    Actions actions;
    for (Tool tool : targets_of(e)) {
        if (missing_project(e)) {
            actions.push_back(skipped(tool));
            continue;
        }
        const Path file = tool_file(paths, e, tool);
        if (auto b = paths::backup_file(paths.store, file); !b) return std::unexpected(b.error());
        if (auto w = paths::atomic_write(file, content); !w) return std::unexpected(w.error());
        actions.push_back({tool, model::display(file), "updated", "Command file written."});
    }
    return actions;
}

Result write_skill(const paths::Paths& paths, const Entry& e) {
    Actions actions;
    Path canonical;
    if (!e.owned && !e.source_path.empty()) {
        canonical = Path(e.source_path);
    } else {
        canonical = canonical_skill_dir(paths, e);
        const Path file = canonical / "SKILL.md";
        if (auto w = paths::atomic_write(file, skill_file_text(e)); !w) return std::unexpected(w.error());
        actions.push_back({std::nullopt, model::display(file), "updated", "Canonical skill"});
    }
    for (Tool tool : targets_of(e)) {
        if (missing_project(e)) {
            actions.push_back(skipped(tool));
            continue;
        }
        const Path link = skill_dir(paths, e, tool);
        const std::string shown = model::display(link);
        std::error_code ec;
        if (auto made = paths::make_folders(link.parent_path()); !made) {
            actions.push_back({tool, shown, "skipped", made.error()});
            continue;
        }
        const auto status = fs::symlink_status(link, ec);
        if (fs::is_symlink(status)) {
            // A link that already leads to the saved copy stays as it is: an adopted skill's
            // source may be the user's own link at this very place.
            std::error_code same_ec;
            if (fs::equivalent(link, canonical, same_ec) && !same_ec) {
                actions.push_back({tool, shown, "linked", "Skill directory linked to the saved copy."});
                continue;
            }
            if (auto removed = paths::remove_file(link); !removed) {
                actions.push_back({tool, shown, "skipped", removed.error()});
                continue;
            }
        } else if (fs::exists(status)) {
            actions.push_back({tool, shown, "skipped", "A real directory is already there, so it was left in place."});
            continue;
        }
        if (auto linked = paths::make_link(canonical, link); !linked) actions.push_back({tool, shown, "skipped", linked.error()});
        else actions.push_back({tool, shown, "linked", "Skill directory linked to the saved copy."});
    }
    return actions;
}

Result write_hook(const paths::Paths& paths, const Entry& e) {
    Actions actions;
    if (wants(e.targets, Tool::Claude)) {
        if (missing_project(e)) actions.push_back(skipped(Tool::Claude));
        else {
            const Path file = claude_hook_file(paths.claude_settings, e);
            auto done = rewrite_json(paths, file, [&](ordered_json& t) { append_claude_hook(t, e); });
            if (!done) return std::unexpected(done.error());
            actions.push_back({Tool::Claude, model::display(file), "updated", "Config rewritten."});
        }
    }
    if (wants(e.targets, Tool::Cursor)) {
        if (missing_project(e)) actions.push_back(skipped(Tool::Cursor));
        else {
            const Path file = cursor_hook_file(paths.cursor_hooks, e);
            auto done = rewrite_json(paths, file, [&](ordered_json& t) { append_cursor_hook(t, e); });
            if (!done) return std::unexpected(done.error());
            actions.push_back({Tool::Cursor, model::display(file), "updated", "Config rewritten."});
        }
    }
    if (wants(e.targets, Tool::Codex))
        actions.push_back({Tool::Codex, model::display(paths.codex_config), "skipped",
                           "Codex has no shared hooks file. The hook is saved here for Claude and Cursor."});
    if (wants(e.targets, Tool::OpenCode))
        actions.push_back({Tool::OpenCode, model::display(paths.opencode_config_file()), "skipped",
                           "OpenCode plugin hooks use a different format. The hook is saved here for Claude and Cursor."});
    return actions;
}

Result write_mcps(const paths::Paths& paths, const Entry& e) {
    Actions actions;
    for (Tool tool : {Tool::Claude, Tool::Cursor, Tool::Codex, Tool::OpenCode}) {
        if (!wants(e.targets, tool)) continue;
        auto done = write_mcp(tool, paths, e, false);
        if (!done) return std::unexpected(done.error());
        actions.insert(actions.end(), done->begin(), done->end());
    }
    return actions;
}

Result remove_mcps(const paths::Paths& paths, const Entry& e) {
    Actions actions;
    for (Tool tool : {Tool::Claude, Tool::Cursor, Tool::Codex, Tool::OpenCode}) {
        auto done = write_mcp(tool, paths, e, true);
        if (!done) return std::unexpected(done.error());
        actions.insert(actions.end(), done->begin(), done->end());
    }
    return actions;
}

Result remove_commands(const paths::Paths& paths, const Entry& e) {
    Actions actions;
    if (missing_project(e)) return actions;
    for (Tool tool : kAllTools) {
        const Path file = tool_file(paths, e, tool);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        if (auto removed = paths::remove_file(file); !removed) return std::unexpected(removed.error());
        actions.push_back({tool, model::display(file), "removed", "Command file removed."});
    }
    return actions;
}

Result remove_skill(const paths::Paths& paths, const Entry& e) {
    Actions actions;
    const Path canonical = canonical_skill_dir(paths, e);
    if (!missing_project(e)) {
        for (Tool tool : kAllTools) {
            const Path link = skill_dir(paths, e, tool);
            const auto owner = paths::tool_of_path(link);
            const std::string shown = model::display(link);
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(link, ec))) {
                actions.push_back({owner, shown, "absent", "No link at this path."});
                continue;
            }
            const Path target = fs::read_symlink(link, ec);
            const bool ours = !ec && (target == canonical || (!e.source_path.empty() && target == Path(e.source_path)));
            if (!ours) {
                actions.push_back({owner, shown, "skipped", "Link points somewhere else, so it was left in place."});
                continue;
            }
            if (auto removed = paths::remove_file(link)) actions.push_back({owner, shown, "removed", "Skill link removed."});
            else actions.push_back({owner, shown, "error", removed.error()});
        }
    }
    std::error_code ec;
    if (e.owned && fs::is_directory(fs::symlink_status(canonical, ec))) {
        if (auto removed = paths::remove_tree(canonical); !removed) return std::unexpected(removed.error());
        actions.push_back({std::nullopt, model::display(canonical), "removed", "Canonical skill removed."});
    }
    return actions;
}

Result remove_hook(const paths::Paths& paths, const Entry& e) {
    Actions actions;
    if (missing_project(e)) return actions;
    struct Place {
        Tool tool;
        Path file;
        void (*remove)(ordered_json&, std::string_view);
    };
    const Place places[] = {{Tool::Claude, claude_hook_file(paths.claude_settings, e), remove_claude_hook},
                            {Tool::Cursor, cursor_hook_file(paths.cursor_hooks, e), remove_cursor_hook}};
    for (const auto& place : places) {
        std::error_code ec;
        if (!fs::exists(place.file, ec)) continue;
        auto done = rewrite_json(paths, place.file, [&](ordered_json& t) { place.remove(t, e.command); });
        if (!done) return std::unexpected(done.error());
        actions.push_back({place.tool, model::display(place.file), "updated", "Config rewritten."});
    }
    return actions;
}

}  // namespace

Path registry_file(const paths::Paths& paths) { return paths.store / "registry.json"; }


bool wants(const std::vector<Tool>& targets, Tool tool) {
    return targets.empty() || std::find(targets.begin(), targets.end(), tool) != targets.end();
}

SyncAction skipped(Tool tool) { return {tool, "", "skipped", "Project path is missing."}; }

bool project_missing(const Entry& e) {
    if (e.scope != Scope::Project) return false;
    std::error_code ec;
    return !e.project || !fs::is_directory(Path(*e.project), ec);
}

Path skill_dir(const paths::Paths& paths, const Entry& e, Tool tool) {
    if (e.scope == Scope::Project) {
        const Path project(e.project.value_or(""));
        switch (tool) {
            case Tool::Claude: return project / ".claude" / "skills" / e.name;
            case Tool::Codex: return project / ".codex" / "skills" / e.name;
            case Tool::OpenCode: return project / ".opencode" / "skills" / e.name;
            case Tool::Cursor: return project / ".cursor" / "skills" / e.name;
        }
    }
    switch (tool) {
        case Tool::Claude: return paths.claude_skills / e.name;
        case Tool::Codex: return paths.codex_skills / e.name;
        case Tool::OpenCode: return paths.opencode_dir / "skills" / e.name;
        case Tool::Cursor: return paths.cursor_skills / e.name;
    }
    return {};
}

Path tool_file(const paths::Paths& paths, const Entry& e, Tool tool) {
    const std::string file = e.name + ".md";
    if (e.scope == Scope::Project) {
        const Path project(e.project.value_or(""));
        switch (tool) {
            case Tool::Claude: return project / ".claude" / "commands" / file;
            case Tool::Codex: return project / ".codex" / "prompts" / file;
            case Tool::OpenCode: return project / ".opencode" / "commands" / file;
            case Tool::Cursor: return project / ".cursor" / "commands" / file;
        }
    }
    switch (tool) {
        case Tool::Claude: return paths.claude_commands / file;
        case Tool::Codex: return paths.codex_prompts / file;
        case Tool::OpenCode: return paths.opencode_dir / "commands" / file;
        case Tool::Cursor: return paths.cursor_dir / "commands" / file;
    }
    return {};
}

Path claude_hook_file(const Path& global_file, const Entry& e) {
    if (e.scope == Scope::Project && e.project) return Path(*e.project) / ".claude" / "settings.local.json";
    return global_file;
}

Path cursor_hook_file(const Path& global_file, const Entry& e) {
    if (e.scope == Scope::Project && e.project) return Path(*e.project) / ".cursor" / "hooks.json";
    return global_file;
}

Path canonical_skill_dir(const paths::Paths& paths, const Entry& e) { return paths.store / "skills" / e.name; }

ordered_json& ensure_obj(ordered_json& value, const std::string& key) {
    if (!value.is_object()) value = ordered_json::object();
    ordered_json& slot = value[key];
    if (!slot.is_object()) slot = ordered_json::object();
    return slot;
}

void remove_claude_hook(ordered_json& settings, std::string_view command) {
    if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object()) return;
    for (auto& [event, groups] : settings["hooks"].items()) {
        if (!groups.is_array()) continue;
        ordered_json kept = ordered_json::array();
        for (auto& group : groups) {
            if (group.is_object() && group.contains("hooks") && group["hooks"].is_array()) {
                ordered_json& hooks = group["hooks"];
                const auto before = hooks.size();
                ordered_json rest = ordered_json::array();
                for (auto& h : hooks)
                    if (!(h.is_object() && h.contains("command") && h["command"] == command)) rest.push_back(h);
                if (rest.size() != before) {
                    // Other hooks of the same group belong to the user: keep them.
                    if (rest.empty()) continue;
                    hooks = std::move(rest);
                }
            }
            kept.push_back(group);
        }
        groups = std::move(kept);
    }
}

void remove_cursor_hook(ordered_json& hooks_file, std::string_view command) {
    if (!hooks_file.is_object() || !hooks_file.contains("hooks") || !hooks_file["hooks"].is_object()) return;
    for (auto& [event, items] : hooks_file["hooks"].items()) {
        if (!items.is_array()) continue;
        ordered_json kept = ordered_json::array();
        for (auto& item : items)
            if (!(item.is_object() && item.contains("command") && item["command"] == command)) kept.push_back(item);
        items = std::move(kept);
    }
}

Result write_entry(const paths::Paths& paths, const Entry& e) {
    if (!model::valid_name(e.name)) return std::unexpected(std::string(kBadName));
    StoreLock lock(paths.store);
    switch (e.kind) {
        case Kind::Tool: return write_commands(paths, e);
        case Kind::Skill: return write_skill(paths, e);
        case Kind::Hook: return write_hook(paths, e);
        case Kind::Mcp: return write_mcps(paths, e);
    }
    return Actions{};
}

Result remove_entry(const paths::Paths& paths, const Entry& e) {
    if (!model::valid_name(e.name)) return std::unexpected(std::string(kBadName));
    StoreLock lock(paths.store);
    if (auto host = Entry::host_tool(e)) return repair_host_owned_mcp(paths, e, *host);
    switch (e.kind) {
        case Kind::Mcp: return remove_mcps(paths, e);
        case Kind::Tool: return remove_commands(paths, e);
        case Kind::Skill: return remove_skill(paths, e);
        case Kind::Hook: return remove_hook(paths, e);
    }
    return Actions{};
}

Result publish(const paths::Paths& paths, const Entry& e) {
    if (!model::valid_name(e.name)) return std::unexpected(std::string(kBadName));
    StoreLock lock(paths.store);
    if (auto host = Entry::host_tool(e)) return repair_host_owned_mcp(paths, e, *host);
    if (e.kind == Kind::Mcp && model::trim(e.url).empty() && model::trim(e.command).empty())
        return Actions{{std::nullopt, "", "skipped", "This MCP has no launch command or server address, so it was not copied."}};
    if (e.enabled) return write_entry(paths, e);
    auto removed = remove_entry(paths, e);
    if (!removed) return removed;
    removed->push_back({std::nullopt, model::display(registry_file(paths)), "kept",
                        "Disabled here. Removed from tool configs until you enable it again."});
    return removed;
}

}  // namespace corvane::sync
