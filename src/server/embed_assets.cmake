# Writes a C++ source holding the bytes of the web files, so the program serves them from memory.
# Called as: cmake -DOUTPUT=<file.cpp> -DWEB_DIR=<web folder> -DPAGE_DIR=<assembled page folder>
#   -P embed_assets.cmake
# The main page is the document assemble_page.py built from web/page/, with its security policy.
set(assets
  "index_html|${PAGE_DIR}/index.html"
  "index_csp|${PAGE_DIR}/index.csp"
  "access_handoff_html|access-handoff.html"
  "logo_claude_png|logos/claude.png"
  "logo_codex_svg|logos/codex.svg"
  "logo_cursor_png|logos/cursor.png"
  "logo_opencode_svg|logos/opencode.svg"
  "velmora_icon_png|velmora-icon.png")

set(text "// Generated from the files in web/ at build time. Do not edit.\n#include \"server/assets.h\"\n\nnamespace server::assets {\nnamespace {\n")
set(accessors "")
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${WEB_DIR}/${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND text "const unsigned char ${name}_bytes[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND accessors "std::string_view ${name}() {\n    return {reinterpret_cast<const char*>(${name}_bytes), ${size}};\n}\n")
endforeach()
string(APPEND text "}  // namespace\n\n${accessors}}  // namespace server::assets\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
