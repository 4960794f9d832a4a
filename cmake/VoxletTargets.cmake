# Helpers shared by every target of our own: warnings, sanitizers, and the
# folder-per-library / folder-per-test-executable layout.

function(voxlet_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VOXLET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VOXLET_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(VOXLET_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()

# voxlet_library(<name> <folder> [EXCLUDE <regex>] [DEPS ...])
# Every .cpp below <folder> (recursively) belongs to the library.
function(voxlet_library name folder)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  voxlet_apply_flags(${name})
endfunction()

# voxlet_test_folder(<folder> DEPS ...)
# tests/<folder>/**/*_test.cpp become <folder>_tests (label unit);
# *_desktop_test.cpp become <folder>_desktop_tests (label desktop) and run
# inside scripts/desktop-session.sh.
function(voxlet_test_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" exe_base ${folder})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  set(unit ${all})
  list(FILTER unit EXCLUDE REGEX "_desktop_test\\.cpp$")
  set(desktop ${all})
  list(FILTER desktop INCLUDE REGEX "_desktop_test\\.cpp$")
  # Sanitizer options are compiled in, so a test binary run by hand behaves
  # as under CTest.
  set(options_source ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_options.c)
  if(unit)
    add_executable(${exe_base}_tests ${unit} ${options_source})
    target_link_libraries(${exe_base}_tests PRIVATE ${ARG_DEPS} voxlet_test_support GTest::gmock_main)
    voxlet_apply_flags(${exe_base}_tests)
    gtest_discover_tests(${exe_base}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit TIMEOUT 300)
  endif()
  if(desktop)
    add_executable(${exe_base}_desktop_tests ${desktop} ${options_source})
    target_link_libraries(${exe_base}_desktop_tests PRIVATE ${ARG_DEPS} voxlet_test_support GTest::gmock_main)
    voxlet_apply_flags(${exe_base}_desktop_tests)
    gtest_discover_tests(${exe_base}_desktop_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS desktop TIMEOUT 300)
  endif()
endfunction()
