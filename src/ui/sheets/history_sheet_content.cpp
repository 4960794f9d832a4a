#include "ui/sheets/history_sheet_content.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/relative_date_text.h"
#include "ui/theme.h"

namespace voxlet {

int64_t historyWordCount(std::string_view text) {
  int64_t count = 0;
  bool inWord = false;
  for (char c : text) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

std::string historyWordsText(std::string_view text) { return std::to_string(historyWordCount(text)) + " words"; }

std::string historyTextSummary(const TranscriptionRecord& record) {
  switch (record.status) {
    // A dictation that ended on its own (the microphone lost) says so beside its words.
    case TranscriptionStatus::completed:
      return record.failureReason.empty() ? historyWordsText(record.correctedText)
                                          : historyWordsText(record.correctedText) + " · " + record.failureReason;
    // A recording that held no speech ended so, not by the user's hand.
    case TranscriptionStatus::cancelled: return record.failureReason.empty() ? "Cancelled" : record.failureReason;
    case TranscriptionStatus::failed: return "Failed";
    case TranscriptionStatus::inProgress: return "In progress";
  }
  return historyWordsText(record.correctedText);
}

bool historyRowUnfinished(TranscriptionStatus status) {
  return status == TranscriptionStatus::cancelled || status == TranscriptionStatus::failed;
}

std::string historyRowAccessibleName(const TranscriptionRecord& record, const std::optional<std::string>& failure,
                                     WallTime now) {
  std::string name = !record.correctedText.empty() ? record.correctedText + ", " : failure ? *failure + ", " : "";
  return name + historyTextSummary(record) + ", " + abbreviatedRelativeTime(record.timestamp, now);
}

std::string historyDurationText(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1fs", seconds);
  return text;
}

std::string historyUnavailableText(const std::string& file, std::string_view reason) {
  return "New dictations are not being kept. The file is left as it is: " + file + " (" + std::string(reason) + ")";
}

std::string historyNoResultsText(std::string_view search) {
  return "No results for \"" + std::string(search) + "\"";
}

HistoryBadge historyModeBadge(TranscriptionMode mode) {
  switch (mode) {
    case TranscriptionMode::local: return {"cpu", "Local", Theme::success(), Theme::accentText()};
    case TranscriptionMode::api: return {"cloud", "API", Theme::accent(), Theme::accentText()};
    case TranscriptionMode::mixed: return {"arrow.triangle.2.circlepath", "Mixed", Theme::warning(), Theme::warningText()};
  }
  return {"cpu", "Local", Theme::success(), Theme::accentText()};
}

std::optional<HistoryBadge> historyLLMBadge(bool wasLLMApplied) {
  if (!wasLLMApplied) return std::nullopt;
  return HistoryBadge{"sparkles", "LLM", Theme::accent(), Theme::accentText()};
}

}  // namespace voxlet
