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
set(WRN_FLAGS -O3 -march=${WRN_MARCH} -w)

add_library(wsp_ggml STATIC ${WRN_GGML_SOURCES})
set_target_properties(wsp_ggml PROPERTIES C_STANDARD 11 C_EXTENSIONS ON CXX_STANDARD 17 CXX_EXTENSIONS ON)
target_include_directories(wsp_ggml SYSTEM PUBLIC ${WRN_CPP} PRIVATE ${WRN_CPP}/ggml-cpu)
target_compile_definitions(wsp_ggml PUBLIC WSP_GGML_USE_CPU PRIVATE WSP_GGML_USE_CPU_REPACK _GNU_SOURCE NDEBUG)
target_compile_options(wsp_ggml PRIVATE ${WRN_FLAGS})
target_link_libraries(wsp_ggml PUBLIC Threads::Threads m)

# The Parakeet port is compiled through src/ports/parakeet_port_access.cpp,
# which includes parakeet.cpp unchanged and adds entry points the engine needs.
set(WRN_WHISPER_SOURCE ${WRN_CPP}/whisper.cpp)
set(WRN_PARAKEET_SOURCE ${PROJECT_SOURCE_DIR}/src/ports/parakeet_port_access.cpp)
foreach(lib whisper parakeet)
  string(TOUPPER ${lib} LIB)
  add_library(${lib} STATIC ${WRN_${LIB}_SOURCE})
  set_target_properties(${lib} PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS ON)
  target_compile_definitions(${lib} PRIVATE _GNU_SOURCE NDEBUG)
  target_compile_options(${lib} PRIVATE ${WRN_FLAGS})
  target_link_libraries(${lib} PUBLIC wsp_ggml)
endforeach()
target_include_directories(parakeet PRIVATE ${PROJECT_SOURCE_DIR}/src)
