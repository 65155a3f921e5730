#include "permissions/collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include "paths/walk.h"
#include "permissions/spelling.h"

namespace permissions {

namespace fs = std::filesystem;
using model::PermissionEffect;
using model::PermissionSource;
using model::Scope;
using model::Tool;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

const nlohmann::json* object_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end()) return nullptr;
    return &*it;
}

const std::string* string_member(const nlohmann::json& value, std::string_view key) {
    const auto* member = object_member(value, key);
    return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// The text elements of the arrays "allow", "ask" and "deny", in that order.
void push_effect_arrays(model::Report& report, const nlohmann::json& object, Tool tool, Scope scope,
                        const std::optional<model::Path>& project, const model::Path& path) {
    static constexpr std::array<std::pair<std::string_view, PermissionEffect::Value>, 3> kArrays{
        {{"allow", PermissionEffect::Allow}, {"ask", PermissionEffect::Ask}, {"deny", PermissionEffect::Deny}}};
    for (const auto& [key, effect] : kArrays) {
        const auto* array = object_member(object, key);
        if (!array || !array->is_array()) continue;
        for (const auto& element : *array)
            if (element.is_string()) push(report, effect, element.get_ref<const std::string&>(), tool, scope, project, path);
    }
}

// Cursor's lists "allow" and "deny" in Claude Code's spelling where there is one; an entry that is
// not a Cursor permission (Cursor ignores it, and it has no "ask" list) gives no hit.
void push_cursor_lists(model::Report& report, const nlohmann::json& object, Scope scope,
                       const std::optional<model::Path>& project, const model::Path& path) {
    static constexpr std::array<std::pair<std::string_view, PermissionEffect::Value>, 2> kLists{
        {{"allow", PermissionEffect::Allow}, {"deny", PermissionEffect::Deny}}};
    for (const auto& [key, effect] : kLists) {
        const auto* array = object_member(object, key);
        if (!array || !array->is_array()) continue;
        for (const auto& element : *array) {
            if (!element.is_string()) continue;
            const auto meaning = read_cursor(element.get_ref<const std::string&>());
            if (!meaning) continue;
            const auto text = claude_spelling(*meaning);
            push(report, effect, text ? *text : meaning->first, Tool::Cursor, scope, project, path);
        }
    }
}

// Reads at most `max_lines` lines through a buffered stream and hands each to `fn`. Only a
// regular file is read: one swapped for a FIFO after listing must not block the scan.
void for_each_line(const fs::path& file, std::size_t max_lines, const std::function<void(const std::string&)>& fn) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::FILE* in = ::fdopen(fd, "r");
    if (!in) {
        ::close(fd);
        return;
    }
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::string line;
    for (std::size_t n = 0; n < max_lines; ++n) {
        const ssize_t got = ::getline(&buffer, &capacity, in);
        if (got < 0) break;
        line.assign(buffer, static_cast<std::size_t>(got));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        fn(line);
    }
    std::free(buffer);
    std::fclose(in);
}

// Regular ".jsonl" files below `root` (links not followed), at most `max_files`, in walk order.
// `max_depth` counts levels below the root (a file directly in it is at depth 1); < 0: no limit.
// A folder that vanishes or cannot be read is passed by; the walk goes on.
std::vector<fs::path> transcript_files(const fs::path& root, int max_depth, std::size_t max_files) {
    std::vector<fs::path> files;
    if (max_files == 0) return files;
    paths::walk_tree(root, [&](const paths::WalkEntry& entry) {
        if (entry.directory)
            return max_depth < 0 || entry.depth < static_cast<std::size_t>(max_depth) ? paths::WalkStep::Enter
                                                                                     : paths::WalkStep::Skip;
        if (entry.path.extension() == ".jsonl") files.push_back(entry.path);
        return files.size() < max_files ? paths::WalkStep::Enter : paths::WalkStep::Stop;
    });
    return files;
}

// A transcript line as a JSON value, or null when it is not JSON. Lines that cannot hold what
// the caller looks for are not parsed: transcripts carry long tool outputs.
nlohmann::json parse_line(const std::string& line, std::string_view must_contain) {
    if (line.find(must_contain) == std::string::npos) return nullptr;
    return nlohmann::json::parse(line, nullptr, false);
}

PermissionEffect session_mode_effect(std::string_view mode) {
    const std::string m = model::ascii_lower(model::trim(mode));
    // Claude Code writes the modes in camel case ("acceptEdits", "bypassPermissions").
    if (m == "auto" || m == "accept-edits" || m == "acceptedits" || m == "bypasspermissions" ||
        m == "bypass-permissions")
        return PermissionEffect::Allow;
    if (m == "deny" || m == "reject") return PermissionEffect::Deny;
    return PermissionEffect::Ask;
}

