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

# Suites whose tests load generated models or run inference: a developer may
# skip them locally with `ctest -LE model`; CI runs everything. A plain
# variable, not a cached one, so an edit here reaches existing build folders.
set(VOXLET_MODEL_SUITES
  WhisperModelFixture WhisperTranscriber ParakeetTest ParakeetNemoConversionTest TranscriptionServiceTest
  SileroDetectorCreateTest SileroDetectorTest Qwen3RuntimeTest Qwen3PromptCacheTest LLMServiceTest LLMDownloadTest
  WhisperSmoke SileroVadTest GLiNER2HeadsTest GLiNER2Conversion DebertaEncoderTest GLiNER2EndToEndTest
  SpeakerEncoderTest SpeakerEmbeddingServiceTest ParakeetTorchReference ParakeetTorchReferenceAudio
  KaldiFbankReferenceTest WeSpeakerCheckpointTest
)

# voxlet_add_suite_tests(<exe> <label> <sources...>)
# One CTest test per GoogleTest suite: a process per suite costs far less than
# a process per test case, and still lets ctest spread the suites over cores.
# A check test fails when the binary holds a suite that no entry here runs.
function(voxlet_add_suite_tests exe label)
  set(suites)
  foreach(source ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\( *[A-Za-z0-9_]+")
    foreach(line ${lines})
      string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  foreach(suite ${suites})
    set(labels ${label})
    if(suite IN_LIST VOXLET_MODEL_SUITES)
      list(APPEND labels model)
    endif()
    # Desktop suites named Wayland… need a compositor: they run inside
    # `scripts/desktop-session.sh --wayland` (label wayland), those named
    # Gnome… inside `--mutter` (label mutter), Kwin… inside `--kwin` (label
    # kwin), the rest without.
    if(label STREQUAL "desktop" AND suite MATCHES "^Wayland")
      list(APPEND labels wayland)
    endif()
    if(label STREQUAL "desktop" AND suite MATCHES "^Gnome")
      list(APPEND labels mutter)
    endif()
    if(label STREQUAL "desktop" AND suite MATCHES "^Kwin")
      list(APPEND labels kwin)
    endif()
    add_test(NAME ${exe}.${suite} COMMAND ${exe} --gtest_filter=${suite}.*:*/${suite}.*:*/${suite}/*)
    # A desktop suite walks real windows over AT-SPI: on a machine at a load
    # of 20 one walk of Settings took four times as long as on a quiet one.
    if(label STREQUAL "desktop")
      set(timeout 600)
    else()
      set(timeout 300)
    endif()
    set_tests_properties(${exe}.${suite} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  endforeach()
  string(REPLACE ";" "," suite_list "${suites}")
  add_test(NAME ${exe}.suites_listed
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${exe}> -DSUITES=${suite_list}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckTestSuites.cmake)
  set_tests_properties(${exe}.suites_listed PROPERTIES LABELS "${label}" TIMEOUT 60)
endfunction()

# voxlet_test_folder(<folder> DEPS ... [DESKTOP_DEPS ...])
# tests/<folder>/**/*_test.cpp become <folder>_tests (label unit);
# *_desktop_test.cpp become <folder>_desktop_tests (label desktop) and run
# inside scripts/desktop-session.sh.
function(voxlet_test_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPS;DESKTOP_DEPS" ${ARGN})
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
    voxlet_add_suite_tests(${exe_base}_tests unit ${unit})
  endif()
  if(desktop)
    add_executable(${exe_base}_desktop_tests ${desktop} ${options_source})
    target_link_libraries(${exe_base}_desktop_tests PRIVATE ${ARG_DEPS} ${ARG_DESKTOP_DEPS} voxlet_test_support GTest::gmock_main)
    voxlet_apply_flags(${exe_base}_desktop_tests)
    voxlet_add_suite_tests(${exe_base}_desktop_tests desktop ${desktop})
  endif()
endfunction()
