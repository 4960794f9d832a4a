#include "platform/log.h"
#include "platform/log_level.h"

#include "platform/graphemes.h"
#include "platform/system_log.h"

#include <unistd.h>

#include <algorithm>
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

enum class Backslashes { kept, escaped };

// The length of the well-formed UTF-8 sequence at `text[i]` and its code
// point; 0 for a byte that starts none.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, minimum = 0x80, point = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, minimum = 0x800, point = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, minimum = 0x10000, point = lead & 0x07;
  else return 0;
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

// Appends `text` escaped to `out`, stopping after `limit` characters;
// returns whether all of it fitted.
bool appendEscaped(std::string& out, std::string_view text, Backslashes backslashes, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t characters = 0;
  for (size_t i = 0; i < text.size();) {
    if (characters == limit) return false;
    ++characters;
    char32_t point = 0;
    const size_t length = decodeUtf8(text, i, point);
    if (length == 0) {
      const auto bad = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out += kHex[bad >> 4];
      out += kHex[bad & 0xF];
      continue;
    }
    if (point == '\n') out += "\\n";
    else if (point == '\r') out += "\\r";
    else if (point == '\t') out += "\\t";
    else if (point == '\\' && backslashes == Backslashes::escaped) out += "\\\\";
    else if (point < 0x20 || point == 0x7F) {
      out += "\\x";
      out += kHex[point >> 4];
      out += kHex[point & 0xF];
    } else if ((point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029) {
      // C1 controls (a terminal may read one as an escape) and the line
      // and paragraph separators.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xF];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string peerText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  if (!appendEscaped(out, text, Backslashes::escaped, limit))
    out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string escapeLineBreaking(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, Backslashes::kept, std::string::npos);
  return out;
}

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
  // Most lines need no escape; those are taken as they are.
  const bool plain = std::all_of(message.begin(), message.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
  if (plain) line += message;
  else line += escapeLineBreaking(message);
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
