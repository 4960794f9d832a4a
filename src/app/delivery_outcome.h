#pragma once
// What became of a finished dictation's text: pasted into the focused
// application, put on the clipboard, both, or left on the clipboard for the
// user to paste (the paste could not go out). The result card and the tray
// popover say this, never more than happened.

#include <string_view>

namespace voxlet {

enum class DeliveryOutcome {
  none,             // neither pasted nor copied (or the paste has not gone out yet)
  pasted,           // the paste keys went out; the clipboard holds the user's content again
  copied,           // on the clipboard only, as the settings ask
  pastedAndCopied,  // pasted, and the text stays on the clipboard
  pressPaste,       // on the clipboard, not pasted: the user pastes it
};

}  // namespace voxlet

namespace voxlet {

// The result card's badge; empty: no badge.
inline std::string_view deliveryBadgeText(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::pasted: return "Pasted";
    case DeliveryOutcome::copied: return "Copied";
    case DeliveryOutcome::pastedAndCopied: return "Pasted and copied";
    case DeliveryOutcome::pressPaste: return "Copied — press Ctrl+V";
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
    case DeliveryOutcome::none: break;
  }
  return "Transcription complete";
}

}  // namespace voxlet
