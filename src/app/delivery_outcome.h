#pragma once
// What became of a finished dictation's text: pasted into the focused
// application, put on the clipboard, both, left on the clipboard for the
// user to paste (the paste could not go out), or neither because the
// clipboard took no write (the text is then only in History). The result
// card, the floating panel and the tray popover say this, never more than
// happened.

#include <string_view>

namespace voxlet {

enum class DeliveryOutcome {
  none,             // neither pasted nor copied (or the paste has not gone out yet)
  pasted,           // the paste keys went out; the clipboard holds the user's content again
  copied,           // on the clipboard only, as the settings ask
  pastedAndCopied,  // pasted, and the text stays on the clipboard
  pressPaste,       // on the clipboard, not pasted: the user pastes it
  notOnClipboard,   // the clipboard took no write of it: not pasted, not copied
};

// Said when the clipboard took no write of the text.
inline constexpr std::string_view kNotOnClipboardText = "Could not put the text on the clipboard — it is in History";

}  // namespace voxlet

namespace voxlet {

// The result card's badge; empty: no badge.
inline std::string_view deliveryBadgeText(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::pasted: return "Pasted";
    case DeliveryOutcome::copied: return "Copied";
    case DeliveryOutcome::pastedAndCopied: return "Pasted and copied";
    case DeliveryOutcome::pressPaste: return "Copied — press Ctrl+V";
    case DeliveryOutcome::notOnClipboard: return kNotOnClipboardText;
    case DeliveryOutcome::none: break;
  }
  return {};
}

// The tray popover's line under "Done".
inline std::string_view deliveryStatusText(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::pasted: return "Pasted into the active app";
    case DeliveryOutcome::copied: return "Copied to clipboard";
    case DeliveryOutcome::pastedAndCopied: return "Pasted and copied to clipboard";
    case DeliveryOutcome::pressPaste: return "Copied — press Ctrl+V";
    case DeliveryOutcome::notOnClipboard: return kNotOnClipboardText;
    case DeliveryOutcome::none: break;
  }
  return "Transcription complete";
}

}  // namespace voxlet
