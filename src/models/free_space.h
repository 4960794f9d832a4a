#pragma once
// The room a model download needs, checked before it writes anything: the
// bytes the server reports (less what is already saved), the room its merge
// and its conversion take beside them, against what the file system holding
// the models folder has free for the user. A download that still runs out
// of room (ENOSPC) removes what it wrote; both say so in the same words.
//
// Free functions; thread-safe. The query is process-wide so that tests can
// stand in for a full disk (ScopedFreeSpaceQuery).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace voxlet {

// Error codes of a download refused before it began for want of room, and
// of one whose write found the disk full (it removed what it wrote).
inline constexpr int kDownloadNoSpace = 2901;
inline constexpr int kDownloadRanOutOfSpace = 2902;

// Bytes free for the user on the file system of `folder` (or of its nearest
// existing parent); none when that cannot be told.
using FreeSpaceQuery = std::function<std::optional<int64_t>(const std::filesystem::path&)>;
std::optional<int64_t> freeBytesAt(const std::filesystem::path& folder);

// Replaces the query while it lives (tests).
class ScopedFreeSpaceQuery {
 public:
  explicit ScopedFreeSpaceQuery(FreeSpaceQuery query);
  ~ScopedFreeSpaceQuery();
  ScopedFreeSpaceQuery(const ScopedFreeSpaceQuery&) = delete;
  ScopedFreeSpaceQuery& operator=(const ScopedFreeSpaceQuery&) = delete;

 private:
  FreeSpaceQuery previous_;
};

// Success when `needed` bytes fit in `folder`'s file system (or its free
// space cannot be told), else "No space left for the <model> download: it
// needs 1.62 GB and 512.0 MB is free. Free some space, then try again."
Status checkFreeSpace(const std::filesystem::path& folder, int64_t needed, const std::string& model);

// What a download that ran out of room says once it removed what it wrote.
Error ranOutOfSpace(const std::string& model);

// Whether an error text ends in the system's words for a write that found
// no room (a transport error carries only the text).
bool ranOutOfRoom(const std::string& errorText);

// Whether a write failed for want of room (ENOSPC, EDQUOT, or EFBIG: a file
// size limit, over which nothing more can be written either).
bool isNoSpaceErrno(int error);

}  // namespace voxlet
