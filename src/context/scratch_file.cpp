#include "context/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <chrono>
#include <cstring>
#include <functional>

#include "platform/paths.h"
#include "platform/uuid.h"

namespace voxlet {

namespace {

std::string errnoText() { return std::strerror(errno); }

Status writeAll(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText());
    }
    written += static_cast<size_t>(n);
  }
  return Status::success();
}

// Creates a fresh scratch file and lets `fill` write it; removes it on failure.
Result<std::filesystem::path> createScratchFile(std::string_view prefix, const std::function<Status(int fd)>& fill) {
  const std::filesystem::path folder = paths::scratchDirectory();
  // A name taken by an earlier copy is simply skipped; a few tries suffice
  // with 2^32 names.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path path = folder / (std::string(prefix) + randomHexTag() + ".png");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error("The file \"" + path.filename().string() + "\" couldn't be saved: " + errnoText());
    }
    Status filled = fill(fd);
    if (filled.ok() && ::close(fd) != 0) filled = Error(errnoText());
    else if (!filled.ok()) ::close(fd);
    if (!filled.ok()) {
      ::unlink(path.c_str());
      return Error("The file \"" + path.filename().string() + "\" couldn't be saved: " + filled.error().message);
    }
    return path;
  }
  return Error("No free scratch file name in " + folder.string());
}

}  // namespace

namespace {

bool isScratchName(const std::string& name) {
  for (const std::string_view prefix : {kClipboardScratchPrefix, kScreenshotScratchPrefix}) {
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(prefix.size() + 8, 4, ".png") != 0) continue;
    bool hex = true;
    for (size_t i = prefix.size(); i < prefix.size() + 8; ++i)
      hex = hex && ((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'A' && name[i] <= 'F'));
    if (hex) return true;
  }
  return false;
}

}  // namespace

bool isScratchCopy(const std::filesystem::path& path) {
  if (!isScratchName(path.filename().string())) return false;
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(paths::scratchDirectory(), ec);
  if (ec) return false;
  const auto parent = std::filesystem::weakly_canonical(path.parent_path(), ec);
  return !ec && parent == folder;
}

bool removeScratchCopy(const std::filesystem::path& path) {
  if (!isScratchCopy(path)) return false;
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

size_t sweepScratchCopies(std::filesystem::file_time_type before) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(paths::scratchDirectory(), ec)) {
    // The entry itself, never what a link names: a link is judged by its
    // own time, and removing it leaves its target alone.
    std::error_code entryError;
    const auto status = entry.symlink_status(entryError);
    if (entryError || !(std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)) ||
        !isScratchName(entry.path().filename().string()))
      continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    const auto modified = std::filesystem::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec))));
    if (modified >= before) continue;
    if (std::filesystem::remove(entry.path(), entryError)) ++removed;
  }
  return removed;
}

ScratchCopies::~ScratchCopies() {
  if (kept_) return;
  for (const auto& path : paths_) removeScratchCopy(path);
}

std::string randomHexTag() { return Uuid::random().uuidString().substr(0, 8); }

Result<std::filesystem::path> writeScratchFile(std::string_view prefix, std::string_view bytes) {
  return createScratchFile(prefix, [&](int fd) { return writeAll(fd, bytes); });
}

Result<std::filesystem::path> copyToScratchFile(std::string_view prefix, const std::filesystem::path& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Error("The file \"" + source.filename().string() + "\" couldn't be opened: " + errnoText());
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return Error("The file \"" + source.filename().string() + "\" is not a regular file.");
  }
  auto copied = createScratchFile(prefix, [&](int out) -> Status {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) return Status::success();
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(errnoText());
      }
      VOXLET_TRY_STATUS(writeAll(out, std::string_view(buffer, static_cast<size_t>(n))));
    }
  });
  ::close(in);
  return copied;
}

Result<std::string> readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errnoText());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error("not a regular file");
  }
  // Read in place, sized from the file (which may still grow or shrink):
  // an image of many megabytes is not copied block by block.
  // One byte past the bound tells a file over it.
  const std::uint64_t room = std::min<std::uint64_t>(maxBytes, std::numeric_limits<size_t>::max() / 4) + 1;
  std::string bytes;
  bytes.resize(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) + 1, room)));
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(static_cast<size_t>(std::min<std::uint64_t>(bytes.size() * 2, room)));
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = errnoText();
      ::close(fd);
      return Error(reason);
    }
    have += static_cast<size_t>(n);
    if (have > maxBytes) {
      ::close(fd);
      return Error("file too large");
    }
  }
  ::close(fd);
  bytes.resize(have);
  return bytes;
}

}  // namespace voxlet
