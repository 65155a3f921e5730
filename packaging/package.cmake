# The Debian package: `cpack` makes velmora_<version>_amd64.deb of everything `cmake --install`
# puts in place (scripts/package.sh builds it from the optimised program).

# Licence texts of the source tree (the project's own at the top, those of files under web/
# beside them) go with the program's documentation, at their place in the tree.
file(GLOB licence_files LIST_DIRECTORIES false CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/LICENSE* ${CMAKE_SOURCE_DIR}/LICENCE* ${CMAKE_SOURCE_DIR}/COPYING*)
file(GLOB_RECURSE web_licence_files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
list(FILTER web_licence_files INCLUDE REGEX "/(LICEN[CS]E|COPYING|OFL)[^/]*$")
list(FILTER web_licence_files EXCLUDE REGEX "/node_modules/")
foreach(licence IN LISTS licence_files web_licence_files)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${licence})
  get_filename_component(folder ${relative} DIRECTORY)
  install(FILES ${licence} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora/${folder})
endforeach()

set(CORVANE_PACKAGE_MAINTAINER "Velmora maintainers" CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Claude Code, Codex, OpenCode and Cursor settings in one place")
# The summary is the Description's first line; this text follows it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Velmora (the corvane program) finds every configuration of Claude Code,
Codex, Cursor and OpenCode, keeps one registry of MCP servers, skills,
command files and hooks and publishes them into the tools' own files,
lines up their permission rules, measures and cleans their disk use, and
searches their session transcripts.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Depends: the Debian packages of the shared libraries the program loads, with the versions they
# need, as dpkg-shlibdeps (dpkg-dev) reads them from the installed libraries' symbol files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's toolkit is opened when the window opens (src/window/gui_library_linux.cpp), and
# libcurl when the server check first reaches a web server (src/probe/web_library_linux.cpp), so
# the program does not name them and dpkg-shlibdeps cannot see them: WebKitGTK, GTK, which the
# window calls directly, and libcurl.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0, libgtk-3-0, libcurl4")
include(CPack)
