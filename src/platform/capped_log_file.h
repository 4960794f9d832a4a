#pragma once
// A private file that lines are appended to, bounded in size: once the next
// text would take it past the cap, it becomes "<name>.1" (replacing an older
// one) and a fresh file starts. Created 0600 and never opened through a
// symbolic link. Its folder must exist.
//
// Thread-safe: append() may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace voxlet {

class CappedLogFile {
 public:
  CappedLogFile(std::filesystem::path file, uintmax_t capBytes);
  ~CappedLogFile();
  CappedLogFile(const CappedLogFile&) = delete;
  CappedLogFile& operator=(const CappedLogFile&) = delete;

  // False when the file could not be opened (the text is dropped).
  bool append(std::string_view text);
  const std::filesystem::path& path() const { return file_; }

 private:
  bool open();
  void rotate();

  const std::filesystem::path file_;
  const uintmax_t cap_;
  std::mutex mutex_;
  int fd_ = -1;         // guarded by mutex_
  uintmax_t size_ = 0;  // guarded by mutex_
};

}  // namespace voxlet
