#pragma once
// Private copies of captured pictures (clipboard image data, screenshots).
// They go to the per-user scratch folder (paths::scratchDirectory(): 0700,
// $XDG_RUNTIME_DIR/voxlet or ~/.voxlet/scratch), never to the shared /tmp,
// each file created exclusively with mode 0600 under the name
// prefix + eight upper-case hexadecimal digits + ".png". Nothing deletes them.
//
// Thread-safety: callable from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voxlet {

// Writes `bytes` to a new scratch file; returns its path.
Result<std::filesystem::path> writeScratchFile(std::string_view prefix, std::string_view bytes);

// Copies the file at `source` into a new scratch file; returns its path.
Result<std::filesystem::path> copyToScratchFile(std::string_view prefix, const std::filesystem::path& source);

// Eight random upper-case hexadecimal digits (the start of a random UUID).
std::string randomHexTag();

// Reads at most `maxBytes` of the regular file at `path`; fails when the file
// is larger, is not a regular file or cannot be read.
Result<std::string> readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes);

}  // namespace voxlet
