# Writes a C++ source holding the bytes of the web files, so the program serves them from memory.
# Called as: cmake -DOUTPUT=<file.cpp> -DWEB_DIR=<web folder> -DPAGE_DIR=<assembled page folder>
#   -DFONT_LIST=<font list> -P embed_assets.cmake
# The main page is the document assemble_page.py built from web/page/, with its security policy;
# the font list (from the same step) names each served font file and the file to read it from.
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

# Appends the bytes of `file` as the array <name>_bytes; sets <size_var> to their count.
function(embed_bytes name file size_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  set(text "${text}const unsigned char ${name}_bytes[${size} + 1] = {\n${bytes}0};\n" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()

set(accessors "")
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${WEB_DIR}/${file}")
  endif()
  embed_bytes(${name} "${file}" size)
  string(APPEND accessors "std::string_view ${name}() {\n    return {reinterpret_cast<const char*>(${name}_bytes), ${size}};\n}\n")
endforeach()

set(fonts "")
set(index 0)
if(DEFINED FONT_LIST AND EXISTS "${FONT_LIST}")
  file(STRINGS "${FONT_LIST}" font_lines)
  foreach(line IN LISTS font_lines)
    string(REPLACE "\t" ";" parts "${line}")
    list(GET parts 0 served)
    list(GET parts 1 file)
    embed_bytes(font_${index} "${file}" size)
    string(APPEND fonts "    {\"${served}\", {reinterpret_cast<const char*>(font_${index}_bytes), ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
endif()
string(APPEND text "struct Font {\n    std::string_view name;\n    std::string_view bytes;\n};\n")
if(index EQUAL 0)
  string(APPEND text "const Font* const fonts = nullptr;  // none were installed\nconstexpr std::size_t font_count = 0;\n")
else()
  string(APPEND text "const Font fonts[] = {\n${fonts}};\nconstexpr std::size_t font_count = ${index};\n")
endif()
string(APPEND accessors "std::optional<std::string_view> font_file(std::string_view name) {
    for (std::size_t i = 0; i < font_count; ++i) {
        if (fonts[i].name == name) return fonts[i].bytes;
    }
    return std::nullopt;
}
std::size_t font_file_count() { return font_count; }
")
string(APPEND text "}  // namespace\n\n${accessors}}  // namespace server::assets\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
