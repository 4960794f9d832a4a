#pragma once
// A kill simulated at a named crash point (models/crash_points.h): the folder
// is copied as it is when the point is reached, the run goes on, and
// restore() then puts the copy back, which is what the next start would find
// after a kill there.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "models/crash_points.h"

namespace voxlet::testing {

class CrashSnapshot {
 public:
  // Copies `folder` into `copy` at the first time `point` is reached.
  CrashSnapshot(std::filesystem::path folder, std::string point, std::filesystem::path copy)
      : folder_(std::move(folder)), point_(std::move(point)), copy_(std::move(copy)) {
    crash_points::setObserver([this](std::string_view reached) {
      std::lock_guard lock(mutex_);
      reached_.emplace_back(reached);
      if (taken_ || reached != point_) return;
      std::error_code ec;
      std::filesystem::remove_all(copy_, ec);
      std::filesystem::copy(folder_, copy_, std::filesystem::copy_options::recursive, ec);
      taken_ = !ec;
    });
  }
  ~CrashSnapshot() { crash_points::setObserver(nullptr); }
  CrashSnapshot(const CrashSnapshot&) = delete;
  CrashSnapshot& operator=(const CrashSnapshot&) = delete;

  bool taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // Every point reached so far, in order.
  std::vector<std::string> reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  // Puts the copy in place of the folder.
  void restore() const {
    std::filesystem::remove_all(folder_);
    std::filesystem::copy(copy_, folder_, std::filesystem::copy_options::recursive);
  }

 private:
  std::filesystem::path folder_;
  std::string point_;
  std::filesystem::path copy_;
  mutable std::mutex mutex_;
  bool taken_ = false;
  std::vector<std::string> reached_;
};

}  // namespace voxlet::testing
