#pragma once
// A Copy the user asked for in a window: the text alone on the clipboard, and
// what the window says of it afterwards. The clipboard is never cleared
// first: a write that does not take then leaves the user's content where it
// was, and the window says the text was not copied instead of "Copied".
// Main thread (as the pasteboard).

#include <string>
#include <string_view>

#include "platform/async/clock.h"
#include "platform/desktop/pasteboard.h"

namespace voxlet {

inline constexpr const char* kCopiedText = "Copied";
inline constexpr const char* kCouldNotCopyText = "Could not copy to the clipboard";
// How long a window says it.
inline constexpr Duration kCopyFeedbackDuration = std::chrono::milliseconds(1500);

// Whether `text` is worth a Copy: anything but white space. Copy is offered
// only then (a failed or cancelled dictation has no text to give).
bool hasTextToCopy(std::string_view text);

// Puts `text` on the clipboard as plain text; a write that did not take is
// logged and answered `failed`.
PasteboardWrite copyText(Pasteboard& pasteboard, std::string text);

// What a Copy says once it ran: "Copied", or that it could not copy.
inline const char* copyFeedbackText(PasteboardWrite write) {
  return write == PasteboardWrite::took ? kCopiedText : kCouldNotCopyText;
}

}  // namespace voxlet
