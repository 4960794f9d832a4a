#pragma once
// What the tray popover shows, as pure rules: the status card's title,
// subtitle and colour for a state, the record button's action, the five
// recent transcriptions, today's count, the short relative time of a row and
// the version line. The popover view draws this; tests check it without a
// display.

#include <QColor>
#include <optional>
#include <string>

#include "app/delivery_outcome.h"
#include "app/record_key_reach.h"
#include "app/recording_state.h"
#include "core/app_settings.h"
#include "core/transcription_record.h"
#include "ui/menu_bar/menu_bar_popover_model.h"

namespace voxlet {

struct PopoverStatus {
  std::string title;
  std::string subtitle;
  QColor color;
};
// Idle: "Loading..." only while a model loads; with nothing that could
// transcribe, `notReady` says why and what to do. The idle hint names the
// record key of the settings.
// While nothing can transcribe yet and the start-up downloads the speech
// model, `speechModelDownload` (its progress) is what the card shows.
// A stand-in that downloads while no model is loaded (`standIn`) says which
// model comes and for which it stands in.
// Done says what became of the text (`delivered`), and where it is when
// History could not save it (`kept`). A recording whose microphone went away
// says so (`microphoneWaiting`): nothing is recorded until it is back.
PopoverStatus popoverStatus(const RecordingState& state, bool isModelLoaded, RecordKey recordKey,
                            bool isModelLoading = true, const std::optional<std::string>& notReady = std::nullopt,
                            std::optional<double> speechModelDownload = std::nullopt,
                            DeliveryOutcome delivered = DeliveryOutcome::copied,
                            RecordKeyReach reach = RecordKeyReach::everywhere,
                            const std::optional<StandInDownload>& standIn = std::nullopt,
                            HistoryKept kept = HistoryKept::all, bool microphoneWaiting = false);
// The hint beside the automatic-paste switch ("Right Super to toggle"):
// none while nothing can transcribe, as the window's idle card offers no key
// until a recording can start.
std::string popoverKeyHint(RecordKey recordKey, RecordKeyReach reach, bool canRecord);
// "Downloading Parakeet" or "Converting Parakeet", as the main window's card
// heads the same download.
std::string standInTitle(const StandInDownload& standIn);
// "18% · Stands in for Whisper Turbo until that model is downloaded"
std::string standInDetail(const StandInDownload& standIn);
// The tray icon's tooltip: the status text, and below it the stand-in's
// download while it runs.
std::string trayTooltip(const std::string& status, const std::optional<StandInDownload>& standIn);
// The subtitle's lines in the status card.
inline constexpr int kPopoverStatusLines = 4;

enum class PopoverRecordAction { none, start, stop };
PopoverRecordAction popoverRecordAction(const RecordingState& state);

// Completed records with a delivered text, newest first, at most five.
inline constexpr size_t kPopoverRecentLimit = 5;
TranscriptionRecordList popoverRecentRecords(const TranscriptionRecordList& records);

// The counts are of the records the list would show (completed, with a
// text): a cancelled or failed one counted but never listed reads as missing.
bool isPopoverListed(const TranscriptionRecord& record);
// Listed records whose time stamp falls on the local calendar day of `now`.
int popoverTodayCount(const TranscriptionRecordList& records, WallTime now);
int popoverTotalCount(const TranscriptionRecordList& records);

// "now" below a minute (and for a time in the future), then "5m", "3h", "2d".
std::string popoverRelativeTime(WallTime from, WallTime now);

// "v1.2.3", or "v?" without a version.
std::string popoverVersionText(const std::string& version);

inline constexpr Duration kPopoverCopiedMarkDuration = std::chrono::milliseconds(1500);

}  // namespace voxlet
