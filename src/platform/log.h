#pragma once
// The one logging routine. Lines read "[Category] message"; the level only
// filters (the minimum is DEBUG, so nothing is dropped) and is never printed.
// Thread-safe: callable from any thread, including audio callbacks.

#include <functional>
#include <string>
#include <string_view>

namespace voxlet {

enum class LogLevel { DEBUG, INFO, WARN, ERROR };

enum class LogCategory {
  App, Transcription, Whisper, LLM, VAD, Audio, API, Bootstrap, ClaudeCode,
  History, Settings, Shortcut, Speaker, SystemAudio, UI
};

std::string_view logCategoryName(LogCategory category);

void log(LogLevel level, LogCategory category, std::string_view message);

// Writes "<label> completed in <seconds %.2f>s" at INFO.
void logTiming(LogCategory category, std::string_view label, double seconds);

// Where finished lines go. The default sink writes to stderr with a time
// stamp and the process id. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

// Formats a double the way timing lines do ("%.2f").
std::string formatSeconds(double seconds);

// "%.<decimals>f" with a decimal point whatever the process locale: Qt sets
// the locale from the environment, which would make printf write "1,50".
std::string formatFixed(double value, int decimals);

}  // namespace voxlet
