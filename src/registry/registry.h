// The registry: Velmora's own list of saved entries in "<store>/registry.json" (mode 0600).
// Every operation reads the file afresh and writes it back whole; saves and deletes are
// serialised within the process and, through a lock file, across processes.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "paths/paths.h"

namespace registry {

// The saved list; a missing file is an empty registry. Errors: the system's text, or
// "registry: " + the parser's message for a file that is not a valid registry.
std::expected<model::Registry, std::string> load(const paths::Paths& paths);
// Writes "<store>/registry.json" atomically, keys sorted, mode 0600 (creates the folder).
std::expected<void, std::string> save(const std::filesystem::path& store, const model::Registry& registry);
// A copy of the entry with this id, or "That entry is not in the registry."
std::expected<model::Entry, std::string> get(const paths::Paths& paths, const std::string& id);
// Takes the entry out of every tool, then out of the registry; returns what removal did. When
// removal fails the entry stays saved.
std::expected<std::vector<model::SyncAction>, std::string> delete_entry(const paths::Paths& paths, const std::string& id);
// Validates, stamps and stores the entry (new entries get an id), publishing it first when
// `publish` is set; the stored entry records whether it was. Returns the entry as stored and
// the actions.
std::expected<std::pair<model::Entry, std::vector<model::SyncAction>>, std::string> save_entry(const paths::Paths& paths,
                                                                                               model::Entry entry,
                                                                                               bool publish);
// Publishes the saved entry with this id as it is saved ("Apply to tools") and records it as
// published; returns what publishing did.
std::expected<std::vector<model::SyncAction>, std::string> apply_entry(const paths::Paths& paths, const std::string& id);
// Restores secret values the page sent back blank (or as the eight-bullet mask) from the saved
// map; a blank key without a saved value is dropped; keys only in `saved` are not added.
void fill_blanks(std::map<std::string, std::string>& map, const std::map<std::string, std::string>& saved);
// The entry as the page may see it: env and headers emptied, their names in "env_keys" and
// "header_keys", "authenticated", and "host_bound_to" from `Entry::host_tool`.
nlohmann::json public_entry(const model::Entry& entry);

// A random version-4 UUID in lower-case hyphenated form.
std::string new_uuid();

}  // namespace registry
