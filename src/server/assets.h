// The pages and images of the interface, compiled into the program (generated from web/).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace server::assets {

std::string_view index_html();
// The Content-Security-Policy of the main page (the hashes of its one inline style and script).
std::string_view index_csp();
std::string_view access_handoff_html();
std::string_view logo_claude_png();
std::string_view logo_codex_svg();
std::string_view logo_cursor_png();
std::string_view logo_opencode_svg();
std::string_view velmora_icon_png();
// The page's font files by the name they are served under ("fraunces-latin-600-normal.<digest>.woff2");
// nothing for any other name. None when the build found no font packages.
std::optional<std::string_view> font_file(std::string_view name);
std::size_t font_file_count();

}  // namespace server::assets
