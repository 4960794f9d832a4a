#pragma once
// The two ends of a clipboard transfer, which every Wayland road hands over
// as a pipe: our content written into another application's read end, and
// another application's content read from ours.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace voxlet {

// Writes `bytes` to `fd` and closes it, off the calling thread: the reader
// may be this very process, waiting on the main thread for these bytes.
// `done` (may be empty) runs on that thread afterwards with whether all of
// them went out.
void writeAndCloseDetached(int fd, std::string bytes, std::function<void(bool)> done = {});

// Reads `fd` (made non-blocking) to its end and closes it; nothing when the
// end did not come by `deadline` or the read failed. While no bytes are
// ready it calls `waitForMore(fd, left)`, which should serve what the writer
// may need from this process and return once `fd` may be readable, or false
// when the read is of no further use.
std::optional<std::string> readToEndAndClose(
    int fd, std::chrono::steady_clock::time_point deadline,
    const std::function<bool(int fd, std::chrono::milliseconds left)>& waitForMore);

}  // namespace voxlet
