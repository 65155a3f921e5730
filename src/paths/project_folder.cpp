#include "paths/project_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "paths/paths.h"

namespace paths {

namespace {

constexpr const char* kNotAProject = "That folder cannot hold a project's settings: choose a project folder you own.";

}  // namespace

std::expected<std::filesystem::path, std::string> writable_project_folder(const std::filesystem::path& folder) {
    return writable_project_folder(folder, platform());
}

std::expected<std::filesystem::path, std::string> writable_project_folder(const std::filesystem::path& folder,
                                                                          const PlatformTable& platform) {
    if (!folder.is_absolute()) return std::unexpected(std::string(kNotAProject));
    std::error_code ec;
    // Checked where it really is: "/proc/self" or a link to "/etc" is the system's folder.
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    struct stat st{};
    if (ec || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(std::string("That project folder is no longer available."));
    if (real == real.root_path() || st.st_uid != ::geteuid()) return std::unexpected(std::string(kNotAProject));
    for (const auto system : platform.system_folders)
        if (starts_with(real, std::filesystem::path(std::string(system)))) return std::unexpected(std::string(kNotAProject));
    return folder;
}

}  // namespace paths
