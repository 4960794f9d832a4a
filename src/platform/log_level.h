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

// The part of a log line that holds a text another program chose (a
// plugin's message type or payload keys, a request id, what the relay or an
// agent sent): control characters, line separators, backslashes and bytes
// that are no UTF-8 are written as escapes (\n, \x1b, \u2028, \\), and
// of a longer text only the first `limit` characters are kept, followed by
// "... (N bytes)". A program then can neither start a line of its own in the
// log nor fill it. The text is shown at every level: it names what a program
// did, not what the user wrote (for that, privateText).
// NOTE: 80 keeps every message type, payload key and request id that a real
// client sends whole (the longest are UUIDs with a short prefix).
inline constexpr size_t kPeerTextLimit = 80;
std::string peerText(std::string_view text, size_t limit = kPeerTextLimit);

// `text` with what peerText escapes escaped, except backslashes (so lines
// of our own read as before): the logging routine passes every line through
// it, and no line, whoever chose its words, becomes two.
std::string escapeLineBreaking(std::string_view text);

}  // namespace voxlet
