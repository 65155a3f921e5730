// Dispatch of publishing, and the writers for skills (links to one canonical copy), command
// files and hooks.
#include <algorithm>
#include <array>
#include <system_error>

#include "model/kind_word.h"
#include "paths/change.h"
#include "paths/paths.h"
#include "sync/file_cache.h"
#include "sync/plan.h"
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
    // An empty value would read as null, and OpenCode then refuses its whole configuration.
    if (text.empty()) return "\"\"";
    if (plain) return text;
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


using paths::json_edit::Document;
using paths::json_edit::Pointer;

// Tools an operation may touch: the entry's targets, narrowed by `only` when given.
bool touches(const Entry& e, Tool tool, const std::vector<Tool>* only) {
    if (!wants(e.targets, tool)) return false;
    return !only || std::find(only->begin(), only->end(), tool) != only->end();
}

std::string command_of(const ordered_json& hook) {
    if (!hook.is_object()) return {};
    const auto it = hook.find("command");
    return it != hook.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes every hook whose command is exactly `command` out of the event arrays under "hooks".
// Claude Code groups hooks: a group left without hooks goes, one that still holds others stays.
std::expected<void, std::string> drop_hook(Document& doc, std::string_view command, bool grouped) {
    const ordered_json value = doc.value();
    const auto hooks = value.find("hooks");
    if (hooks == value.end() || !hooks->is_object()) return {};
    for (const auto& [event, items] : hooks->items()) {
        if (!items.is_array()) continue;
        for (std::size_t i = items.size(); i-- > 0;) {
            const ordered_json& item = items[i];
            const Pointer at{std::string("hooks"), event, i};
            if (!grouped) {
                if (command_of(item) == command)
                    if (auto r = doc.erase(at); !r) return r;
                continue;
            }
            if (!item.is_object() || !item.contains("hooks") || !item["hooks"].is_array()) continue;
            const ordered_json& inner = item["hooks"];
            std::vector<std::size_t> matching;
            for (std::size_t j = 0; j < inner.size(); ++j)
                if (command_of(inner[j]) == command) matching.push_back(j);
            if (matching.empty()) continue;
            if (matching.size() == inner.size()) {
                if (auto r = doc.erase(at); !r) return r;
                continue;
            }
            for (auto j = matching.rbegin(); j != matching.rend(); ++j) {
                Pointer inner_at = at;
                inner_at.emplace_back(std::string("hooks"));
                inner_at.emplace_back(*j);
                if (auto r = doc.erase(inner_at); !r) return r;
            }
        }
    }
    return {};
}

ordered_json claude_group(const Entry& e) {
    ordered_json group = ordered_json::object();
    group["matcher"] = e.matcher.empty() ? "*" : e.matcher;
    ordered_json hook = ordered_json::object();
    hook["type"] = "command";
    hook["command"] = e.command;
    group["hooks"] = ordered_json::array({hook});
    return group;
}

ordered_json cursor_item(const Entry& e) {
    ordered_json item = ordered_json::object();
    item["command"] = e.command;
    if (!e.matcher.empty()) item["matcher"] = e.matcher;
    return item;
}

// Puts the hook last in its event's array, unless it already stands there as it would be written.
std::expected<void, std::string> put_hook(Document& doc, const Entry& e, bool grouped) {
    const std::string event = grouped ? (e.hook_event_claude.empty() ? "PreToolUse" : e.hook_event_claude)
                                      : (e.hook_event_cursor.empty() ? "beforeShellExecution" : e.hook_event_cursor);
    const ordered_json item = grouped ? claude_group(e) : cursor_item(e);
    if (!grouped && !doc.value().contains("version"))
        if (auto r = doc.set({std::string("version")}, 1); !r) return r;
    const ordered_json& value = doc.value();
    if (value.contains("hooks") && value["hooks"].is_object() && value["hooks"].contains(event)) {
        const ordered_json& list = value["hooks"][event];
        if (list.is_array() && !list.empty() && list.back() == item) {
            // Already in place: only other copies of the same command go.
            ordered_json others = list;
            others.erase(others.size() - 1);
            bool elsewhere = false;
            for (const auto& [ev, items] : value["hooks"].items())
                if (items.is_array())
                    for (std::size_t i = 0; i < items.size(); ++i) {
                        if (ev == event && i + 1 == items.size()) continue;
                        const auto& it = items[i];
                        if (grouped ? it.is_object() && it.contains("hooks") && it["hooks"].is_array() &&
                                          std::any_of(it["hooks"].begin(), it["hooks"].end(),
                                                      [&](const ordered_json& h) { return command_of(h) == e.command; })
                                    : command_of(it) == e.command)
                            elsewhere = true;
                    }
            if (!elsewhere) return {};
        }
    }
    if (auto r = drop_hook(doc, e.command, grouped); !r) return r;
    return doc.append({std::string("hooks"), event}, item);
}

std::expected<void, std::string> plan_commands(Plan& plan, const Entry& e) {
    const std::string content = command_file_text(e);
    for (Tool tool : targets_of(e)) {
        if (missing_project(e)) {
            plan.actions.push_back(skipped(tool));
            continue;
        }
        const Path file = tool_file(plan.paths, e, tool);
        auto changed = plan.batch.add(file, [content](const std::string&, bool) { return content; });
        if (!changed) return std::unexpected(changed.error());
        if (*changed) plan.actions.push_back({tool, model::display(file), "updated", "Command file written."});
        else plan.actions.push_back({tool, model::display(file), "kept", kUpToDate});
    }
    return {};
}

bool same_link_target(const Path& link, const Path& canonical) {
    std::error_code ec;
    const Path target = fs::read_symlink(link, ec);
    if (ec) return false;
    if (target == canonical) return true;
    std::error_code same_ec;
    return fs::equivalent(link, canonical, same_ec) && !same_ec;
}

// The folder an adopted skill really lives in: a skill folder kept as a link (into a dotfiles
// checkout, a folder of the user's own) is the folder it leads to.
Path user_skill_folder(const Entry& e) {
    std::error_code ec;
    Path real = fs::weakly_canonical(Path(e.source_path), ec);
    return ec ? Path(e.source_path) : real;
}

// The place an adopted skill was found at: it is the user's, never replaced or removed.
bool is_skill_origin(const Entry& e, const Path& place) {
    return !e.owned && !e.source_path.empty() && paths::same_folder(place, Path(e.source_path));
}

// The lines of a SKILL.md front matter: [begin, end) of the lines between the "---" fences, and
// where the body starts. None when the text has no front matter.
struct FrontMatter {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t body = 0;
};

std::optional<FrontMatter> front_matter(std::string_view text) {
    const auto next_line = [&](std::size_t at) {
        const auto nl = text.find('\n', at);
        return nl == std::string_view::npos ? text.size() : nl + 1;
    };
    const auto is_fence = [&](std::size_t at) {
        std::string_view line = text.substr(at, next_line(at) - at);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        return line == "---";
    };
    if (text.empty() || !is_fence(0)) return std::nullopt;
    for (std::size_t at = next_line(0); at < text.size(); at = next_line(at))
        if (is_fence(at)) return FrontMatter{next_line(0), at, next_line(at)};
    return std::nullopt;
}

// The user's SKILL.md with only what the edit changed: the description line (with any lines that
// continue it) and the body. Every other front-matter line, and the file's line endings before
// the body, stay as the user wrote them.
std::string edit_user_skill(std::string text, const Entry& before, const Entry& now) {
    const bool new_description = one_line(before.description) != one_line(now.description);
    const bool new_body = model::trim(before.body) != model::trim(now.body);
    const std::string body = std::string(model::trim(now.body)) + "\n";
    auto fm = front_matter(text);
    if (!fm) {
        if (!new_description && !new_body) return text;
        // No front matter to keep: the tools need one to see a skill at all.
        return skill_file_text(now);
    }
    if (new_body) {
        // Blank lines between the fence and the body stay.
        std::size_t start = fm->body;
        while (start < text.size() && (text[start] == '\n' || text[start] == '\r')) ++start;
        text.replace(start, std::string::npos, body);
    }
    if (new_description) {
        const std::string line = "description: " + yaml_value(one_line(now.description));
        std::size_t at = fm->begin;
        std::optional<std::pair<std::size_t, std::size_t>> found;
        while (at < fm->end) {
            std::size_t next = text.find('\n', at);
            next = next == std::string::npos ? text.size() : next + 1;
            if (text.compare(at, 12, "description:") == 0) {
                // A folded or quoted value goes on over the indented lines after it.
                std::size_t stop = next;
                while (stop < fm->end && (text[stop] == ' ' || text[stop] == '\t')) {
                    const std::size_t nl = text.find('\n', stop);
                    stop = nl == std::string::npos ? text.size() : nl + 1;
                }
                found = std::pair{at, stop};
                break;
            }
            at = next;
        }
        const std::string eol = text.compare(fm->begin > 1 ? fm->begin - 2 : 0, 2, "\r\n") == 0 ? "\r\n" : "\n";
        if (found) text.replace(found->first, found->second - found->first, line + eol);
        else text.insert(fm->end, line + eol);
    }
    return text;
}

std::expected<void, std::string> plan_skill(Plan& plan, const Entry& e) {
    Path canonical;
    if (!e.owned && !e.source_path.empty()) {
        // The user's own skill: an edit reaches their SKILL.md (through a link where the folder is
        // one), and the other tools are linked to their folder.
        canonical = user_skill_folder(e);
        if (plan.before && plan.before->id == e.id) {
            const Path file = Path(e.source_path) / "SKILL.md";
            const Entry before = *plan.before;
            auto changed = plan.batch.add(file, [before, e](const std::string& text, bool exists) -> std::expected<std::string, std::string> {
                if (!exists) return skill_file_text(e);
                return edit_user_skill(text, before, e);
            });
            if (!changed) return std::unexpected(changed.error());
            if (*changed) plan.actions.push_back({std::nullopt, model::display(file), "updated", "Skill file updated."});
        }
    } else {
        canonical = canonical_skill_dir(plan.paths, e);
        const Path file = canonical / "SKILL.md";
        const std::string content = skill_file_text(e);
        auto changed = plan.batch.add(file, [content](const std::string&, bool) { return content; });
        if (!changed) return std::unexpected(changed.error());
        plan.actions.push_back({std::nullopt, model::display(file), "updated", "Canonical skill"});
    }
    for (Tool tool : targets_of(e)) {
        if (missing_project(e)) {
            plan.actions.push_back(skipped(tool));
            continue;
        }
        const Path link = skill_dir(plan.paths, e, tool);
        if (is_skill_origin(e, link)) {
            plan.actions.push_back({tool, model::display(link), "kept", "Your own skill folder stays in place."});
            continue;
        }
        const std::size_t slot = plan.actions.size();
        plan.actions.push_back({tool, model::display(link), "linked", "Skill directory linked to the saved copy."});
        const Path store = plan.paths.store;
        plan.after.push_back([=](Actions& actions) -> std::expected<void, std::string> {
            SyncAction& action = actions[slot];
            std::error_code ec;
            if (auto made = paths::make_folders(link.parent_path()); !made) {
                action = {tool, model::display(link), "skipped", made.error()};
                return {};
            }
            const auto status = fs::symlink_status(link, ec);
            if (fs::is_symlink(status)) {
                // A link that already leads to the saved copy stays as it is: an adopted skill's
                // source may be the user's own link at this very place.
                if (same_link_target(link, canonical)) return {};
                // Someone else's link is recorded before it is replaced.
                if (auto b = paths::backup_entry(store, link); !b) {
                    action = {tool, model::display(link), "skipped", b.error()};
                    return {};
                }
                if (auto removed = paths::remove_file(link); !removed) {
                    action = {tool, model::display(link), "skipped", removed.error()};
                    return {};
                }
            } else if (fs::exists(status)) {
                action = {tool, model::display(link), "skipped", "A real directory is already there, so it was left in place."};
                return {};
            }
            if (auto linked = paths::make_link(canonical, link); !linked)
                action = {tool, model::display(link), "skipped", linked.error()};
            return {};
        });
    }
    return {};
}

// Where a hook lives in each tool: Claude Code groups hooks under a matcher, Cursor lists them.
struct HookPlace {
    Tool tool;
    Path file;
    bool grouped;
};

std::array<HookPlace, 2> hook_places(const Plan& plan, const Entry& e) {
    return {{{Tool::Claude, claude_hook_file(plan.paths.claude_settings, e), true},
             {Tool::Cursor, cursor_hook_file(plan.paths.cursor_hooks, e), false}}};
}

std::expected<void, std::string> plan_hook(Plan& plan, const Entry& e) {
    for (const auto& place : hook_places(plan, e)) {
        if (!wants(e.targets, place.tool)) continue;
        if (missing_project(e)) {
            plan.actions.push_back(skipped(place.tool));
            continue;
        }
        auto changed = plan_json(plan, place.file, [e, grouped = place.grouped](Document& doc) { return put_hook(doc, e, grouped); });
        if (!changed) return std::unexpected(changed.error());
        if (*changed) plan.actions.push_back({place.tool, model::display(place.file), "updated", "Config rewritten."});
        else plan.actions.push_back({place.tool, model::display(place.file), "kept", kUpToDate});
    }
    if (wants(e.targets, Tool::Codex))
        plan.actions.push_back({Tool::Codex, model::display(plan.paths.codex_config), "skipped",
                                "Codex has no shared hooks file. The hook is saved here for Claude and Cursor."});
    if (wants(e.targets, Tool::OpenCode))
        plan.actions.push_back({Tool::OpenCode, model::display(plan.paths.opencode_config_file()), "skipped",
                                "OpenCode plugin hooks use a different format. The hook is saved here for Claude and Cursor."});
    return {};
}

std::expected<void, std::string> plan_write(Plan& plan, const Entry& e) {
    switch (e.kind) {
        case Kind::Tool: return plan_commands(plan, e);
        case Kind::Skill: return plan_skill(plan, e);
        case Kind::Hook: return plan_hook(plan, e);
        case Kind::Mcp:
            for (Tool tool : {Tool::Claude, Tool::Cursor, Tool::Codex, Tool::OpenCode}) {
                if (!wants(e.targets, tool)) continue;
                if (auto p = plan_mcp(plan, tool, e, false); !p) return p;
            }
            return {};
    }
    return {};
}

// True while another saved skill keeps its canonical copy in the same folder (a global and a
// project skill of one name share it). An unreadable registry counts as "in use".
bool canonical_in_use(const paths::Paths& paths, const Entry& e) {
    const Path file = registry_file(paths);
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    auto text = paths::read_text(file);
    if (!text) return true;
    auto tree = model::parse_json_no_duplicates(*text);
    if (!tree) return true;
    auto reg = model::registry_from_json(*tree);
    if (!reg) return true;
    return std::any_of(reg->entries.begin(), reg->entries.end(), [&](const Entry& other) {
        return other.id != e.id && other.kind == Kind::Skill && other.owned && other.name == e.name;
    });
}

// Withdraws the entry from the tools in `only` (all its places when null). Only what the entry
// put there goes: its targets' files, and skill links that lead to its own copy.
std::expected<void, std::string> plan_remove(Plan& plan, const Entry& e, const std::vector<Tool>* only) {
    switch (e.kind) {
        case Kind::Mcp:
            for (Tool tool : {Tool::Claude, Tool::Cursor, Tool::Codex, Tool::OpenCode}) {
                if (!touches(e, tool, only)) continue;
                if (auto p = plan_mcp(plan, tool, e, true); !p) return p;
            }
            return {};
        case Kind::Tool: {
            if (missing_project(e)) return {};
            for (Tool tool : kAllTools) {
                if (!touches(e, tool, only)) continue;
                const Path file = tool_file(plan.paths, e, tool);
                std::error_code ec;
                if (!fs::is_regular_file(file, ec)) continue;
                const std::size_t slot = plan.actions.size();
                plan.actions.push_back({tool, model::display(file), "removed", "Command file removed."});
                const Path store = plan.paths.store;
                plan.after.push_back([=](Actions&) -> std::expected<void, std::string> {
                    if (auto b = paths::backup_file(store, file); !b) return std::unexpected(b.error());
                    if (auto removed = paths::remove_file(file); !removed) return std::unexpected(removed.error());
                    (void)slot;
                    return {};
                });
            }
            return {};
        }
        case Kind::Skill: {
            const Path canonical = canonical_skill_dir(plan.paths, e);
            if (!missing_project(e)) {
                for (Tool tool : kAllTools) {
                    if (only && std::find(only->begin(), only->end(), tool) == only->end()) continue;
                    const Path link = skill_dir(plan.paths, e, tool);
                    const auto owner = paths::tool_of_path(link);
                    const std::string shown = model::display(link);
                    if (is_skill_origin(e, link)) {
                        plan.actions.push_back({owner, shown, "kept", "Your own skill folder stays in place."});
                        continue;
                    }
                    std::error_code ec;
                    if (!fs::is_symlink(fs::symlink_status(link, ec))) {
                        plan.actions.push_back({owner, shown, "absent", "No link at this path."});
                        continue;
                    }
                    const Path target = fs::read_symlink(link, ec);
                    const bool ours = !ec && (target == canonical || (!e.source_path.empty() && (target == Path(e.source_path) ||
                                                                                                 target == user_skill_folder(e))));
                    if (!ours) {
                        plan.actions.push_back({owner, shown, "skipped", "Link points somewhere else, so it was left in place."});
                        continue;
                    }
                    const std::size_t slot = plan.actions.size();
                    plan.actions.push_back({owner, shown, "removed", "Skill link removed."});
                    plan.after.push_back([=](Actions& actions) -> std::expected<void, std::string> {
                        if (auto removed = paths::remove_file(link); !removed)
                            actions[slot] = {owner, shown, "error", removed.error()};
                        return {};
                    });
                }
            }
            std::error_code ec;
            if (!only && e.owned && fs::is_directory(fs::symlink_status(canonical, ec)) && !canonical_in_use(plan.paths, e)) {
                plan.actions.push_back({std::nullopt, model::display(canonical), "removed", "Canonical skill removed."});
                plan.after.push_back([canonical](Actions&) -> std::expected<void, std::string> {
                    return paths::remove_tree(canonical);
                });
            }
            return {};
        }
        case Kind::Hook: {
            if (missing_project(e)) return {};
            for (const auto& place : hook_places(plan, e)) {
                if (!touches(e, place.tool, only)) continue;
                std::error_code ec;
                if (!fs::exists(place.file, ec)) continue;
                const std::string command = e.command;
                auto changed = plan_json(plan, place.file, [command, grouped = place.grouped](Document& doc) {
                    return drop_hook(doc, command, grouped);
                });
                if (!changed) return std::unexpected(changed.error());
                if (*changed) plan.actions.push_back({place.tool, model::display(place.file), "removed", "Hook removed."});
                else plan.actions.push_back({place.tool, model::display(place.file), "absent", kNothingToRemove});
            }
            return {};
        }
    }
    return {};
}

std::expected<void, std::string> plan_publish(Plan& plan, const Entry& e) {
    if (auto host = Entry::host_tool(e)) return plan_repair_host_owned(plan, e, *host);
    if (e.kind == Kind::Mcp && model::trim(e.url).empty() && model::trim(e.command).empty()) {
        plan.actions.push_back({std::nullopt, "", "skipped", "This MCP has no launch command or server address, so it was not copied."});
        return {};
    }
    if (e.enabled) return plan_write(plan, e);
    if (auto r = plan_remove(plan, e, nullptr); !r) return r;
    plan.actions.push_back({std::nullopt, model::display(registry_file(plan.paths)), "kept",
                            "Disabled here. Removed from tool configs until you enable it again."});
    return {};
}

// True when the saved version `before` sits somewhere `now` will not overwrite: another name,
// kind, scope or project, or (for a hook) another command.
bool moved(const Entry& before, const Entry& now) {
    if (before.kind != now.kind || before.name != now.name || before.scope != now.scope) return true;
    if (before.project.has_value() != now.project.has_value()) return true;
    if (before.project && !paths::same_folder(Path(*before.project), Path(*now.project))) return true;
    if (before.kind == Kind::Hook && before.command != now.command) return true;
    if (Entry::host_tool(before) != Entry::host_tool(now)) return true;
    return false;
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
    const std::optional<Path> project = e.scope == Scope::Project ? std::optional<Path>(e.project.value_or("")) : std::nullopt;
    return paths::command_folder(paths, tool, project) / (e.name + ".md");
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

Result Plan::commit() {
    if (auto c = batch.commit(); !c) return std::unexpected(c.error());
    for (auto& step : after)
        if (auto r = step(actions); !r) return std::unexpected(r.error());
    return std::move(actions);
}

std::expected<std::string, std::string> edit_json_text(const Path& file, const std::string& text, const JsonChange& change) {
    return paths::json_edit::edit(text, {.trailing_commas = paths::accepts_trailing_commas(file)}, change);
}

std::expected<bool, std::string> plan_json(Plan& plan, const Path& file, JsonChange change, std::optional<mode_t> new_file_mode) {
    return plan.batch.add(
        file, [file, change = std::move(change)](const std::string& text, bool) { return edit_json_text(file, text, change); },
        new_file_mode);
}

std::string skill_body(std::string_view text) {
    auto next_line = [&](std::size_t at) {
        const auto nl = text.find('\n', at);
        return nl == std::string_view::npos ? text.size() : nl + 1;
    };
    auto line = [&](std::size_t at) {
        std::string_view l = text.substr(at, next_line(at) - at);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        return l;
    };
    std::size_t body = 0;
    if (line(0) == "---") {
        for (std::size_t at = next_line(0); at < text.size(); at = next_line(at))
            if (line(at) == "---") {
                body = next_line(at);
                break;
            }
    }
    return std::string(model::trim(text.substr(body)));
}

Result write_entry(const paths::Paths& paths, const Entry& e) {
    if (!model::valid_name(e.name)) return std::unexpected(std::string(kBadName));
    StoreLock lock(paths.store);
    Plan plan(paths);
    if (auto p = plan_write(plan, e); !p) return std::unexpected(p.error());
    return plan.commit();
}

Result remove_entry(const paths::Paths& paths, const Entry& e) {
    if (!model::valid_name(e.name)) return std::unexpected(std::string(kBadName));
    StoreLock lock(paths.store);
    Plan plan(paths);
    if (auto host = Entry::host_tool(e)) {
        if (auto p = plan_repair_host_owned(plan, e, *host); !p) return std::unexpected(p.error());
    } else if (auto p = plan_remove(plan, e, nullptr); !p) {
        return std::unexpected(p.error());
    }
    return plan.commit();
}

Result publish(const paths::Paths& paths, const Entry& e) {
    if (!model::valid_name(e.name)) return std::unexpected(std::string(kBadName));
    StoreLock lock(paths.store);
    Plan plan(paths);
    if (auto p = plan_publish(plan, e); !p) return std::unexpected(p.error());
    return plan.commit();
}

Result republish(const paths::Paths& paths, const Entry& before, const Entry& now) {
    if (!model::valid_name(now.name) || !model::valid_name(before.name)) return std::unexpected(std::string(kBadName));
    StoreLock lock(paths.store);
    Plan plan(paths);
    plan.before = &before;
    if (moved(before, now)) {
        // Somewhere else now: the old copy goes from everywhere it was.
        if (auto host = Entry::host_tool(before); !host)
            if (auto p = plan_remove(plan, before, nullptr); !p) return std::unexpected(p.error());
    } else if (!Entry::host_tool(now)) {
        // Same place: only the tools dropped from the targets lose it; the others are edited.
        std::vector<Tool> dropped;
        for (Tool tool : kAllTools)
            if (wants(before.targets, tool) && !wants(now.targets, tool)) dropped.push_back(tool);
        if (!dropped.empty())
            if (auto p = plan_remove(plan, before, &dropped); !p) return std::unexpected(p.error());
    }
    if (auto p = plan_publish(plan, now); !p) return std::unexpected(p.error());
    return plan.commit();
}

// --- Reading back ------------------------------------------------------------------------------

namespace {

using Files = FileCache::Impl;

std::string nothing_to_take(const Entry& e, Tool tool) {
    return std::string(tool.display_name()) + " does not have this " + std::string(model::kind_word(e.kind)) +
           ", so there is nothing to take.";
}

// A front-matter value as the tools read it: plain text trimmed (indented lines after it folded
// in), a double-quoted value with its escapes, a single-quoted one with '' for a quote. "" when
// the text has no such key.
std::string front_matter_value(std::string_view text, std::string_view key) {
    const auto fm = front_matter(text);
    if (!fm) return {};
    const auto line_at = [&](std::size_t at) {
        const auto nl = text.find('\n', at);
        return std::pair{text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at),
                         nl == std::string_view::npos ? text.size() : nl + 1};
    };
    for (std::size_t at = fm->begin; at < fm->end;) {
        auto [line, next] = line_at(at);
        at = next;
        if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") continue;
        std::string value(model::trim(line.substr(key.size() + 1)));
        if (value.starts_with('"')) {
            try {
                const auto parsed = nlohmann::json::parse(value);
                if (parsed.is_string()) return parsed.get<std::string>();
            } catch (const nlohmann::json::exception&) {
            }
            return value;
        }
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            std::string out;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                out.push_back(value[i]);
                if (value[i] == '\'' && value[i + 1] == '\'') ++i;
            }
            return out;
        }
        // A block value ("description: >") starts on the next line.
        if (value == ">" || value == "|" || value == ">-" || value == "|-") value.clear();
        while (at < fm->end && (text[at] == ' ' || text[at] == '\t')) {
            auto [more, after] = line_at(at);
            value += (value.empty() ? "" : " ") + std::string(model::trim(more));
            at = after;
        }
        return value;
    }
    return {};
}

