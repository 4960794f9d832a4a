#pragma once
// Where the source tree and the build tree are, for tests that read shipped
// files (scripts, converted models) or build outputs.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace voxlet::testing {

inline std::filesystem::path sourceDir() { return VOXLET_SOURCE_DIR; }
inline std::filesystem::path binaryDir() { return VOXLET_BINARY_DIR; }

// The version on the project line of the top CMakeLists.txt ("" when absent).
inline std::string projectVersion() {
  std::ifstream file(sourceDir() / "CMakeLists.txt");
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  const std::string marker = "project(voxlet VERSION ";
  const auto at = content.find(marker);
  if (at == std::string::npos) return "";
  const auto from = at + marker.size();
  return content.substr(from, content.find_first_of(" )", from) - from);
}

}  // namespace voxlet::testing
