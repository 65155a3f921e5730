#include "sync/file_cache.h"

#include <system_error>

#include "paths/json_edit.h"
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
    auto& read = it->second;
    const std::string shown = model::display(path);
    auto text = paths::read_text(path);
    if (!text) {
        read.error = shown + ": " + text.error();
        return read;
    }
    // As `paths::read_json` reads it, with the members no comparison reads left out.
    if (model::lossy_utf8(*text) != *text) {
        read.error = shown + ": stream did not contain valid UTF-8";
        return read;
    }
    const auto kept = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth != 1 || event != nlohmann::json::parse_event_t::key) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        return key == "mcpServers" || key == "mcp" || key == "hooks";
    };
    try {
        read.value = nlohmann::json::parse(paths::json_edit::blank_comments(*text, paths::accepts_trailing_commas(path)), kept);
    } catch (const nlohmann::json::exception& e) {
        read.error = shown + ": " + paths::without_echo(e.what());
    }
    return read;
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
