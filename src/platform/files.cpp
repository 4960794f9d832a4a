#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace voxlet {
namespace fs = std::filesystem;

// NOTE: read(2) directly: a stream gave the bytes read before a failed read
// (EIO, EISDIR) as the whole file, so a read error looked like an empty or
// cut file.
size_t readAtMost(int fd, void* out, size_t bytes, uint64_t offset) {
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::pread(fd, static_cast<char*>(out) + got, bytes - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<std::string> readFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("Cannot open " + path.string() + ": " + std::strerror(errno));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return Error("Cannot read " + path.string() + ": " + reason);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status writeFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  std::random_device rd;
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(rd()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error("Cannot write " + path.string() + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return Error("Cannot write " + path.string() + ": " + reason);
    }
    written += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);  // the umask may have narrowed the mode given to open
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Error("Cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    return Error("Cannot write " + path.string() + ": " + reason);
  }
  return Status::success();
}

Status ensureDirectory(const fs::path& path) {
  if (path.empty()) return Status::success();
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Status::success();
  VOXLET_TRY_STATUS(ensureDirectory(path.parent_path()));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error("Cannot create folder " + path.string() + ": " + std::strerror(errno));
  return Status::success();
}

Result<fs::path> setFileAside(const fs::path& file) {
  std::error_code ec;
  fs::path backup = file.string() + ".bak";
  // NOTE: a name whose state cannot be told (ec) is passed over as taken.
  for (int n = 2; fs::exists(backup, ec) || ec; ++n) {
    if (n > 1000) return Error("no free backup name beside " + file.string());
    backup = file.string() + ".bak." + std::to_string(n);
  }
  fs::rename(file, backup, ec);
  if (ec) return Error(ec.message());
  return backup;
}

}  // namespace voxlet