// The parts of a SKILL.md or command file Velmora writes that differ from the entry's.
std::vector<std::string> text_differences(std::string_view text, const Entry& e, bool named) {
    std::vector<std::string> keys;
    if (front_matter_value(text, "description") != one_line(e.description)) keys.emplace_back("description");
    if (named && front_matter_value(text, "name") != e.name) keys.emplace_back("name");
    if (skill_body(text) != model::trim(e.body)) keys.emplace_back("body");
    std::sort(keys.begin(), keys.end());
    return keys;
}

Held held_command(const paths::Paths& paths, const Entry& e, Tool tool, Files& files) {
    const Path file = tool_file(paths, e, tool);
    std::error_code ec;
    const bool there = fs::is_regular_file(file, ec);
    if (!e.enabled) return {there ? Held::State::Differs : Held::State::Same, {}, file, ""};
    if (!fs::exists(fs::symlink_status(file, ec))) return {Held::State::Absent, {}, file, ""};
    const auto& read = files.text(file);
    if (!read.exists) return {Held::State::Absent, {}, file, ""};
    if (!read.error.empty()) return {Held::State::Unreadable, {}, file, read.error};
    auto keys = text_differences(read.value, e, false);
    return {keys.empty() ? Held::State::Same : Held::State::Differs, std::move(keys), file, ""};
}

