#include "drift/drift.h"
#include "model/kind_word.h"

#include <ostream>

#include "registry/registry.h"

namespace drift {

namespace sync = corvane::sync;
using model::Entry;
using model::Tool;
using sync::Held;

namespace {

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) out += (out.empty() ? "" : ", ") + key;
    return out;
}

// The state and its short text: what the tool holds, read against whether the saved version was
// ever published. A copy that differs from one never published is "saved in Velmora only", not
// an edit in the tool; one that matches is in sync either way.
ToolState judge(const Entry& e, Tool tool, const Held& held) {
    ToolState s{.tool = tool, .path = held.path.empty() ? std::string() : model::display(held.path)};
    const auto not_published = [&] {
        s.state = State::NotPublished;
        s.text = "Saved in Velmora only.";
    };
    switch (held.state) {
        case Held::State::Same:
            s.state = State::InSync;
            s.text = e.enabled ? "In sync." : "Off, and not in the tool.";
            break;
        case Held::State::Differs:
            if (!e.published) {
                not_published();
                break;
            }
            s.state = State::Edited;
            s.keys = held.keys;
            s.can_take = held.keys != std::vector<std::string>{"link"};
            if (!e.enabled) s.text = "Off in Velmora, but the tool still has it.";
            else if (held.keys == std::vector<std::string>{"link"}) s.text = "The tool's folder is not Velmora's copy.";
            else if (held.keys.empty()) s.text = "Edited in the tool.";
            else s.text = "Edited in the tool (" + joined(held.keys) + ").";
            break;
        case Held::State::Absent:
            if (!e.published) {
                not_published();
                break;
            }
            s.state = State::Missing;
            s.text = "Taken out of the tool.";
            break;
        case Held::State::Unreadable:
            // The tool cannot read it either: whatever Velmora wrote there is not in effect.
            s.state = State::Edited;
            s.text = held.note;
            break;
        case Held::State::NoPlace:
            if (!e.published) {
                not_published();
                break;
            }
            s.state = State::Missing;
            s.text = held.note;
            break;
    }
    return s;
}

// "server github", "skill review (project /home/u/app)"
std::string entry_label(const Entry& e) {
    std::string label = std::string(model::kind_word(e.kind)) + " " + e.name;
    if (e.scope == model::Scope::Project) label += " (project " + e.project.value_or("") + ")";
    return label;
}

}  // namespace

std::string_view word(State state) {
    switch (state) {
        case State::InSync: return "in_sync";
        case State::Edited: return "edited";
        case State::Missing: return "missing";
        case State::NotPublished: return "not_published";
    }
    return "in_sync";
}

std::vector<ToolState> compare(const paths::Paths& paths, const Entry& entry, sync::FileCache& files) {
    std::vector<ToolState> out;
    for (Tool tool : sync::published_tools(entry)) out.push_back(judge(entry, tool, sync::held(paths, entry, tool, files)));
    return out;
}

nlohmann::json to_json(const ToolState& s) {
    return nlohmann::json{{"tool", s.tool},   {"state", word(s.state)}, {"keys", s.keys},
                          {"text", s.text},   {"path", s.path},         {"can_take", s.can_take}};
}

std::expected<Entry, std::string> tool_version(const paths::Paths& paths, const Entry& entry, Tool tool) {
    const auto tools = sync::published_tools(entry);
    if (std::find(tools.begin(), tools.end(), tool) == tools.end())
        return std::unexpected("Velmora does not publish this entry to " + std::string(tool.display_name()) + ".");
    sync::FileCache files;
    return sync::with_tool_values(paths, entry, tool, files);
}

int check_command(const paths::Paths& paths, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const bool as_json = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !as_json) {
        err << "Usage: corvane check [--json]\n";
        return 2;
    }
    auto reg = registry::load(paths);
    if (!reg) {
        err << reg.error() << "\n";
        return 2;
    }
    sync::FileCache files;
    nlohmann::json drifted = nlohmann::json::array();
    std::string lines;
    for (const Entry& e : reg->entries) {
        for (const ToolState& s : compare(paths, e, files)) {
            if (s.state == State::InSync) continue;
            lines += entry_label(e) + " in " + std::string(s.tool.display_name()) + ": " + s.text + "\n";
            nlohmann::json item = to_json(s);
            item["id"] = e.id;
            item["kind"] = e.kind;
            item["name"] = e.name;
            item["scope"] = e.scope;
            item["project"] = e.project ? nlohmann::json(*e.project) : nlohmann::json(nullptr);
            drifted.push_back(std::move(item));
        }
    }
    const std::size_t checked = reg->entries.size();
    const bool in_sync = drifted.empty();
    if (as_json) {
        out << nlohmann::json{{"checked", checked}, {"drift", std::move(drifted)}, {"in_sync", in_sync}}.dump(2) << "\n";
    } else if (!in_sync) {
        out << lines;
    } else if (checked == 0) {
        out << "No saved entries to check.\n";
    } else if (checked == 1) {
        out << "The saved entry is in sync with its tools.\n";
    } else {
        out << "All " << checked << " saved entries are in sync with their tools.\n";
    }
    out.flush();
    return in_sync ? 0 : 1;
}

}  // namespace drift