std::string special_place(const nlohmann::json& path_object) {
    const auto* value = object_member(path_object, "value");
    const std::string* kind = value ? string_member(*value, "kind") : nullptr;
    if (!kind) return "a system location";
    if (*kind == "root") return "your home folder";
    if (*kind == "tmpdir" || *kind == "slash_tmp") return "temporary files";
    return human_mode(*kind);
}

void collect_codex_line(model::Report& report, const fs::path& file, const nlohmann::json& line) {
    const auto* payload = object_member(line, "payload");
    const auto* settings = payload ? object_member(*payload, "thread_settings") : nullptr;
    if (!settings || !settings->is_object()) return;

    Scope scope = Scope::Global;
    std::optional<model::Path> project;
    if (const auto* cwd = string_member(*settings, "cwd")) {
        std::error_code ec;
        if (fs::is_directory(*cwd, ec)) {
            scope = Scope::Project;
            project = model::Path(*cwd);
        }
    }
    const auto push_session = [&](PermissionEffect effect, std::string_view rule) {
        push_with_source(report, effect, rule, Tool::Codex, scope, project, file, PermissionSource::Session);
    };

    if (const auto* policy = string_member(*settings, "approval_policy"))
        push_session(codex_policy_effect(*policy), "Approval: " + human_mode(*policy));

    const auto* profile = object_member(*settings, "permission_profile");
    const auto* file_system = profile && profile->is_object() ? object_member(*profile, "file_system") : nullptr;
    const auto* entries = file_system && file_system->is_object() ? object_member(*file_system, "entries") : nullptr;
    if (!entries || !entries->is_array()) return;
    for (const auto& entry : *entries) {
        const auto* access = string_member(entry, "access");
        if (!access) continue;
        std::string_view label;
        if (*access == "write") label = "Write";
        else if (*access == "read") label = "Read";
        else continue;
        const auto* path_object = object_member(entry, "path");
        if (!path_object || !path_object->is_object()) continue;
        const auto* type = string_member(*path_object, "type");
        if (!type) continue;
        std::string place;
        if (*type == "special") {
            place = special_place(*path_object);
        } else if (*type == "path") {
            const auto* text = string_member(*path_object, "path");
            place = text ? session_path_label(*text) : "a folder";
        } else {
            continue;
        }
        push_session(PermissionEffect::Allow, std::string(label) + ": " + place);
    }
}

}  // namespace

void push_with_source(model::Report& report, PermissionEffect effect, std::string_view rule, Tool tool, Scope scope,
                      const std::optional<model::Path>& project, const model::Path& path, PermissionSource source) {
    const std::string_view text = model::trim(rule);
    if (text.empty() || text.size() > kMaxRuleBytes) return;
    report.permissions.push_back(model::PermissionHit{
        .effect = effect,
        .rule = std::string(text),
        .source = source,
        .tool = tool,
        .scope = scope,
        .project = project,
        .path = path,
    });
}

void push(model::Report& report, PermissionEffect effect, std::string_view rule, Tool tool, Scope scope,
          const std::optional<model::Path>& project, const model::Path& path) {
    push_with_source(report, effect, rule, tool, scope, project, path, PermissionSource::Rule);
}

std::string human_mode(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '-' || c == '_') c = ' ';
    return out;
}

PermissionEffect codex_policy_effect(std::string_view text) {
    const std::string t = model::ascii_lower(model::trim(text));
    if (t == "never" || t == "full-auto") return PermissionEffect::Allow;
    if (t == "deny" || t == "reject") return PermissionEffect::Deny;
    return PermissionEffect::Ask;
}

std::string session_path_label(std::string_view path_text) {
    // Like a path's file name: separators and "." components do not count, ".." has no name.
    std::string_view last;
    std::string_view rest = path_text;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (last.empty() || last == "..") return std::string(path_text);
    return std::string(last);
}

void collect_value(model::Report& report, const model::Path& path, Tool tool, Scope scope,
                   const std::optional<model::Path>& project, const nlohmann::json& value) {
    if (const auto* permissions = object_member(value, "permissions"); permissions && permissions->is_object()) {
        if (tool == Tool::Cursor) push_cursor_lists(report, *permissions, scope, project, path);
        else push_effect_arrays(report, *permissions, tool, scope, project, path);
    }

    const auto* permission = object_member(value, "permission");
    if (!permission || !permission->is_object()) return;
    push_effect_arrays(report, *permission, tool, scope, project, path);
    const auto effect_of = [](const nlohmann::json& text) {
        return text.is_string() ? PermissionEffect::parse(text.get_ref<const std::string&>()) : std::nullopt;
    };
    for (const auto& [key, entry] : permission->items()) {
        if (entry.is_object()) {
            // Patterns under a key ("bash": {"git *": "allow"}): those with a translation.
            for (const auto& [pattern, effect_text] : entry.items())
                if (const auto effect = effect_of(effect_text))
                    if (const auto meaning = read_opencode(key, pattern))
                        push(report, *effect, *claude_spelling(*meaning), tool, scope, project, path);
            continue;
        }
        const auto effect = effect_of(entry);
        if (!effect) continue;
        if (const auto meaning = read_opencode(key, "*")) push(report, *effect, *claude_spelling(*meaning), tool, scope, project, path);
        // A key no tool can be named after ("Bash(ls)") matches nothing in OpenCode.
        else if (key.find_first_of("( )") == std::string::npos) push(report, *effect, key, tool, scope, project, path);
    }
}

