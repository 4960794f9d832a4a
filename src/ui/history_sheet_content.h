#pragma once
// The history sheet's texts and badges as pure rules: the word count (pieces
// between spaces only; line breaks do not separate words), the duration with
// one decimal, the no-results line, and the mode and LLM badges.

#include <QColor>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr const char* kHistoryEmptyTitle = "No transcriptions yet";
inline constexpr const char* kHistoryEmptySubtitle = "Your recordings will appear here";
inline constexpr const char* kHistorySearchPlaceholder = "Search transcriptions...";

}  // namespace voxlet
