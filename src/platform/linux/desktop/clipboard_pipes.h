#pragma once
// The two ends of a clipboard transfer, which every Wayland road hands over
// as a pipe: our content written into another application's read end, and
// another application's content read from ours. The other end is another
// program that may stall or never stop: every transfer has a deadline, and a
// read has a size cap.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace voxlet {

// Content of one type larger than this is left out of a read, never cut.
inline constexpr size_t kClipboardReadCap = size_t{64} << 20;

// Reads `fd` (made non-blocking) to its end and closes it; nothing when the
// end did not come by `deadline` (data still flowing counts as not done),
// more than `cap` bytes came, or the read failed. While no bytes are ready it
// calls `waitForMore(fd, left)`, which should serve what the writer may need
// from this process and return once `fd` may be readable, or false when the
// read is of no further use.
std::optional<std::string> readToEndAndClose(
    int fd, std::chrono::steady_clock::time_point deadline, size_t cap,
    const std::function<bool(int fd, std::chrono::milliseconds left)>& waitForMore);

// The transfers of one clipboard road, each on a thread of its own for at
// most its limit, so a stalled or endless peer never holds the main thread.
// Destruction stops the transfers still running and waits for their threads:
// none outlives its owner, nor runs a callback after it. Thread-safe.
class ClipboardPipes {
 public:
  ClipboardPipes();
  ~ClipboardPipes();
  ClipboardPipes(const ClipboardPipes&) = delete;
  ClipboardPipes& operator=(const ClipboardPipes&) = delete;

  // Writes `bytes` to `fd` and closes it. `done` (may be empty) runs on the
  // writing thread afterwards with whether all of them went out in `limit`.
  void write(int fd, std::string bytes, std::chrono::milliseconds limit, std::function<void(bool)> done = {});

  // Reads `fd` as readToEndAndClose() does, on a thread of its own; the
  // awaiting coroutine resumes on the executor it awaited from.
  Task<std::optional<std::string>> read(int fd, std::chrono::milliseconds limit, size_t cap = kClipboardReadCap);

  // Transfers not yet finished.
  size_t running() const;

 private:
  struct Worker;
  void launch(std::function<void(int stopFd)> body);

  int stopFd_ = -1;  // readable once the owner goes: every transfer ends
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
};

}  // namespace voxlet
