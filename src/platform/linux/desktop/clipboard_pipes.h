#pragma once
// The two ends of a clipboard transfer, which every Wayland road hands over
// as a pipe: our content written into another application's read end, and
// another application's content read from ours. The other end is another
// program that may stall or never stop: every transfer has a deadline, and a
// read shares one budget of bytes and time with the other types of the same
// clipboard read.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/async/task.h"
#include "platform/desktop/pasteboard.h"

namespace voxlet {

// One read of another application's clipboard (all the types it asks for,
// together) takes at most this many bytes and this long; a type that does not
// fit what is left is left out, never cut.
inline constexpr size_t kClipboardReadCap = size_t{64} << 20;
inline constexpr std::chrono::milliseconds kClipboardReadLimit{2000};

// What is left of one clipboard read's budget; every byte that comes counts,
// whether its type is kept or left out.
struct ClipboardReadBudget {
  std::chrono::steady_clock::time_point deadline;
  size_t bytesLeft = kClipboardReadCap;

  // A fresh budget, starting now.
  static ClipboardReadBudget startingNow(std::chrono::milliseconds limit = kClipboardReadLimit,
                                         size_t cap = kClipboardReadCap) {
    return {std::chrono::steady_clock::now() + limit, cap};
  }
  bool spent() const { return bytesLeft == 0 || std::chrono::steady_clock::now() >= deadline; }
};

// Reads `fd` (made non-blocking) to its end and closes it, taking what came
// from `budget`; nothing when the end did not come by the budget's deadline
// (data still flowing counts as not done), more bytes came than it had left,
// or the read failed. While no bytes are ready it calls `waitForMore(fd,
// left)`, which should serve what the writer may need from this process and
// return once `fd` may be readable, or false when the read is of no further
// use.
std::optional<std::string> readToEndAndClose(
    int fd, ClipboardReadBudget& budget,
    const std::function<bool(int fd, std::chrono::milliseconds left)>& waitForMore);

// The transfers of one clipboard road, so a stalled or endless peer never
// holds the main thread. Writes share one thread, which serves at most
// kMaxWrites at a time from shared payloads: one more is refused (its pipe
// closed at once), as a flood of readers that never read would otherwise
// pile up threads and copies. A read runs on a thread of its own; the roads
// read one clipboard at a time.
// Destruction stops the transfers still running and waits for their threads:
// none outlives its owner, nor runs a callback after it. Thread-safe; nothing
// here throws (a thread that cannot start fails its transfer).
class ClipboardPipes {
 public:
  static constexpr size_t kMaxWrites = 16;

  ClipboardPipes();
  ~ClipboardPipes();
  ClipboardPipes(const ClipboardPipes&) = delete;
  ClipboardPipes& operator=(const ClipboardPipes&) = delete;

  // Writes `bytes` to `fd`, piece after piece (never joined), and closes it.
  // `done` (may be empty) runs on the writing thread afterwards with whether
  // all of them went out in `limit`; for a refused write, with false before
  // this returns.
  void write(int fd, PasteboardBytes bytes, std::chrono::milliseconds limit, std::function<void(bool)> done = {});

  // Reads `fd` as readToEndAndClose() does, on a thread of its own, and takes
  // what came from `budget`; the awaiting coroutine resumes on the executor
  // it awaited from.
  Task<std::optional<std::string>> read(int fd, ClipboardReadBudget& budget);

  // Transfers not yet finished.
  size_t running() const;

 private:
  struct Write;
  struct Worker;
  void launch(std::function<void(int stopFd)> body, std::function<void()> failed);
  void serveWrites();

  int stopFd_ = -1;  // readable once the owner goes: every transfer ends
  int wakeFd_ = -1;  // readable when a write was queued
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
  std::deque<std::unique_ptr<Write>> queued_;   // guarded by mutex_
  size_t writes_ = 0;                           // queued or in progress; guarded by mutex_
  std::thread writer_;                          // last: started once the rest exists
};

}  // namespace voxlet
