#include "ui/menu_bar/menu_bar_popover_content.h"

#include <algorithm>
#include <ctime>

#include "app/transcriber_availability.h"
#include "ui/key_hints.h"
#include "ui/main_window/main_window_rules.h"
#include "ui/theme.h"

namespace voxlet {

using Kind = RecordingState::Kind;

PopoverStatus popoverStatus(const RecordingState& state, bool isModelLoaded, RecordKey recordKey, bool isModelLoading,
                            const std::optional<std::string>& notReady, std::optional<double> speechModelDownload,
                            DeliveryOutcome delivered, RecordKeyReach reach,
                            const std::optional<StandInDownload>& standIn, HistoryKept kept, bool microphoneWaiting) {
  switch (state.kind) {
    case Kind::idle:
      if (notReady && speechModelDownload)
        return {"Downloading...",
                "Speech model: " + percentText(*speechModelDownload) +
                    ". You can record as soon as the download finishes.",
                Theme::accent()};
      if (standIn && !isModelLoaded) return {standInTitle(*standIn), standInDetail(*standIn), Theme::accent()};
      if (notReady) return {"Not ready", *notReady, Theme::warning()};
      if (isModelLoaded || !isModelLoading) return {"Ready", pressToRecordHint(recordKey, reach), Theme::accent()};
      return {"Loading...", "Preparing model", Theme::accent()};
    case Kind::recording:
      if (microphoneWaiting) return {"Recording", kMicrophoneWaitingText, Theme::warning()};
      return {"Recording", "Listening to you...", Theme::recording()};
    case Kind::transcribing: return {"Transcribing...", "Transcribing audio", Theme::accent()};
    case Kind::enhancing: return {"Enhancing...", "Polishing text with AI", Theme::accent()};
    case Kind::done:
      return {"Done", deliveryStatusText(delivered, kept),
              delivered == DeliveryOutcome::notOnClipboard || kept != HistoryKept::all ? Theme::warning()
                                                                                      : Theme::success()};
    case Kind::error:
      // Waiting for the download is nothing gone wrong.
      if (isDownloadUnderWayMessage(state.text)) return {"Downloading...", state.text, Theme::accent()};
      return {"Error", state.text, Theme::error()};
  }
  return {"Ready", "", Theme::accent()};
}

std::string popoverKeyHint(RecordKey recordKey, RecordKeyReach reach, bool canRecord) {
  return canRecord ? toggleHint(recordKey, reach) : std::string();
}

std::string standInTitle(const StandInDownload& standIn) {
  return (standIn.converting ? "Converting " : "Downloading ") + standIn.model;
}

std::string standInDetail(const StandInDownload& standIn) {
  std::string detail = "Stands in for " + standIn.standsInFor + " until that model is downloaded";
  if (standIn.fraction >= 0) detail = percentText(standIn.fraction) + " \u00b7 " + detail;
  return detail;
}

std::string trayTooltip(const std::string& status, const std::optional<StandInDownload>& standIn) {
  if (!standIn) return status;
  std::string line = standInTitle(*standIn);
  if (standIn->fraction >= 0) line += " (" + percentText(standIn->fraction) + ")";
  return status + "\n" + line + ", standing in for " + standIn->standsInFor;
}

PopoverRecordAction popoverRecordAction(const RecordingState& state) {
  switch (state.kind) {
    case Kind::transcribing:
    case Kind::enhancing: return PopoverRecordAction::none;
    case Kind::recording: return PopoverRecordAction::stop;
    case Kind::idle:
    case Kind::done:
    case Kind::error: return PopoverRecordAction::start;
  }
  return PopoverRecordAction::none;
}

bool isPopoverListed(const TranscriptionRecord& record) {
  return record.status == TranscriptionStatus::completed && !record.correctedText.empty();
}

int popoverTotalCount(const TranscriptionRecordList& records) {
  return static_cast<int>(
      std::count_if(records.begin(), records.end(), [](const auto& r) { return isPopoverListed(*r); }));
}

TranscriptionRecordList popoverRecentRecords(const TranscriptionRecordList& records) {
  TranscriptionRecordList recent;
  for (const auto& record : records) {
    if (!isPopoverListed(*record)) continue;
    recent.push_back(record);
    if (recent.size() == kPopoverRecentLimit) break;
  }
  return recent;
}

namespace {
std::tm localDay(WallTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts;
}
}  // namespace

int popoverTodayCount(const TranscriptionRecordList& records, WallTime now) {
  const std::tm today = localDay(now);
  int count = 0;
  for (const auto& record : records) {
    if (!isPopoverListed(*record)) continue;
    const std::tm day = localDay(record->timestamp);
    if (day.tm_year == today.tm_year && day.tm_yday == today.tm_yday) ++count;
  }
  return count;
}

std::string popoverRelativeTime(WallTime from, WallTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
  if (seconds < 60) return "now";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string popoverVersionText(const std::string& version) { return "v" + (version.empty() ? "?" : version); }

}  // namespace voxlet
