#include "transcription/engines/model_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace voxlet {
namespace {

// Reads of two chunks or more are shared out.
constexpr size_t kChunk = size_t{1} << 20;

}  // namespace

std::unique_ptr<ModelFileReader> ModelFileReader::open(const std::filesystem::path& file, int threads) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ModelFileReader>(new ModelFileReader(fd, threads));
}

ModelFileReader::ModelFileReader(int fd, int threads) : fd_(fd) {
  for (int t = 1; t < std::clamp(threads, 1, 16); ++t) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller reads too
    }
  }
}

ModelFileReader::~ModelFileReader() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  ::close(fd_);
}

size_t ModelFileReader::read(void* out, size_t bytes) {
  if (ended_ || bytes == 0) return 0;
  size_t got = 0;
  if (threads_.empty() || bytes < 2 * kChunk) {
    got = readAtMost(fd_, static_cast<char*>(out), bytes, offset_);
  } else {
    std::unique_lock lock(mutex_);
    out_ = static_cast<char*>(out);
    jobOffset_ = offset_;
    jobBytes_ = bytes;
    chunks_ = (bytes + kChunk - 1) / kChunk;
    nextChunk_ = 0;
    chunksLeft_ = chunks_;
    shortFrom_ = bytes;
    wake_.notify_all();
    work(lock);
    done_.wait(lock, [this] { return chunksLeft_ == 0; });
    got = shortFrom_;
    chunks_ = nextChunk_ = 0;
  }
  offset_ += got;
  if (got < bytes) ended_ = true;
  return got;
}

void ModelFileReader::work(std::unique_lock<std::mutex>& lock) {
  while (nextChunk_ < chunks_) {
    const size_t start = nextChunk_++ * kChunk;
    const size_t length = std::min(kChunk, jobBytes_ - start);
    char* to = out_ + start;
    const uint64_t at = jobOffset_ + start;
    lock.unlock();
    const size_t got = readAtMost(fd_, to, length, at);
    lock.lock();
    if (got < length) shortFrom_ = std::min(shortFrom_, start + got);
    if (--chunksLeft_ == 0) done_.notify_all();
  }
}

void ModelFileReader::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return quitting_ || nextChunk_ < chunks_; });
    if (quitting_) return;
    work(lock);
  }
}

}  // namespace voxlet
