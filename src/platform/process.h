#pragma once
// Runs a program with an argument vector — never through a shell, so no
// argument is ever interpreted as shell syntax. Blocks until it exits.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet {

struct ProcessResult {
  int exitCode = -1;        // -1 when killed by a signal
  std::string standardOutput;
  std::string standardError;
};

class Process {
 public:
  // argv[0] is the program path (or a name looked up in PATH).
  // Fails only when the program cannot be started.
  static Result<ProcessResult> run(const std::vector<std::string>& argv,
                                   const std::optional<std::filesystem::path>& workingDirectory = std::nullopt);
};

}  // namespace voxlet
