#include "paths/toml.h"

#include <sstream>

#include "model/model.h"
#include "paths/paths.h"

namespace paths {

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream out;
        out << e.description() << " at line " << e.source().begin.line << ", column " << e.source().begin.column;
        return std::unexpected(out.str());
    }
}

std::expected<toml::table, std::string> read_toml(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(model::display(path) + ": " + text.error());
    auto table = parse_toml(*text);
    if (!table) return std::unexpected(model::display(path) + ": " + table.error());
    return table;
}

}  // namespace paths
