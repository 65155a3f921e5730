// Which folders Velmora may write a project's configuration into.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "paths/platform.h"

namespace paths {

// The project folder as written to: a directory (reached through links as the tools reach it)
// that the user owns and that is neither the root nor inside one of the system's folders.
// The error is the message the page shows.
std::expected<std::filesystem::path, std::string> writable_project_folder(const std::filesystem::path& folder);
std::expected<std::filesystem::path, std::string> writable_project_folder(const std::filesystem::path& folder,
                                                                          const PlatformTable& platform);

}  // namespace paths
