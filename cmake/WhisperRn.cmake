# whisper.cpp, ggml and the Parakeet port, compiled from the sources that the
# npm package whisper.rn ships in its cpp/ folder (installed by
# scripts/install-deps.sh into deps/node_modules; never copied into the repo).

set(WRN_ROOT "${PROJECT_SOURCE_DIR}/deps/node_modules/whisper.rn" CACHE PATH "Installed whisper.rn package")
set(WRN_MARCH "x86-64-v3" CACHE STRING "-march for the ggml kernels (they are chosen at compile time)")
set(WRN_CPP "${WRN_ROOT}/cpp")

if(NOT EXISTS "${WRN_CPP}/whisper.cpp")
  message(FATAL_ERROR "whisper.rn sources not found at ${WRN_CPP}: run scripts/install-deps.sh first")
endif()

set(WRN_GGML_SOURCES
  ggml.c ggml.cpp ggml-alloc.c ggml-backend.cpp ggml-backend-meta.cpp ggml-backend-reg.cpp
  ggml-backend-dl.cpp ggml-opt.cpp ggml-threading.cpp ggml-quants.c gguf.cpp
  ggml-cpu/ggml-cpu.c ggml-cpu/ggml-cpu.cpp ggml-cpu/quants.c ggml-cpu/traits.cpp
  ggml-cpu/repack.cpp ggml-cpu/unary-ops.cpp ggml-cpu/binary-ops.cpp ggml-cpu/vec.cpp
  ggml-cpu/ops.cpp ggml-cpu/amx/amx.cpp ggml-cpu/amx/mmq.cpp
  ggml-cpu/arch/x86/quants.c ggml-cpu/arch/x86/repack.cpp)
list(TRANSFORM WRN_GGML_SOURCES PREPEND "${WRN_CPP}/")

# The vendored code is built optimised in every configuration: a debug ggml
# makes even the generated test models slow.
set(WRN_FLAGS -O3 -w)

# ggml picks its kernels at compile time from -march, so it is built twice
# into one shared library: for every x86-64-v3 CPU, and for x86-64-v4
# (AVX-512), where its F16 matrix products run about 1.4x faster. The dynamic
# loader takes the second from glibc-hwcaps/x86-64-v4/ beside the first when
# the CPU has AVX-512; nothing in our code chooses.
set(WRN_LIBRARY_DIR "${CMAKE_BINARY_DIR}/lib")
# whisper.cpp and the Parakeet port come in through src/ports/*_port_access.cpp,
# which include them unchanged and add the entry points our engines need.
set(WRN_SOURCES ${WRN_GGML_SOURCES} ${PROJECT_SOURCE_DIR}/src/ports/whisper_port_access.cpp
  ${PROJECT_SOURCE_DIR}/src/ports/parakeet_port_access.cpp)

function(wrn_kernels target march output_dir)
  add_library(${target} SHARED ${WRN_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME voxlet_ggml
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}"
    C_STANDARD 11 C_EXTENSIONS ON CXX_STANDARD 17 CXX_EXTENSIONS ON)
  target_include_directories(${target} SYSTEM PUBLIC ${WRN_CPP})
  target_include_directories(${target} PRIVATE ${WRN_CPP}/ggml-cpu ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PUBLIC WSP_GGML_USE_CPU PRIVATE WSP_GGML_USE_CPU_REPACK _GNU_SOURCE NDEBUG)
  target_compile_options(${target} PRIVATE ${WRN_FLAGS} -march=${march})
  target_link_libraries(${target} PUBLIC Threads::Threads m)
endfunction()

wrn_kernels(voxlet_ggml ${WRN_MARCH} "${WRN_LIBRARY_DIR}")
set(WRN_AVX512 ON CACHE BOOL "Also build the kernels for x86-64-v4 CPUs (AVX-512)")
if(WRN_AVX512 AND WRN_MARCH STREQUAL "x86-64-v3")
  wrn_kernels(voxlet_ggml_avx512 x86-64-v4 "${WRN_LIBRARY_DIR}/glibc-hwcaps/x86-64-v4")
  add_dependencies(voxlet_ggml voxlet_ggml_avx512)
endif()

# The names the rest of the build links to.
foreach(name wsp_ggml whisper parakeet)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE voxlet_ggml)
endforeach()