// The folder the entry's skill links lead to: the saved copy, or the user's own folder.
Path skill_source(const paths::Paths& paths, const Entry& e) {
    return !e.owned && !e.source_path.empty() ? user_skill_folder(e) : canonical_skill_dir(paths, e);
}

// Whether the place leads to the entry's skill folder (a link, or the user's folder itself).
bool skill_ours(const paths::Paths& paths, const Entry& e, const Path& place) {
    std::error_code ec;
    if (is_skill_origin(e, place)) return fs::is_directory(place, ec);
    if (!fs::is_symlink(fs::symlink_status(place, ec))) return false;
    if (same_link_target(place, skill_source(paths, e))) return true;
    const Path target = fs::read_symlink(place, ec);
    return !ec && !e.source_path.empty() && target == Path(e.source_path);
}

Held held_skill(const paths::Paths& paths, const Entry& e, Tool tool, Files& files) {
    const Path place = skill_dir(paths, e, tool);
    std::error_code ec;
    const bool ours = skill_ours(paths, e, place);
    // The user's own folder stays where it is, whatever the entry's switch says.
    if (!e.enabled) return {ours && !is_skill_origin(e, place) ? Held::State::Differs : Held::State::Same, {}, place, ""};
    if (!fs::exists(fs::symlink_status(place, ec))) return {Held::State::Absent, {}, place, ""};
    if (!ours) return {Held::State::Differs, {"link"}, place, ""};
    const auto& read = files.text(place / "SKILL.md");
    if (!read.exists) return {Held::State::Absent, {}, place, ""};
    if (!read.error.empty()) return {Held::State::Unreadable, {}, place, read.error};
    // An adopted skill's text is the user's own; only an owned copy's text is Velmora's.
    if (!e.owned) return {Held::State::Same, {}, place, ""};
    auto keys = text_differences(read.value, e, true);
    return {keys.empty() ? Held::State::Same : Held::State::Differs, std::move(keys), place, ""};
}

