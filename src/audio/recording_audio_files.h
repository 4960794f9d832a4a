#pragma once
// The saved WAV files of one history recording, and their removal with the
// record. AudioSavingService names files after the local second they were
// dated ("yyyy-MM-dd_HH-mm-ss", "-1", "-2", ... for more in the same second)
// and keeps no record id, so a recording owns the files dated from one second
// before its start up to kAudioAfterEnd after its end, short of one second
// before the next recording started (the same lead its own files get).
//
// Thread-safety: plain functions over the file system; any thread. Failures
// to remove a file are logged under History and skipped.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/async/clock.h"

namespace voxlet {

// A whole recording's audio is saved when its processing ends, after the
// recording: this much time past its end still belongs to it.
inline constexpr std::chrono::seconds kAudioAfterEnd{30};

struct RecordingSpan {
  WallTime start;
  double duration = 0;                 // seconds
  std::optional<WallTime> nextStart;   // the next recording's start, when there is one
};

// The .wav files of `folders` that belong to the recording, sorted.
std::vector<std::filesystem::path> recordingAudioFiles(const std::vector<std::filesystem::path>& folders,
                                                       const RecordingSpan& span);

// The same in two steps, for a caller that asks about many recordings: every
// .wav file of `folders` once (sorted), then the ones of that list that
// belong to the recording.
std::vector<std::filesystem::path> savedRecordingFiles(const std::vector<std::filesystem::path>& folders);
std::vector<std::filesystem::path> ownedRecordingFiles(const std::vector<std::filesystem::path>& savedFiles,
                                                       const RecordingSpan& span);

// Removes the recording's files; returns how many went.
size_t deleteRecordingAudio(const std::vector<std::filesystem::path>& folders, const RecordingSpan& span);

// Removes every .wav file of `folders` (other files stay); returns how many went.
size_t deleteAllRecordingAudio(const std::vector<std::filesystem::path>& folders);

}  // namespace voxlet
