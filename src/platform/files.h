#pragma once
// File helpers with the conventions of the code base: writes are atomic
// (temporary file in the same folder, fsync, rename), folders are created 0700.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voxlet {

Result<std::string> readFile(const std::filesystem::path& path);

// Up to `bytes` of `fd` at `offset` into `out`, through short reads and
// interruptions; fewer only at the end of the file or on an error.
size_t readAtMost(int fd, void* out, size_t bytes, uint64_t offset);

// Writes `bytes` to `path` via a temporary sibling and rename, with `mode`.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates `path` and missing parents; folders this creates get mode 0700.
Status ensureDirectory(const std::filesystem::path& path);

// Moves a damaged file out of the way to "<file>.bak", or "<file>.bak.2",
// "<file>.bak.3", ... when earlier ones are there: an earlier backup is never
// written over. Gives where it went.
Result<std::filesystem::path> setFileAside(const std::filesystem::path& file);

// What was wrong with a stored file when it was loaded, for the window that
// shows its values: it was set aside (`setAsideAs`, the values start from
// their defaults) or, without a backup, left as it is and not written while
// the program runs.
struct StoredFileProblem {
  std::filesystem::path file;
  std::optional<std::filesystem::path> setAsideAs;
  std::string reason;
  bool operator==(const StoredFileProblem&) const = default;
};

}  // namespace voxlet
