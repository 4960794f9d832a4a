#include "platform/linux/desktop/clipboard_pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace voxlet {

void writeAndCloseDetached(int fd, std::string bytes, std::function<void(bool)> done) {
  // The reader may have made its pipe non-blocking at both ends; the writer
  // here wants to wait for room instead of dropping the rest.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::thread([fd, bytes = std::move(bytes), done = std::move(done)] {
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done) done(written == bytes.size());
  }).detach();
}

std::optional<std::string> readToEndAndClose(
    int fd, std::chrono::steady_clock::time_point deadline,
    const std::function<bool(int fd, std::chrono::milliseconds left)>& waitForMore) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string bytes;
  bool finished = false;
  while (true) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      finished = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!waitForMore(fd, std::min(left, std::chrono::milliseconds(50)))) break;
  }
  ::close(fd);
  if (!finished) return std::nullopt;
  return bytes;
}

}  // namespace voxlet
