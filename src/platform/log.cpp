#include "platform/log.h"
#include "platform/log_level.h"

#include "platform/graphemes.h"
#include "platform/system_log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace voxlet {
namespace {

constexpr std::array<std::string_view, 15> kCategoryNames = {
    "App", "Transcription", "Whisper", "LLM", "VAD", "Audio", "API", "Bootstrap",
    "ClaudeCode", "History", "Settings", "Shortcut", "Speaker", "SystemAudio", "UI"};

std::atomic<LogLevel> gMinimumLevel{LogLevel::DEBUG};

void writeToStderr(std::string_view line) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // One fprintf per line keeps lines whole when threads log at once.
  std::fprintf(stderr, "%s.%03d voxlet[%d] %.*s\n", stamp, static_cast<int>(millis),
               static_cast<int>(getpid()), static_cast<int>(line.size()), line.data());
}

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s = writeToStderr;
  return s;
}

LevelledLogSink& levelledSink() {
  static LevelledLogSink s;
  return s;
}

}  // namespace

std::string_view logCategoryName(LogCategory category) {
  return kCategoryNames[static_cast<size_t>(category)];
}

void log(LogLevel level, LogCategory category, std::string_view message) {
  if (static_cast<int>(level) < static_cast<int>(gMinimumLevel.load(std::memory_order_relaxed))) return;
  std::string line;
  line.reserve(message.size() + 20);
  line += '[';
  line += logCategoryName(category);
  line += "] ";
  line += message;
  std::lock_guard lock(sinkMutex());
  if (sink()) sink()(line);
  if (levelledSink()) levelledSink()(level, line);
}

void setMinimumLogLevel(LogLevel level) { gMinimumLevel.store(level, std::memory_order_relaxed); }
LogLevel minimumLogLevel() { return gMinimumLevel.load(std::memory_order_relaxed); }

LogLevel requestedMinimumLogLevel(std::optional<std::string_view> debugLogging) {
  return debugLogging && !debugLogging->empty() && *debugLogging != "0" ? LogLevel::DEBUG : LogLevel::INFO;
}

bool logsPrivateText() { return minimumLogLevel() == LogLevel::DEBUG; }

std::string privateText(std::string_view text, size_t limit, std::string_view before, std::string_view after) {
  if (!logsPrivateText()) return "(" + std::to_string(graphemes::count(text)) + " characters)";
  std::string shown(before);
  shown += graphemes::substr(text, 0, limit);
  shown += after;
  return shown;
}

std::string formatFixed(double value, int decimals) {
  // to_chars, unlike printf, ignores the process locale. 400 digits hold any
  // double in fixed notation at the precisions used here.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string formatSeconds(double seconds) { return formatFixed(seconds, 2); }

void logTiming(LogCategory category, std::string_view label, double seconds) {
  std::string message(label);
  message += " completed in ";
  message += formatSeconds(seconds);
  message += 's';
  log(LogLevel::INFO, category, message);
}

LogSink setLogSink(LogSink newSink) {
  std::lock_guard lock(sinkMutex());
  LogSink previous = std::move(sink());
  sink() = std::move(newSink);
  return previous;
}

LevelledLogSink setLevelledLogSink(LevelledLogSink newSink) {
  std::lock_guard lock(sinkMutex());
  LevelledLogSink previous = std::move(levelledSink());
  levelledSink() = std::move(newSink);
  return previous;
}

}  // namespace voxlet
