#pragma once
// The history sheet's texts and badges as pure rules: the word count (pieces
// between spaces only; line breaks do not separate words), the duration with
// one decimal, the no-results line, and the mode and LLM badges.

#include <QColor>
#include <optional>
#include <string>
#include <string_view>

#include "audio/recording_audio_files.h"
#include "core/transcription_record.h"

namespace voxlet {

int64_t historyWordCount(std::string_view text);
std::string historyWordsText(std::string_view text);  // "2 words"
std::string historyDurationText(double seconds);      // "12.3s"
std::string historyNoResultsText(std::string_view search);  // No results for "x"

struct HistoryBadge {
  std::string symbol;
  std::string label;
  QColor color;
};
HistoryBadge historyModeBadge(TranscriptionMode mode);
std::optional<HistoryBadge> historyLLMBadge(bool wasLLMApplied);

// The time of a record's audio: its start and length, up to the start of the
// next recording (the earliest record that started after it). None when the
// list has no such record.
std::optional<RecordingSpan> historyRecordingSpan(const TranscriptionRecordList& records, const Uuid& id);

inline constexpr const char* kHistoryCopiedText = "Copied";
inline constexpr Duration kHistoryCopiedMarkDuration = std::chrono::milliseconds(1500);
inline constexpr const char* kHistoryClearAllQuestion = "Clear all history?";
inline constexpr const char* kHistoryClearAllDetail =
    "Every transcription and its recorded audio will be deleted. This cannot be undone.";
inline constexpr const char* kHistoryClearAllConfirm = "Clear All";

inline constexpr const char* kHistoryEmptyTitle = "No transcriptions yet";
inline constexpr const char* kHistoryEmptySubtitle = "Your recordings will appear here";
inline constexpr const char* kHistorySearchPlaceholder = "Search transcriptions...";

}  // namespace voxlet
