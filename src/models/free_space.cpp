#include "models/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <utility>

#include "core/text_rules.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
FreeSpaceQuery gQuery;  // guarded by gMutex; empty: statvfs

std::optional<int64_t> statvfsFree(const fs::path& folder) {
  fs::path at = folder;
  std::error_code ec;
  while (!at.empty() && !fs::exists(at, ec) && at != at.parent_path()) at = at.parent_path();
  struct statvfs info {};
  if (at.empty() || ::statvfs(at.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

std::string bytesText(int64_t bytes) { return formatBytes(bytes, SmallestByteUnit::kilobytes); }

}  // namespace

std::optional<int64_t> freeBytesAt(const fs::path& folder) {
  FreeSpaceQuery query;
  {
    std::lock_guard lock(gMutex);
    query = gQuery;
  }
  return query ? query(folder) : statvfsFree(folder);
}

ScopedFreeSpaceQuery::ScopedFreeSpaceQuery(FreeSpaceQuery query) {
  std::lock_guard lock(gMutex);
  previous_ = std::exchange(gQuery, std::move(query));
}

ScopedFreeSpaceQuery::~ScopedFreeSpaceQuery() {
  std::lock_guard lock(gMutex);
  gQuery = std::move(previous_);
}

Status checkFreeSpace(const fs::path& folder, int64_t needed, const std::string& model) {
  if (needed < 1) return Status::success();
  const auto free = freeBytesAt(folder);
  if (!free || *free >= needed) return Status::success();
  return Error("No space left for the " + model + " download: it needs " + bytesText(needed) + " and " +
                   bytesText(std::max<int64_t>(*free, 0)) + " is free. Free some space, then try again.",
               kDownloadNoSpace);
}

Error ranOutOfSpace(const std::string& model) {
  return Error("No space left on the disk for the " + model +
                   " download: what it had written was removed. Free some space, then try again.",
               kDownloadRanOutOfSpace);
}

bool ranOutOfRoom(const std::string& errorText) {
  for (const int error : {ENOSPC, EDQUOT, EFBIG})
    if (errorText.ends_with(std::strerror(error))) return true;
  return false;
}

bool isNoSpaceErrno(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace voxlet
