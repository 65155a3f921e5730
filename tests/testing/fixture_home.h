// A throw-away home folder for tests: created empty under the temporary folder, removed after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "paths/paths.h"

namespace testing_support {

class FixtureHome {
public:
    FixtureHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = std::filesystem::canonical(pattern);
    }
    ~FixtureHome() {
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }
    FixtureHome(const FixtureHome&) = delete;
    FixtureHome& operator=(const FixtureHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Locations resolved as if HOME were this folder (no CODEX_HOME, no OPENCODE_CONFIG_DIR, no
    // XDG variables). The system's own folders (/usr/bin, /opt, /Applications) are taken below
    // system_root(), so what is installed on the machine running the tests never shows.
    paths::Paths paths() const {
        auto p = paths::Paths::for_home(root_);
        p.system_root = system_root();
        return p;
    }
    // A hidden folder of the home, so the deep scan never walks it.
    std::filesystem::path system_root() const { return root_ / ".system-root"; }

    // Writes a file (relative to the home unless absolute), creating its folders.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        const auto path = relative.is_absolute() ? relative : root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }
    std::filesystem::path mkdir(const std::filesystem::path& relative) const {
        const auto path = relative.is_absolute() ? relative : root_ / relative;
        std::filesystem::create_directories(path);
        return path;
    }
    std::filesystem::path symlink(const std::filesystem::path& target, const std::filesystem::path& relative_link) const {
        const auto link = relative_link.is_absolute() ? relative_link : root_ / relative_link;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(target, link);
        return link;
    }
    std::string read(const std::filesystem::path& relative) const {
        const auto path = relative.is_absolute() ? relative : root_ / relative;
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::filesystem::path& relative) const {
        std::error_code ec;
        return std::filesystem::exists(relative.is_absolute() ? relative : root_ / relative, ec);
    }

private:
    std::filesystem::path root_;
};

}  // namespace testing_support
