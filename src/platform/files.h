#pragma once
// File helpers with the conventions of the code base: writes are atomic
// (temporary file in the same folder, fsync, rename), folders are created 0700.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voxlet {

Result<std::string> readFile(const std::filesystem::path& path);

// Writes `bytes` to `path` via a temporary sibling and rename, with `mode`.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates `path` and missing parents; folders this creates get mode 0700.
Status ensureDirectory(const std::filesystem::path& path);

}  // namespace voxlet
