#pragma once
// What became of a finished dictation's text: pasted into the focused
// application, put on the clipboard, both, left on the clipboard for the
// user to paste (the paste could not go out), or neither because the
// clipboard took no write (the text is then only in History). The result
// card, the floating panel and the tray popover say this, never more than
// happened.

#include <string>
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

// What History saved of the dictation: the row and its recording, the row
// alone (the recording's file could not be written), or nothing (the log
// keeps the text, and that is where the user is sent).
enum class HistoryKept { all, textOnly, nothing };
inline constexpr std::string_view kNotInHistoryText = "History could not save it; the text is in Voxlet's log";
inline constexpr std::string_view kNowhereButTheLogText =
    "Could not put the text on the clipboard or in History — it is in Voxlet's log";
inline constexpr std::string_view kRecordingNotSavedText = "its recording could not be saved";

}  // namespace voxlet

namespace voxlet {

// `said`, and that History could not keep it: the words every road uses.
inline std::string saidNotInHistory(std::string_view said) {
  if (said.empty()) return std::string(kNotInHistoryText);
  return std::string(said) + " — " + std::string(kNotInHistoryText);
}

namespace delivery_detail {
// What is said of `outcome` when History refused the dictation too.
inline std::string withHistory(std::string_view said, DeliveryOutcome outcome, HistoryKept kept) {
  switch (kept) {
    case HistoryKept::all: return std::string(said);
    case HistoryKept::textOnly: {
      std::string out = said.empty() ? std::string("Saved in History") : std::string(said);
      return out + (outcome == DeliveryOutcome::notOnClipboard ? "; " : " — ") + std::string(kRecordingNotSavedText);
    }
    case HistoryKept::nothing:
      if (outcome == DeliveryOutcome::notOnClipboard) return std::string(kNowhereButTheLogText);
      return saidNotInHistory(said);
  }
  return std::string(said);
}
}  // namespace delivery_detail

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

// The same, saying where the text is when History could not save it.
inline std::string deliveryBadgeText(DeliveryOutcome outcome, HistoryKept kept) {
  return delivery_detail::withHistory(deliveryBadgeText(outcome), outcome, kept);
}
inline std::string deliveryStatusText(DeliveryOutcome outcome, HistoryKept kept) {
  if (kept != HistoryKept::all && outcome == DeliveryOutcome::none) return delivery_detail::withHistory({}, outcome, kept);
  return delivery_detail::withHistory(deliveryStatusText(outcome), outcome, kept);
}

}  // namespace voxlet
