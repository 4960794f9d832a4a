#pragma once
// The lowest level the logging routine writes, to every sink. DEBUG (nothing
// dropped) until the process sets another: the app writes DEBUG lines only
// when the user asks for them, since they carry what plugins send (terminal
// screens) and what the user searches for. Thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace voxlet {

void setMinimumLogLevel(LogLevel level);
LogLevel minimumLogLevel();

// The environment variable that turns debug logging on.
inline constexpr const char* kDebugLoggingVariable = "VOXLET_DEBUG";
// The minimum level for the variable's value: DEBUG when it is set to
// anything but "" or "0", else INFO.
LogLevel requestedMinimumLogLevel(std::optional<std::string_view> debugLogging);

// Log lines may show what the user dictated, searched for or copied only
// with debug logging on: the journal is readable by more than this user.
bool logsPrivateText();
// The part of a log line that holds such a text: `before` + its first `limit`
// characters + `after` with debug logging on, else only its length,
// "(N characters)".
std::string privateText(std::string_view text, size_t limit, std::string_view before = "",
                        std::string_view after = "");

}  // namespace voxlet