void collect_json(model::Report& report, const model::Path& path, const nlohmann::json& value) {
    const auto tool = paths::tool_of_path(path);
    if (!tool) return;
    const auto [scope, project] = paths::locate(path, report.home);
    collect_value(report, path, *tool, scope, project, value);

    if (!ends_with(path.native(), ".claude.json")) return;
    const auto* projects = object_member(value, "projects");
    if (!projects || !projects->is_object()) return;
    for (const auto& [key, project_value] : projects->items())
        collect_value(report, path, Tool::Claude, Scope::Project, model::Path(key), project_value);
}

void collect_codex_policy_table(model::Report& report, const model::Path& path, const toml::table& table, Scope scope,
                                const std::optional<model::Path>& project) {
    const auto push_policy = [&](PermissionEffect effect, std::string_view rule) {
        push_with_source(report, effect, rule, Tool::Codex, scope, project, path, PermissionSource::Remembered);
    };
    if (const auto* policy = table.get_as<std::string>("approval_policy"))
        push_policy(codex_policy_effect(policy->get()), "Approval: " + human_mode(policy->get()));
    if (const auto* mode = table.get_as<std::string>("sandbox_mode"))
        push_policy(PermissionEffect::Ask, "Sandbox: " + human_mode(mode->get()));
    if (const auto* trust = table.get_as<std::string>("trust_level"); trust && model::ascii_lower(trust->get()) == "trusted")
        push_policy(PermissionEffect::Allow, "Trusted project");
}

void collect_codex_policies(model::Report& report, const model::Path& path, std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const std::exception&) {
        return;
    }
    collect_codex_policy_table(report, path, root, Scope::Global, std::nullopt);
    const auto* projects = root.get_as<toml::table>("projects");
    if (!projects) return;
    for (const auto& [key, node] : *projects)
        if (const auto* table = node.as_table())
            collect_codex_policy_table(report, path, *table, Scope::Project, model::Path(std::string(key.str())));
}

void collect_claude_remembered(model::Report& report, const paths::Paths& paths) {
    const auto state = paths::read_json(paths.claude_json);
    if (!state) return;
    const auto* projects = object_member(*state, "projects");
    if (!projects || !projects->is_object()) return;

    std::map<std::string, model::Path, std::less<>> project_of_session;
    for (const auto& [key, project] : projects->items()) {
        if (const auto* session = string_member(project, "lastSessionId")) project_of_session[*session] = model::Path(key);
        const auto* allowed = object_member(project, "allowedTools");
        if (!allowed || !allowed->is_array()) continue;
        for (const auto& tool_rule : *allowed)
            if (tool_rule.is_string())
                push_with_source(report, PermissionEffect::Allow, tool_rule.get_ref<const std::string&>(), Tool::Claude,
                                 Scope::Project, model::Path(key), paths.claude_json, PermissionSource::Remembered);
    }

    for (const auto& file : transcript_files(paths.claude_dir / "projects", kClaudeTranscriptDepth, kMaxTranscriptFiles)) {
        for_each_line(file, kMaxTranscriptLines, [&](const std::string& text) {
            const auto line = parse_line(text, "permission-mode");
            if (!line.is_object()) return;
            const auto* type = string_member(line, "type");
            const auto* mode = string_member(line, "permissionMode");
            if (!type || *type != "permission-mode" || !mode) return;
            const auto* session = string_member(line, "sessionId");
            const auto found = project_of_session.find(session ? std::string_view(*session) : std::string_view());
            const bool known = found != project_of_session.end();
            push_with_source(report, session_mode_effect(*mode), "Session mode: " + human_mode(*mode), Tool::Claude,
                             known ? Scope::Project : Scope::Global,
                             known ? std::optional<model::Path>(found->second) : std::nullopt, file,
                             PermissionSource::Session);
        });
    }
}

void collect_codex_session_policies(model::Report& report, const paths::Paths& paths) {
    for (const auto& file : transcript_files(paths.codex_home / "sessions", -1, kMaxTranscriptFiles)) {
        for_each_line(file, kMaxTranscriptLines, [&](const std::string& text) {
            const auto line = parse_line(text, "thread_settings");
            if (!line.is_discarded()) collect_codex_line(report, file, line);
        });
    }
}

}  // namespace permissions