// One place a hook's command stands in a hooks file.
struct HookAt {
    std::string event;
    std::optional<std::string> matcher;
    std::string type;
};

std::vector<HookAt> hooks_at(const nlohmann::json& file, const std::string& command, bool grouped) {
    std::vector<HookAt> out;
    const auto hooks = file.is_object() ? file.find("hooks") : file.end();
    if (!file.is_object() || hooks == file.end() || !hooks->is_object()) return out;
    const auto text = [](const nlohmann::json& v, const char* key) -> std::optional<std::string> {
        const auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    for (const auto& [event, items] : hooks->items()) {
        if (!items.is_array()) continue;
        for (const auto& item : items) {
            if (!item.is_object()) continue;
            if (!grouped) {
                if (text(item, "command") == command) out.push_back({event, text(item, "matcher"), ""});
                continue;
            }
            const auto inner = item.find("hooks");
            if (inner == item.end() || !inner->is_array()) continue;
            for (const auto& hook : *inner)
                if (hook.is_object() && text(hook, "command") == command)
                    out.push_back({event, text(item, "matcher"), text(hook, "type").value_or("")});
        }
    }
    return out;
}

// The hook as the writer puts it.
HookAt intended_hook(const Entry& e, bool grouped) {
    if (grouped)
        return {e.hook_event_claude.empty() ? "PreToolUse" : e.hook_event_claude, e.matcher.empty() ? "*" : e.matcher,
                "command"};
    return {e.hook_event_cursor.empty() ? "beforeShellExecution" : e.hook_event_cursor,
            e.matcher.empty() ? std::nullopt : std::optional(e.matcher), ""};
}

std::vector<std::string> hook_differences(const HookAt& want, const HookAt& have) {
    std::vector<std::string> keys;
    if (have.event != want.event) keys.emplace_back("event");
    if (have.matcher != want.matcher) keys.emplace_back("matcher");
    if (have.type != want.type) keys.emplace_back("type");
    return keys;
}

struct HookFile {
    Path file;
    bool grouped = false;
};

HookFile hook_file(const paths::Paths& paths, const Entry& e, Tool tool) {
    if (tool == Tool::Claude) return {claude_hook_file(paths.claude_settings, e), true};
    return {cursor_hook_file(paths.cursor_hooks, e), false};
}

Held held_hook(const paths::Paths& paths, const Entry& e, Tool tool, Files& files) {
    const auto [file, grouped] = hook_file(paths, e, tool);
    const auto& read = files.json(file);
    if (!read.error.empty()) return {Held::State::Unreadable, {}, file, read.error};
    const auto found = read.exists ? hooks_at(read.value, e.command, grouped) : std::vector<HookAt>{};
    if (!e.enabled) return {found.empty() ? Held::State::Same : Held::State::Differs, {}, file, ""};
    if (found.empty()) return {Held::State::Absent, {}, file, ""};
    const HookAt want = intended_hook(e, grouped);
    for (const auto& at : found)
        if (hook_differences(want, at).empty()) return {Held::State::Same, {}, file, ""};
    return {Held::State::Differs, hook_differences(want, found.front()), file, ""};
}

}  // namespace

