// The data folder holds the registry, transcripts' index and backups of the user's tool files:
// only its owner may enter it, and Velmora's own files in it are readable by the owner only.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

#include "paths/paths.h"

namespace paths {

// Creates the data folder (missing parents get the usual modes) with mode 0700. An existing
// folder that others may enter is narrowed to 0700; a failure to narrow it is not an error.
std::expected<void, std::string> create_store(const Path& store);

// Narrows the modes of Velmora's own files in the data folder (those that exist) to 0600, and
// everything inside "backups" and "history" (folders to 0700, files to 0600 at most). Links are
// neither followed nor changed.
void tighten_store_files(const Path& store);

// "<store>/<name>" (backups, history), created with the data folder as create_store makes it,
// private to the user (0700) whatever the umask; an existing looser folder is narrowed. A link
// there is used as it is, not changed.
std::expected<Path, std::string> private_store_folder(const Path& store, const std::string& name);

// Opens (creating when missing) a file of the data folder for appending, mode 0600, narrowing a
// looser existing one; null on failure. For the files other modules open themselves (the lock
// file, the index database before SQLite creates its companions with the same mode).
std::FILE* open_private_file(const Path& file);

}  // namespace paths
