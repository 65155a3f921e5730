#include "sync/file_cache.h"

#include <system_error>

#include "paths/paths.h"
#include "paths/toml.h"

namespace corvane::sync {

namespace fs = std::filesystem;

namespace {

// Whether a file is there to read (a link is followed; a dangling one is no file).
bool present(const Path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

FileCache::FileCache() : impl_(std::make_unique<Impl>()) {}
FileCache::~FileCache() = default;

const FileCache::Impl::Read<nlohmann::json>& FileCache::Impl::json(const Path& path) {
    auto [it, fresh] = json_.try_emplace(path);
    if (!fresh || !(it->second.exists = present(path))) return it->second;
    auto value = paths::read_json(path);
    if (value) it->second.value = std::move(*value);
    else it->second.error = value.error();
    return it->second;
}

const FileCache::Impl::Read<toml::table>& FileCache::Impl::toml(const Path& path) {
    auto [it, fresh] = toml_.try_emplace(path);
    if (!fresh || !(it->second.exists = present(path))) return it->second;
    auto value = paths::read_toml(path);
    if (value) it->second.value = std::move(*value);
    else it->second.error = value.error();
    return it->second;
}

const FileCache::Impl::Read<std::string>& FileCache::Impl::text(const Path& path) {
    auto [it, fresh] = text_.try_emplace(path);
    if (!fresh || !(it->second.exists = present(path))) return it->second;
    auto value = paths::read_text(path);
    if (value) it->second.value = std::move(*value);
    else it->second.error = model::display(path) + ": " + value.error();
    return it->second;
}

}  // namespace corvane::sync
