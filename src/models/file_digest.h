#pragma once
// SHA-256 of a file, read in blocks (bounded memory), as lower-case hex.
// Thread-safe; blocks for the time the file takes to read.

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace voxlet {

Result<std::string> sha256OfFile(const std::filesystem::path& file);

}  // namespace voxlet
