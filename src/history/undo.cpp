// Undoing a change: check every file first, then put each back, recording the undo as a change.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <ostream>

#include "history/history.h"
#include "history/internal.h"
#include "paths/change.h"
#include "sync/sync.h"

namespace history {

namespace sync = corvane::sync;
using nlohmann::json;
using namespace detail;

namespace {

using T = State::Type;

bool matches(const State& now, const State& recorded) {
    if (now.type != recorded.type) return false;
    switch (now.type) {
        // A file that is now reached through another link (or a link where the file stood) is
        // not the file the change left, whatever its bytes: undo would write elsewhere.
        case T::File: return now.size == recorded.size && now.sha256 == recorded.sha256 && now.via == recorded.via;
        case T::Link: return now.target == recorded.target;
        default: return true;
    }
}

// A file is compared through a link (configs kept in a dotfiles repository); a link as itself.
bool follows(const FileRecord& f) {
    return f.after.type == T::File || (f.after.type == T::None && f.before.type == T::File);
}


// The registry is undone entry by entry, so that a later save of another entry does not stand in
// the way: only the entries this change touched must still be as it left them.
struct RegistryPlan {
    bool conflict = false;
    bool write = false;
    bool remove = false;
    json result;
};

std::map<std::string, std::pair<std::size_t, json>> by_id(const json& tree) {
    std::map<std::string, std::pair<std::size_t, json>> out;
    if (!tree.is_object() || !tree.contains("entries") || !tree["entries"].is_array()) return out;
    std::size_t i = 0;
    for (const auto& e : tree["entries"]) {
        if (e.is_object() && e.contains("id") && e["id"].is_string()) out[e["id"].get<std::string>()] = {i, e};
        ++i;
    }
    return out;
}

std::expected<std::optional<RegistryPlan>, std::string> plan_registry(const paths::Paths& paths, const Change& change,
                                                                     std::size_t index) {
    const FileRecord& f = change.files[index];
    std::optional<std::string> before = std::string();
    if (f.before.type != T::None) {
        auto copy = before_bytes(paths, change, index);
        if (!copy) return std::unexpected(copy.error());
        before = std::move(*copy);
    }
    std::optional<std::string> after;
    if (f.after.type == T::File) {
        auto copy = after_bytes(paths, change, index);
        if (!copy) return std::unexpected(copy.error());
        after = std::move(*copy);
    }
    if (!before || !after) return std::optional<RegistryPlan>{};  // compare the whole file instead
    const auto parse = [](const std::string& text) {
        json tree = text.empty() ? json{{"entries", json::array()}} : json::parse(text, nullptr, false);
        return tree.is_discarded() ? json{{"entries", json::array()}} : tree;
    };
    const json b = parse(*before), a = parse(*after);
    const auto current_text = read_bytes(registry_path(paths));
    const json now = parse(current_text.value_or(""));
    const auto bs = by_id(b), as = by_id(a), ns = by_id(now);
    std::vector<std::string> touched;
    for (const auto* side : {&bs, &as})
        for (const auto& [id, value] : *side) {
            const auto x = bs.find(id), y = as.find(id);
            const bool same = x != bs.end() && y != as.end() && x->second.second == y->second.second;
            if (!same && std::find(touched.begin(), touched.end(), id) == touched.end()) touched.push_back(id);
        }
    RegistryPlan plan;
    json entries = now.contains("entries") && now["entries"].is_array() ? now["entries"] : json::array();
    for (const auto& id : touched) {
        const auto y = as.find(id), n = ns.find(id);
        const bool still = (y == as.end() && n == ns.end()) ||
                           (y != as.end() && n != ns.end() && y->second.second == n->second.second);
        if (!still) plan.conflict = true;
    }
    if (plan.conflict) return plan;
    // Entries go back in the order they stood before the change, so each lands on its old place.
    std::stable_sort(touched.begin(), touched.end(), [&](const std::string& l, const std::string& r) {
        const auto x = bs.find(l), y = bs.find(r);
        const std::size_t lx = x == bs.end() ? SIZE_MAX : x->second.first, ry = y == bs.end() ? SIZE_MAX : y->second.first;
        return lx < ry;
    });
    for (const auto& id : touched) {
        auto pos = std::find_if(entries.begin(), entries.end(), [&](const json& e) { return e.value("id", "") == id; });
        const auto x = bs.find(id);
        if (x == bs.end()) {
            if (pos != entries.end()) entries.erase(pos);
        } else if (pos != entries.end()) {
            *pos = x->second.second;
        } else {
            const std::size_t at = std::min(x->second.first, entries.size());
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), x->second.second);
        }
    }
    plan.result = json{{"entries", entries}};
    if (f.before.type == T::None && entries.empty()) plan.remove = current_text.has_value();
    else plan.write = !current_text || plan.result != now;
    return plan;
}

