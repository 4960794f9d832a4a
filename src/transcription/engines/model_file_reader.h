#pragma once
// Reads a model file front to back, as a loader asks for it, each large
// read split over a few threads. whisper.cpp's own loader reads a tensor at a
// time on one thread: its copy out of the page cache, and the faults of the
// fresh pages it lands in, were most of a large model's load.
//
// Threading: one thread calls read() and atEnd(); the helper threads only
// serve its reads and end with the reader.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace voxlet {

class ModelFileReader {
 public:
  // Null when the file cannot be opened. `threads` counts the caller's.
  static std::unique_ptr<ModelFileReader> open(const std::filesystem::path& file, int threads);
  ~ModelFileReader();
  ModelFileReader(const ModelFileReader&) = delete;
  ModelFileReader& operator=(const ModelFileReader&) = delete;

  // Copies the next `bytes` of the file into `out` and answers how many it
  // copied: fewer at the end of the file or on a failed read, and then
  // nothing more (as a stream that has hit its end); atEnd() holds from then.
  size_t read(void* out, size_t bytes);
  bool atEnd() const { return ended_; }

 private:
  ModelFileReader(int fd, int threads);
  // Reads the chunks of the current job until none is left; `lock` holds mutex_.
  void work(std::unique_lock<std::mutex>& lock);
  void serve();

  int fd_;
  uint64_t offset_ = 0;
  bool ended_ = false;

  // The job the threads share: [offset, offset + bytes) into `out`, in chunks.
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool quitting_ = false;
  char* out_ = nullptr;
  uint64_t jobOffset_ = 0;
  size_t jobBytes_ = 0;
  size_t chunks_ = 0;
  size_t nextChunk_ = 0;
  size_t chunksLeft_ = 0;
  size_t shortFrom_ = 0;  // where the first short chunk stopped; jobBytes_ when none
  std::vector<std::thread> threads_;
};

}  // namespace voxlet
