// The catalog and its editing routes.
#include <filesystem>
#include <optional>

#include "discover/readers.h"
#include "drift/drift.h"
#include "history/history.h"
#include "model/command_line.h"
#include "model/kind_word.h"
#include "registry/registry.h"
#include "server/catalog.h"
#include "server/handlers.h"
#include "sync/sync.h"

namespace server {

namespace sync = corvane::sync;

namespace {

nlohmann::json actions_json(const std::vector<model::SyncAction>& actions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& action : actions) list.push_back(action);
    return list;
}

ApiResult stored_answer(const std::pair<model::Entry, std::vector<model::SyncAction>>& stored) {
    return nlohmann::json{{"actions", actions_json(stored.second)}, {"entry", registry::public_entry(stored.first)}};
}

// "server github", as the history's summaries name an entry.
std::string entry_words(const model::Entry& entry) { return std::string(model::kind_word(entry.kind)) + " " + entry.name; }

ApiResult delete_and_refresh(const AppState& state, const std::string& id, const char* operation, const char* verb) {
    std::string summary = std::string(verb) + " an entry";
    if (auto saved = registry::get(*state.paths, id)) summary = std::string(verb) + " " + entry_words(*saved);
    history::ChangeScope change(*state.paths, operation, summary);
    auto actions = registry::delete_entry(*state.paths, id);
    if (!actions) return api_error(actions.error());
    change.finish(*actions, "from");
    change.close();
    refresh_fast(state);
    return nlohmann::json{{"actions", actions_json(*actions)}};
}

// A whole command line pasted into the Command field ("npx -y @scope/server") with no arguments
// given: the program and its arguments as a shell would split them, leading NAME=value words
// going into the environment. A program path with spaces that exists stays whole. None when
// the command is already one word.
std::expected<std::optional<model::CommandLine>, std::string> pasted_command_line(const model::Entry& entry) {
    if (entry.kind != model::Kind::Mcp || !entry.args.empty() || !entry.url.empty()) return std::nullopt;
    const std::string_view command = model::trim(entry.command);
    if (command.find_first_of(" \t\n\r'\"\\") == std::string_view::npos) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::path(command).is_absolute() && std::filesystem::is_regular_file(std::string(command), ec))
        return std::nullopt;
    auto split = model::split_command_line(command);
    if (!split) return std::unexpected(split.error());
    return std::optional<model::CommandLine>(std::move(*split));
}

// What the review shows of a split command line (environment values stay hidden).
nlohmann::json split_json(const model::CommandLine& line) {
    nlohmann::json env_keys = nlohmann::json::array();
    for (const auto& [key, value] : line.env) env_keys.push_back(key);
    return nlohmann::json{{"command", line.program}, {"args", line.args}, {"env_keys", std::move(env_keys)}};
}

// Saving as the editor asks: secret values the page never saw are taken from the saved entry.
std::expected<std::pair<model::Entry, std::vector<model::SyncAction>>, std::string> store(
    const AppState& state, const EntryIn& in, std::optional<model::CommandLine>* split_out = nullptr) {
    model::Entry entry = into_entry(in);
    auto split = pasted_command_line(entry);
    if (!split) return std::unexpected(split.error());
    if (*split) {
        entry.command = (*split)->program;
        entry.args = (*split)->args;
        for (const auto& [key, value] : (*split)->env) entry.env.try_emplace(key, value);
        if (split_out) *split_out = **split;
    }
    if (!entry.id.empty()) {
        if (auto saved = registry::get(*state.paths, entry.id)) {
            registry::fill_blanks(entry.env, saved->env);
            registry::fill_blanks(entry.headers, saved->headers);
            entry.created_at = saved->created_at;
            // An adopted skill stays the user's: edits reach their folder, never replace it.
            entry.owned = saved->owned;
            entry.host_bound_to = saved->host_bound_to;
            if (entry.source_path.empty()) entry.source_path = saved->source_path;
        }
    }
    return registry::save_entry(*state.paths, std::move(entry), in.apply_to_tools);
}

bool same_project(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return without_trailing_slashes(*a) == without_trailing_slashes(*b);
}

}  // namespace

std::expected<model::Entry, std::string> adopt_entry(const model::Report& report, const SlotIn& slot) {
    return adopt_entry(report, slot, [](const model::Path& file, const std::string& name) {
        return discover::read_mcp_secrets(file, name);
    });
}

