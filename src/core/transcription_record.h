#pragma once
// One dictation as the history keeps it: a row of the `transcriptions` table,
// keyed by the record id of its recording. Plain values.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/clock.h"
#include "platform/uuid.h"

namespace voxlet {

enum class TranscriptionMode { local, api, mixed };
std::string_view rawValue(TranscriptionMode mode);  // "local", "api", "mixed"
std::optional<TranscriptionMode> transcriptionModeFromRaw(std::string_view raw);

// `failed`: the transcription ran and gave an error (a cancelled row was
// stopped, by the user or by a quit, before it had a text).
enum class TranscriptionStatus { inProgress, cancelled, completed, failed };
std::string_view rawValue(TranscriptionStatus status);  // "in_progress", "cancelled", "completed", "failed"
std::optional<TranscriptionStatus> transcriptionStatusFromRaw(std::string_view raw);

struct TranscriptionRecord {
  Uuid id;
  WallTime timestamp;       // when the recording started
  double duration = 0;      // seconds
  std::string originalText;
  std::string correctedText;  // the text as delivered; what search looks at
  bool wasLLMApplied = false;
  TranscriptionMode mode = TranscriptionMode::local;
  std::string appContext;   // application id frontmost at the start; empty when unknown
  TranscriptionStatus status = TranscriptionStatus::completed;
  // Why a failed row has no text, or why a cancelled one ended ("No speech
  // detected"); empty otherwise.
  std::string failureReason;
  // Its saved audio files carry this row's id in their names; rows made
  // before that find their files by time.
  bool audioNamedByRow = false;

  bool operator==(const TranscriptionRecord&) const = default;
};

// The published history: shared, immutable records, so copying the list (or a
// search result) copies pointers, never texts. A change replaces the record.
using TranscriptionRecordPtr = std::shared_ptr<const TranscriptionRecord>;
using TranscriptionRecordList = std::vector<TranscriptionRecordPtr>;

// Seconds since 1970-01-01 UTC, the stored form of dates.
double secondsSince1970(WallTime time);
WallTime wallTimeFromSecondsSince1970(double seconds);

}  // namespace voxlet
