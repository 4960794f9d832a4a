#include "core/transcription_record.h"

namespace voxlet {

std::string_view rawValue(TranscriptionMode mode) {
  switch (mode) {
    case TranscriptionMode::local: return "local";
    case TranscriptionMode::api: return "api";
    case TranscriptionMode::mixed: return "mixed";
  }
  return "local";
}

std::optional<TranscriptionMode> transcriptionModeFromRaw(std::string_view raw) {
  for (auto mode : {TranscriptionMode::local, TranscriptionMode::api, TranscriptionMode::mixed})
    if (rawValue(mode) == raw) return mode;
  return std::nullopt;
}

std::string_view rawValue(TranscriptionStatus status) {
  switch (status) {
    case TranscriptionStatus::inProgress: return "in_progress";
    case TranscriptionStatus::cancelled: return "cancelled";
    case TranscriptionStatus::completed: return "completed";
    case TranscriptionStatus::failed: return "failed";
  }
  return "completed";
}

std::optional<TranscriptionStatus> transcriptionStatusFromRaw(std::string_view raw) {
  for (auto status : {TranscriptionStatus::inProgress, TranscriptionStatus::cancelled, TranscriptionStatus::completed,
                      TranscriptionStatus::failed})
    if (rawValue(status) == raw) return status;
  return std::nullopt;
}

double secondsSince1970(WallTime time) { return toSeconds(time.time_since_epoch()); }

WallTime wallTimeFromSecondsSince1970(double seconds) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace voxlet
