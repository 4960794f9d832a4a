#pragma once
// The history sheet's texts and badges as pure rules: the word count (pieces
// between spaces only; line breaks do not separate words), the duration with
// one decimal, the no-results line, and the mode and LLM badges.

#include <QColor>
#include <optional>
#include <string>
#include <string_view>

#include "app/history_audio.h"
#include "core/transcription_record.h"

namespace voxlet {

int64_t historyWordCount(std::string_view text);
std::string historyWordsText(std::string_view text);  // "2 words"
// What the card's metadata says of the text: its word count once completed,
// else where the row stands ("Cancelled", or how it ended such as "No speech
// detected", "Failed", "In progress"), since a row that never got its text
// has no words to count.
std::string historyTextSummary(const TranscriptionRecord& record);
// Whether the row's transcription never finished, so its kept audio may be
// transcribed again.
bool historyRowUnfinished(TranscriptionStatus status);
// What a screen reader says of a card: its text (or, without one, the failure
// it shows), the summary and the time, as the card reads them.
std::string historyRowAccessibleName(const TranscriptionRecord& record, const std::optional<std::string>& failure,
                                     WallTime now);
std::string historyDurationText(double seconds);      // "12.3s"
std::string historyNoResultsText(std::string_view search);  // No results for "x"

struct HistoryBadge {
  std::string symbol;
  std::string label;
  QColor color;  // its fill, at 15 %
  QColor ink;    // its symbol and label: the colour's text shade, which reads on that fill
};
HistoryBadge historyModeBadge(TranscriptionMode mode);
std::optional<HistoryBadge> historyLLMBadge(bool wasLLMApplied);

inline constexpr const char* kHistoryTranscribeAgain = "Transcribe again";
inline constexpr const char* kHistoryTranscribingAgain = "Transcribing\u2026";
inline constexpr Duration kHistoryCopiedMarkDuration = std::chrono::milliseconds(1500);
// How long a deleted card can be brought back, and what the bar says.
inline constexpr Duration kHistoryUndoWindow = std::chrono::seconds(6);
inline constexpr const char* kHistoryDeletedText = "Transcription deleted";
// How often the cards' relative times are redrawn while the sheet is open.
inline constexpr Duration kHistoryTimeRefresh = std::chrono::seconds(1);
inline constexpr const char* kHistoryClearAllQuestion = "Clear all history?";
inline constexpr const char* kHistoryClearAllDetail =
    "Every transcription and its recorded audio will be deleted. This cannot be undone.";
inline constexpr const char* kHistoryClearAllConfirm = "Clear All";

inline constexpr const char* kHistoryEmptyTitle = "No transcriptions yet";
inline constexpr const char* kHistoryEmptySubtitle = "Your recordings will appear here";
inline constexpr const char* kHistorySearchPlaceholder = "Search transcriptions...";

// In place of the empty state when the history file could not be opened.
inline constexpr const char* kHistoryUnavailableTitle = "History could not be opened";
// "New dictations are not being kept. The file is left as it is: <file> (<reason>)"
std::string historyUnavailableText(const std::string& file, std::string_view reason);

}  // namespace voxlet
