#include "platform/capped_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace voxlet {

CappedLogFile::CappedLogFile(std::filesystem::path file, uintmax_t capBytes) : file_(std::move(file)), cap_(capBytes) {}

CappedLogFile::~CappedLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool CappedLogFile::open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  ::fchmod(fd_, 0600);  // also a file an older version left readable
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0;
  return true;
}

void CappedLogFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::rename(file_, file_.string() + ".1", ec);
  if (ec) std::filesystem::remove(file_, ec);
}

bool CappedLogFile::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!open()) return false;
  if (size_ > 0 && size_ + text.size() > cap_) {
    rotate();
    if (!open()) return false;
  }
  // NOTE: a failed write drops the rest of the text; the next append goes on.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uintmax_t>(n);
  }
  return true;
}

}  // namespace voxlet