std::vector<Tool> published_tools(const Entry& e) {
    std::vector<Tool> tools;
    if (Entry::host_tool(e)) return tools;
    for (Tool tool : kAllTools) {
        if (!wants(e.targets, tool)) continue;
        if (e.kind == Kind::Hook && tool != Tool::Claude && tool != Tool::Cursor) continue;
        tools.push_back(tool);
    }
    return tools;
}

Held held(const paths::Paths& paths, const Entry& e, Tool tool, FileCache& cache) {
    Files& files = cache.impl();
    if (e.kind == Kind::Mcp) return held_mcp(paths, e, tool, files);
    if (missing_project(e)) return {Held::State::NoPlace, {}, "", skipped(tool).detail};
    switch (e.kind) {
        case Kind::Tool: return held_command(paths, e, tool, files);
        case Kind::Skill: return held_skill(paths, e, tool, files);
        case Kind::Hook: return held_hook(paths, e, tool, files);
        case Kind::Mcp: break;
    }
    return {};
}

std::expected<Entry, std::string> with_tool_values(const paths::Paths& paths, const Entry& e, Tool tool, FileCache& cache) {
    Files& files = cache.impl();
    if (e.kind == Kind::Mcp) return mcp_values(paths, e, tool, files);
    if (missing_project(e)) return std::unexpected(nothing_to_take(e, tool));
    Entry out = e;
    out.enabled = true;
    switch (e.kind) {
        case Kind::Tool:
        case Kind::Skill: {
            Path file = tool_file(paths, e, tool);
            if (e.kind == Kind::Skill) {
                const Path place = skill_dir(paths, e, tool);
                if (!e.owned)
                    return std::unexpected(std::string("This skill is a folder of your own; Velmora keeps only links to it, so there is nothing to take."));
                std::error_code ec;
                if (fs::exists(fs::symlink_status(place, ec)) && !skill_ours(paths, e, place))
                    return std::unexpected("The skill folder in " + std::string(tool.display_name()) +
                                           " is not Velmora's copy, so there is nothing to take.");
                file = place / "SKILL.md";
            }
            const auto& read = files.text(file);
            if (!read.error.empty()) return std::unexpected(read.error);
            if (!read.exists) return std::unexpected(nothing_to_take(e, tool));
            out.description = front_matter_value(read.value, "description");
            out.body = skill_body(read.value);
            return out;
        }
        case Kind::Hook: {
            const auto [file, grouped] = hook_file(paths, e, tool);
            const auto& read = files.json(file);
            if (!read.error.empty()) return std::unexpected(read.error);
            const auto found = read.exists ? hooks_at(read.value, e.command, grouped) : std::vector<HookAt>{};
            if (found.empty()) return std::unexpected(nothing_to_take(e, tool));
            (grouped ? out.hook_event_claude : out.hook_event_cursor) = found.front().event;
            out.matcher = found.front().matcher.value_or("");
            return out;
        }
        case Kind::Mcp: break;
    }
    return out;
}

}  // namespace corvane::sync
