#pragma once
// Collects log lines for the lifetime of the object (thread-safe).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/system_log.h"

namespace voxlet::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    previousLevelled_ = setLevelledLogSink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      levelled_.emplace_back(level, line);
    });
  }
  ~LogCapture() {
    setLogSink(std::move(previous_));
    setLevelledLogSink(std::move(previousLevelled_));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }
  // A line holding `fragment` was written at `level`.
  bool containsAt(LogLevel level, const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, line] : levelled_)
      if (l == level && line.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::pair<LogLevel, std::string>> levelled_;
  LogSink previous_;
  LevelledLogSink previousLevelled_;
};

// Sets the logging routine's minimum level for its lifetime (VOXLET_DEBUG
// set: DEBUG; unset: INFO).
class ScopedMinimumLogLevel {
 public:
  explicit ScopedMinimumLogLevel(LogLevel level) : previous_(minimumLogLevel()) { setMinimumLogLevel(level); }
  ~ScopedMinimumLogLevel() { setMinimumLogLevel(previous_); }
  ScopedMinimumLogLevel(const ScopedMinimumLogLevel&) = delete;
  ScopedMinimumLogLevel& operator=(const ScopedMinimumLogLevel&) = delete;

 private:
  LogLevel previous_;
};

}  // namespace voxlet::testing
