# cmake -DBUILD_DIR=<build tree> -DPREFIX=<empty folder> -P check_install.cmake
# Installs the build into PREFIX and checks what a desktop looks for there:
# the binary, a valid desktop entry, the icon at every theme size, the sounds
# and the voice-activity model the app finds beside its binary.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()

set(expected
  bin/voxlet
  lib/voxlet/libvoxlet_ggml.so
  share/applications/voxlet.desktop
  share/icons/hicolor/scalable/apps/voxlet.svg
  share/voxlet/models/ggml-silero-v5.1.2.bin
  share/voxlet/sounds/Tink.wav
  share/voxlet/sounds/Basso.wav)
foreach(size 16 22 24 32 48 64 128 256 512)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/voxlet.png)
endforeach()
foreach(path IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# A PNG's width and height sit at bytes 16..23 of its header.
foreach(size 16 256)
  file(READ "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/voxlet.png" header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 32 8 width_hex)
  math(EXPR width "0x${width_hex}")
  if(NOT width EQUAL size)
    message(FATAL_ERROR "the ${size}px icon is ${width} pixels wide")
  endif()
endforeach()

find_program(VALIDATE desktop-file-validate REQUIRED)
execute_process(COMMAND ${VALIDATE} "${PREFIX}/share/applications/voxlet.desktop"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${out}${err}")
endif()
file(STRINGS "${PREFIX}/share/applications/voxlet.desktop" exec_line REGEX "^Exec=")
string(REGEX REPLACE "^Exec=([^ ]+).*" "\\1" exec "${exec_line}")
if(NOT EXISTS "${PREFIX}/bin/${exec}")
  message(FATAL_ERROR "the desktop entry runs ${exec}, which is not in ${PREFIX}/bin")
endif()
# The installed binary finds its kernels' library through its run path, not
# through the build tree's.
execute_process(COMMAND ldd "${PREFIX}/bin/voxlet" OUTPUT_VARIABLE linked RESULT_VARIABLE rc)
string(FIND "${linked}" "libvoxlet_ggml.so => ${PREFIX}/bin/../lib/voxlet/" own)
if(NOT rc EQUAL 0 OR linked MATCHES "not found" OR own EQUAL -1)
  message(FATAL_ERROR "the installed binary does not load its own libvoxlet_ggml.so:\n${linked}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