ApiResult catalog(const AppState& state, const RouteRequest&) {
    auto report = cached_report(state);
    auto saved = registry::load(*state.paths);
    if (!saved) return api_error(saved.error());
    // Each saved entry against the tools' files as they are now (not the cached scan): an edit in
    // a tool shows at the next look.
    ToolStates states;
    sync::FileCache files;
    for (const auto& entry : saved->entries) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& s : drift::compare(*state.paths, entry, files)) list.push_back(drift::to_json(s));
        states[entry.id] = std::move(list);
    }
    return build_catalog(report, saved->entries, states);
}

ApiResult save_entry(const AppState& state, EntryIn in) {
    history::ChangeScope change(*state.paths, "save", "Saved " + entry_words(into_entry(in)));
    auto stored = store(state, in);
    if (!stored) return api_error(stored.error());
    change.finish(stored->second, "for", "Removed " + entry_words(into_entry(in)));
    change.close();
    return stored_answer(*stored);
}

ApiResult preview_entry(const AppState& state, EntryIn in) {
    history::ChangeScope change(*state.paths, "save", "", true);
    std::optional<model::CommandLine> split;
    auto stored = store(state, in, &split);
    if (!stored) return api_error(stored.error());
    nlohmann::json answer{{"actions", actions_json(stored->second)}, {"files", change.preview()}};
    if (split) answer["split"] = split_json(*split);
    return answer;
}

ApiResult adopt(const AppState& state, SlotIn slot) {
    auto entry = adopt_entry(cached_report(state), slot);
    if (!entry) return api_error(entry.error());
    history::ChangeScope change(*state.paths, "adopt", "Adopted " + entry_words(*entry));
    auto stored = registry::save_entry(*state.paths, std::move(*entry), false);
    if (!stored) return api_error(stored.error());
    change.close();
    return stored_answer(*stored);
}

ApiResult sync_entry(const AppState& state, const RouteRequest& request) {
    auto entry = registry::get(*state.paths, request.id);
    if (!entry) return api_error(entry.error());
    history::ChangeScope change(*state.paths, "apply", "Applied " + entry_words(*entry));
    auto actions = registry::apply_entry(*state.paths, entry->id);
    if (!actions) return api_error(actions.error());
    change.finish(*actions, "to");
    change.close();
    return nlohmann::json{{"actions", actions_json(*actions)}};
}

ApiResult take_tool_version(const AppState& state, const RouteRequest& request) {
    auto in = TakeIn::from_json(request.body);  // checked before the handler runs
    auto saved = registry::get(*state.paths, request.id);
    if (!saved) return api_error(saved.error());
    auto taken = drift::tool_version(*state.paths, *saved, in->tool);
    if (!taken) return api_error(taken.error());
    history::ChangeScope change(*state.paths, "adopt",
                                "Took " + entry_words(*saved) + " from " + std::string(in->tool.display_name()));
    auto stored = registry::save_entry(*state.paths, std::move(*taken), false);
    if (!stored) return api_error(stored.error());
    change.close();
    // Saved only: the other tools keep the version they hold until it is applied.
    stored->second = {{std::nullopt, model::display(sync::registry_file(*state.paths)), "kept",
                       std::string(in->tool.display_name()) +
                           "'s version is now the saved one. Apply to tools to copy it to the others."}};
    return stored_answer(*stored);
}

ApiResult delete_entry(const AppState& state, const RouteRequest& request) {
    return delete_and_refresh(state, request.id, "delete", "Deleted");
}

ApiResult remove_disk(const AppState& state, SlotIn slot) {
    auto report = cached_report(state);
    auto saved = registry::load(*state.paths);
    if (!saved) return api_error(saved.error());
    for (const auto& entry : saved->entries) {
        if (entry.kind == slot.kind && entry.name == slot.name && entry.scope == slot.scope &&
            same_project(entry.project, slot.project)) {
            return delete_and_refresh(state, entry.id, "remove", "Removed");
        }
    }
    auto entry = adopt_entry(report, slot);
    if (!entry) return api_error(entry.error());
    history::ChangeScope change(*state.paths, "remove", "Removed " + entry_words(*entry));
    auto actions = sync::remove_entry(*state.paths, *entry);
    if (!actions) return api_error(actions.error());
    change.finish(*actions, "from");
    change.close();
    refresh_fast(state);
    return nlohmann::json{{"actions", actions_json(*actions)}};
}

}  // namespace server
