#include "registry/registry.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <system_error>

#include "paths/project_folder.h"
#include "paths/store_dir.h"
#include "sync/sync.h"

namespace registry {

namespace fs = std::filesystem;
namespace sync = corvane::sync;
using model::Entry;
using model::Kind;
using model::Scope;
using model::Tool;

namespace {

constexpr std::string_view kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr const char* kNotFound = "That entry is not in the registry.";

std::expected<void, std::string> save_unlocked(const fs::path& store, const model::Registry& reg) {
    if (auto created = paths::create_store(store); !created) return std::unexpected(created.error());
    nlohmann::json tree;
    try {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& e : reg.entries) entries.push_back(e);
        tree = nlohmann::json{{"entries", std::move(entries)}};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const fs::path file = store / "registry.json";
    if (auto w = paths::write_json(file, tree, 0600); !w) return std::unexpected(w.error());
    ::chmod(file.c_str(), 0600);
    return {};
}

// Validation and normalisation that need no file: the first six steps of saving.
std::expected<void, std::string> validate(Entry& e) {
    if (!model::valid_name(e.name))
        return std::unexpected(std::string("Use a short name of letters, numbers, dots, dashes, or underscores."));
    if (e.scope == Scope::Project) {
        const std::string project(model::trim(e.project.value_or("")));
        if (project.empty() || !fs::path(project).is_absolute())
            return std::unexpected(std::string("Project entries need an absolute project path."));
        std::error_code ec;
        if (!fs::is_directory(project, ec)) return std::unexpected(std::string("That project path is not a directory."));
        if (auto writable = paths::writable_project_folder(project); !writable) return std::unexpected(writable.error());
        e.project = project;
    } else {
        e.project.reset();
    }
    const auto host = Entry::host_tool(e);
    if (e.kind == Kind::Hook && model::trim(e.command).empty()) return std::unexpected(std::string("A hook needs a command."));
    if (e.kind == Kind::Mcp && e.transport != "http" && model::trim(e.command).empty() && !host && e.url.empty())
        return std::unexpected(std::string("An MCP server needs a command or a URL."));
    if (e.targets.empty()) e.targets.assign(Tool::all.begin(), Tool::all.end());
    if (host) e.targets = {*host};
    if (e.transport.empty()) e.transport = e.url.empty() ? "stdio" : "http";
    return {};
}

}  // namespace

std::string new_uuid() {
    std::array<unsigned char, 16> b{};
    bool filled = false;
    if (std::FILE* f = std::fopen("/dev/urandom", "rbe")) {
        filled = std::fread(b.data(), 1, b.size(), f) == b.size();
        std::fclose(f);
    }
    if (!filled) {
        std::random_device rd;
        for (auto& byte : b) byte = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::expected<model::Registry, std::string> load(const paths::Paths& paths) {
    const fs::path file = paths.store / "registry.json";
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return model::Registry{};
    auto text = paths::read_text(file);
    if (!text) return std::unexpected(text.error());
    auto tree = model::parse_json_no_duplicates(*text);
    if (!tree) return std::unexpected("registry: " + tree.error());
    auto reg = model::registry_from_json(*tree);
    if (!reg) return std::unexpected("registry: " + reg.error());
    return reg;
}

std::expected<void, std::string> save(const fs::path& store, const model::Registry& registry) {
    sync::StoreLock lock(store);
    return save_unlocked(store, registry);
}

std::expected<Entry, std::string> get(const paths::Paths& paths, const std::string& id) {
    auto reg = load(paths);
    if (!reg) return std::unexpected(reg.error());
    for (const auto& e : reg->entries)
        if (e.id == id) return e;
    return std::unexpected(std::string(kNotFound));
}

std::expected<std::vector<model::SyncAction>, std::string> delete_entry(const paths::Paths& paths, const std::string& id) {
    sync::StoreLock lock(paths.store);
    auto reg = load(paths);
    if (!reg) return std::unexpected(reg.error());
    auto it = std::find_if(reg->entries.begin(), reg->entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == reg->entries.end()) return std::unexpected(std::string(kNotFound));
    const Entry removed = *it;
    reg->entries.erase(it);
    auto actions = sync::remove_entry(paths, removed);
    if (!actions) return std::unexpected(actions.error());
    if (auto s = save_unlocked(paths.store, *reg); !s) return std::unexpected(s.error());
    return actions;
}

std::expected<std::pair<Entry, std::vector<model::SyncAction>>, std::string> save_entry(const paths::Paths& paths, Entry e,
                                                                                        bool publish) {
    if (auto v = validate(e); !v) return std::unexpected(v.error());
    sync::StoreLock lock(paths.store);
    auto reg = load(paths);
    if (!reg) return std::unexpected(reg.error());
    // One place, one entry: an edit that renames or moves an entry onto another saved entry's
    // place is refused like a new one (both would write, and remove, the same member).
    const bool clash = std::any_of(reg->entries.begin(), reg->entries.end(), [&](const Entry& s) {
        if (s.id == e.id || s.kind != e.kind || s.name != e.name || s.scope != e.scope) return false;
        if (!s.project || !e.project) return !s.project && !e.project;
        return paths::same_folder(fs::path(*s.project), fs::path(*e.project));
    });
    if (clash) return std::unexpected(std::string("An entry with that name and scope is already saved."));
    if (e.id.empty()) {
        e.id = new_uuid();
        e.created_at = model::now_stamp();
        e.owned = !(e.kind == Kind::Skill && !e.source_path.empty());
    }
    e.updated_at = model::now_stamp();

    std::vector<model::SyncAction> actions;
    e.published = publish;
    if (publish) {
        // A saved entry is republished against its saved version: tools dropped from its targets
        // lose it, the others are edited in place, and a renamed or moved entry leaves its old
        // place. All files are checked before any is written.
        auto old = std::find_if(reg->entries.begin(), reg->entries.end(), [&](const Entry& s) { return s.id == e.id; });
        auto done = old != reg->entries.end() ? sync::republish(paths, *old, e) : sync::publish(paths, e);
        if (!done) return std::unexpected(done.error());
        actions = std::move(*done);
    } else {
        actions.push_back({std::nullopt, model::display(sync::registry_file(paths)), "kept",
                           "Saved in Velmora. Existing tool settings were left unchanged."});
    }

    auto it = std::find_if(reg->entries.begin(), reg->entries.end(), [&](const Entry& s) { return s.id == e.id; });
    if (it != reg->entries.end()) *it = e;
    else reg->entries.push_back(e);
    if (auto s = save_unlocked(paths.store, *reg); !s) return std::unexpected(s.error());
    return std::make_pair(std::move(e), std::move(actions));
}

std::expected<std::vector<model::SyncAction>, std::string> apply_entry(const paths::Paths& paths, const std::string& id) {
    sync::StoreLock lock(paths.store);
    auto reg = load(paths);
    if (!reg) return std::unexpected(reg.error());
    auto it = std::find_if(reg->entries.begin(), reg->entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == reg->entries.end()) return std::unexpected(std::string(kNotFound));
    auto actions = sync::publish(paths, *it);
    if (!actions) return std::unexpected(actions.error());
    if (!it->published) {
        it->published = true;
        if (auto s = save_unlocked(paths.store, *reg); !s) return std::unexpected(s.error());
    }
    return actions;
}

void fill_blanks(std::map<std::string, std::string>& map, const std::map<std::string, std::string>& saved) {
    for (auto it = map.begin(); it != map.end();) {
        if (!it->second.empty() && it->second != kMask) {
            ++it;
            continue;
        }
        if (auto s = saved.find(it->first); s != saved.end()) {
            it->second = s->second;
            ++it;
        } else {
            it = map.erase(it);
        }
    }
}

nlohmann::json public_entry(const Entry& e) {
    nlohmann::json j;
    try {
        j = e;
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!j.is_object()) return j;
    j["env"] = nlohmann::json::object();
    j["headers"] = nlohmann::json::object();
    nlohmann::json env_keys = nlohmann::json::array();
    for (const auto& [k, v] : e.env) env_keys.push_back(k);
    nlohmann::json header_keys = nlohmann::json::array();
    for (const auto& [k, v] : e.headers) header_keys.push_back(k);
    j["env_keys"] = std::move(env_keys);
    j["header_keys"] = std::move(header_keys);
    j["authenticated"] = !e.env.empty() || !e.headers.empty();
    if (auto host = Entry::host_tool(e)) j["host_bound_to"] = *host;
    else j["host_bound_to"] = nullptr;
    return j;
}

}  // namespace registry
