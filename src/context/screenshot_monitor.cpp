#include "context/screenshot_monitor.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "context/clipboard_monitor.h"
#include "context/scratch_file.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

bool isScreenshotExtension(std::string_view ext) {
  static constexpr std::array<std::string_view, 5> kExtensions{"png", "jpg", "jpeg", "tiff", "heic"};
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

WallTime toWallTime(const struct timespec& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                std::chrono::nanoseconds(ts.tv_nsec)));
}

// XDG_PICTURES_DIR from the environment, else from user-dirs.dirs
// (XDG_PICTURES_DIR="$HOME/Pictures"), as xdg-user-dirs writes it.
fs::path picturesDirectory() {
  if (const char* env = std::getenv("XDG_PICTURES_DIR"); env && *env) return env;
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config = xdg;
  else config = paths::homeDirectory() / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_PICTURES_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = paths::homeDirectory().string() + value.substr(5);
    if (!value.empty() && value.front() == '/') return value;
  }
  return {};
}

}  // namespace

ScreenshotMonitor::ScreenshotMonitor(MainExecutor& executor, fs::path directory, Executor* queueRunsOn)
    : executor_(executor),
      directory_(std::move(directory)),
      timer_(executor, kScanInterval,
             [this] {
               // A slow listing is not queued up behind itself.
               if (scanPending_.exchange(true)) return;
               scanQueue_->post([this] {
                 scanPending_ = false;
                 scan();
               });
             }),
      scanQueue_(queueRunsOn ? std::make_unique<SerialQueue>(kQueueLabel, *queueRunsOn)
                             : std::make_unique<SerialQueue>(kQueueLabel)) {}

ScreenshotMonitor::~ScreenshotMonitor() {
  timer_.stop();
  scanQueue_.reset();
}

fs::path ScreenshotMonitor::detectScreenshotDirectory() {
  if (const fs::path pictures = picturesDirectory(); !pictures.empty() && isDirectory(pictures / "Screenshots"))
    return pictures / "Screenshots";
  const fs::path home = paths::homeDirectory();
  if (isDirectory(home / "Pictures" / "Screenshots")) return home / "Pictures" / "Screenshots";
  return home / "Desktop";
}

std::map<std::string, WallTime> ScreenshotMonitor::imageFiles(const fs::path& directory) {
  std::map<std::string, WallTime> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return files;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!isScreenshotExtension(lowercasedExtension(name))) continue;
    struct stat info {};
    if (::lstat((directory / name).c_str(), &info) != 0) continue;
    files.emplace(name, toWallTime(info.st_mtim));
  }
  return files;
}

void ScreenshotMonitor::start() {
  VOXLET_DCHECK_ON(executor_);
  knownFiles_ = imageFiles(directory_);
  timer_.start();
  log(LogLevel::INFO, LogCategory::App, "ScreenshotMonitor: watching " + directory_.string());
}

void ScreenshotMonitor::stop() {
  VOXLET_DCHECK_ON(executor_);
  timer_.stop();
}

void ScreenshotMonitor::scan() {
  const WallTime now = executor_.clock().now();
  for (const auto& [name, modified] : imageFiles(directory_)) {
    if (knownFiles_.contains(name)) continue;
    if (now - modified >= kMaximumAge) {
      knownFiles_.emplace(name, modified);
      continue;
    }
    // Still being written (or empty): looked at again on the next firing.
    const fs::path source = directory_ / name;
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0 || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) <= kMinimumBytes)
      continue;

    knownFiles_.emplace(name, modified);
    log(LogLevel::INFO, LogCategory::App,
        "ScreenshotMonitor: new screenshot " + name + " (" + std::to_string(info.st_size) + " bytes)");
    fs::path reported = source;
    if (auto copy = copyToScratchFile("voxlet-ss-", source); copy.ok()) {
      reported = *copy;
    } else {
      log(LogLevel::INFO, LogCategory::App,
          "ScreenshotMonitor: failed to copy, using original path: " + copy.error().message);
    }
    if (onScreenshotDetected) onScreenshotDetected(reported);
  }
}

}  // namespace voxlet
