#pragma once
// Where the source tree and the build tree are, for tests that read shipped
// files (scripts, converted models) or build outputs.

#include <filesystem>

namespace voxlet::testing {

inline std::filesystem::path sourceDir() { return VOXLET_SOURCE_DIR; }
inline std::filesystem::path binaryDir() { return VOXLET_BINARY_DIR; }

}  // namespace voxlet::testing
