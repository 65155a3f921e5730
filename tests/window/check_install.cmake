# Installs into PREFIX and checks what the desktop needs to list Velmora, and the fonts' licences.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(entry ${PREFIX}/share/applications/velmora.desktop)
set(icon ${PREFIX}/share/icons/hicolor/256x256/apps/velmora.png)
set(fonts ${PREFIX}/share/doc/velmora/web/fonts)
foreach(path ${PREFIX}/bin/corvane ${entry} ${icon}
        ${fonts}/LICENSE-fraunces.txt ${fonts}/LICENSE-source-sans-3.txt ${fonts}/LICENSE-ibm-plex-mono.txt)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

execute_process(COMMAND desktop-file-validate ${entry} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${result} ${out}")
endif()
file(STRINGS ${entry} lines)
foreach(expected "Name=Velmora" "Exec=corvane" "Icon=velmora" "Categories=Development;")
  if(NOT expected IN_LIST lines)
    message(FATAL_ERROR "velmora.desktop lacks ${expected}")
  endif()
endforeach()

# PNG: the width and height are the big-endian words at bytes 16 and 20.
file(READ ${icon} header LIMIT 24 HEX)
string(SUBSTRING "${header}" 32 16 size)
if(NOT size STREQUAL "0000010000000100")
  message(FATAL_ERROR "the icon is not 256 x 256: ${size}")
endif()
file(REMOVE_RECURSE ${PREFIX})