std::expected<void, std::string> restore(const paths::Paths& paths, const Change& change, std::size_t index) {
    const FileRecord& f = change.files[index];
    const paths::Path p(f.path);
    const State now = current_state(p, follows(f));
    if (matches(now, f.before)) return {};
    switch (f.before.type) {
        case T::None:
            if (now.type == T::Folder) {
                auto removed = paths::remove_empty_folder(p);
                if (!removed) return std::unexpected(removed.error());
                return {};
            }
            return paths::remove_file(p);
        case T::File: {
            auto bytes = before_bytes(paths, change, index);
            if (!bytes) return std::unexpected(bytes.error());
            if (!*bytes) return std::unexpected("The copy of " + f.path + " made before this change is missing.");
            if (now.type == T::Link && !follows(f))
                if (auto removed = paths::remove_file(p); !removed) return removed;
            return paths::atomic_write(p, **bytes, f.before.mode & 0777);
        }
        case T::Link:
            if (now.type == T::Folder) {
                auto removed = paths::remove_empty_folder(p);
                if (!removed) return std::unexpected(removed.error());
            } else if (now.type != T::None) {
                if (auto removed = paths::remove_file(p); !removed) return removed;
            }
            if (auto made = paths::make_folders(p.parent_path()); !made) return made;
            return paths::make_link(paths::Path(f.before.target), p);
        case T::Folder: return paths::make_folders(p);
    }
    return {};
}

}  // namespace

std::expected<Change, std::string> undo(const paths::Paths& paths, const std::string& id) {
    sync::StoreLock lock(paths.store);
    auto change = load(paths, id);
    if (!change) return std::unexpected(change.error());
    if (!change->undoable) return std::unexpected(std::string("This change cannot be undone."));
    // Its files are already back; undoing the undo makes it live again.
    if (!change->undone_by.empty()) return std::unexpected(std::string("This change has already been undone."));

    // Every file is checked before anything is put back.
    std::vector<std::string> changed, lost;
    std::map<std::size_t, RegistryPlan> registry_plans;
    const paths::Path registry = registry_path(paths);
    for (std::size_t i = 0; i < change->files.size(); ++i) {
        const FileRecord& f = change->files[i];
        if (paths::Path(f.path) == registry) {
            auto plan = plan_registry(paths, *change, i);
            if (!plan) return std::unexpected(plan.error());
            if (*plan) {
                if ((*plan)->conflict) changed.push_back(f.path);
                else registry_plans[i] = std::move(**plan);
                continue;
            }
        }
        const State now = current_state(paths::Path(f.path), follows(f));
        if (!matches(now, f.after) && !matches(now, f.before)) {
            changed.push_back(f.path);
        } else if (f.before.type == T::File && !matches(now, f.before)) {
            auto copy = before_bytes(paths, *change, i);
            if (!copy) return std::unexpected(copy.error());
            if (!*copy) lost.push_back(f.path);
        }
    }
    const auto joined = [](const std::vector<std::string>& list) {
        std::string out;
        for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
        return out;
    };
    if (!changed.empty()) return std::unexpected(joined(changed) + " changed after this change; nothing was restored.");
    if (!lost.empty())
        return std::unexpected("The copy of " + joined(lost) + " made before this change is missing; nothing was restored.");

    ChangeScope scope(paths, "undo", bounded_summary("Undid: " + change->summary));
    std::optional<std::string> failure;
    for (std::size_t k = change->files.size(); k-- > 0;) {
        std::expected<void, std::string> done;
        if (auto plan = registry_plans.find(k); plan != registry_plans.end()) {
            if (plan->second.remove) done = paths::remove_file(registry);
            else if (plan->second.write) done = paths::write_json(registry, plan->second.result, 0600);
        } else {
            done = restore(paths, *change, k);
        }
        if (!done) {
            failure = done.error();
            break;
        }
    }
    std::vector<model::SyncAction> actions;
    for (const auto& f : change->files)
        if (f.tool) actions.push_back({*f.tool, f.path, "updated", ""});
    scope.finish(actions, "");
    const auto new_id = scope.close();
    if (failure) return std::unexpected(*failure);
    if (!new_id) return std::unexpected(std::string("Every file of this change is already as it was before."));
    auto undone = load(paths, *new_id);
    if (!undone) return std::unexpected(undone.error());
    undone->undo_of = change->id;
    (void)save_change(paths, *undone);
    change->undone_by = *new_id;
    (void)save_change(paths, *change);
    if (!change->undo_of.empty())
        if (auto original = load(paths, change->undo_of); original && original->undone_by == change->id) {
            original->undone_by.clear();
            (void)save_change(paths, *original);
        }
    return *undone;
}

int history_command(const paths::Paths& paths, std::ostream& out, std::ostream&) {
    sync::StoreLock lock(paths.store);
    const auto changes = list(paths, std::nullopt, 20);
    if (changes.empty()) {
        out << "No changes yet.\n";
        return 0;
    }
    for (const auto& c : changes) {
        // "2026-12-15T07:35:12+01:00" is shown in this computer's time, "2026-12-15 07:35" here.
        std::string when = c.time.size() >= 16 ? c.time.substr(0, 16) : c.time;
        if (when.size() > 10) when[10] = ' ';
        if (const auto moment = parse_rfc3339(c.time)) {
            std::tm local{};
            char buf[32];
            if (localtime_r(&*moment, &local) && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) > 0) when = buf;
        }
        // A summary is text from a file anyone may edit: no control character reaches the terminal.
        out << printable(c.id) << "  " << printable(when) << "  " << printable(c.summary);
        if (!c.undoable) out << " (cannot be undone)";
        else if (!c.undone_by.empty()) out << " (undone)";
        else if (!c.complete) out << " (interrupted)";
        out << "\n";
    }
    return 0;
}

int undo_command(const paths::Paths& paths, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0].empty()) {
        err << "Name the change to undo: corvane undo ID (see corvane history).\n";
        return 1;
    }
    auto done = undo(paths, args[0]);
    if (!done) {
        err << printable(done.error()) << "\n";
        return 1;
    }
    out << printable(done->summary) << "\n";
    return 0;
}

}  // namespace history
