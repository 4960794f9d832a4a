#pragma once
// The saved WAV files of one history recording, and their removal with the
// record. AudioSavingService names files after the local second the audio
// starts ("yyyy-MM-dd_HH-mm-ss", "-1", "-2", ... for more in the same second),
// followed by "_" and the id of the recording's history row.
//
// Files saved before the row id was in the name have only the time: such a
// recording owns the files dated from one second before its start up to
// kAudioAfterEnd after its end, short of one second before the next
// recording started (the same lead its own files get). That time match never
// claims a file that names its row.
//
// Thread-safety: plain functions over the file system; any thread. Failures
// to remove a file are logged under History and skipped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/clock.h"
#include "platform/uuid.h"

namespace voxlet {

// A whole recording's audio is saved when its processing ends, after the
// recording: this much time past its end still belongs to it.
inline constexpr std::chrono::seconds kAudioAfterEnd{30};

struct RecordingSpan {
  WallTime start;
  double duration = 0;                 // seconds
  std::optional<WallTime> nextStart;   // the next recording's start, when there is one
};

// What a saved file's name says: the time stem, the same-second number ("x.wav":
// 0, "x-2.wav": 2) and the row it was saved for, if the name gives one. None
// for a name the saving service does not make.
struct SavedRecordingName {
  std::string stem;
  uint64_t sameSecond = 0;
  std::optional<Uuid> recordId;
};
std::optional<SavedRecordingName> parseSavedRecordingName(const std::filesystem::path& file);

// "stem[-n][_ROW-ID].wav"
std::string savedRecordingFileName(const std::string& stem, uint64_t sameSecond, const std::optional<Uuid>& recordId);

// The files of `savedFiles` saved for the row `recordId`.
std::vector<std::filesystem::path> recordingFilesOf(const std::vector<std::filesystem::path>& savedFiles,
                                                    const Uuid& recordId);

// Removes these files; returns how many went.
size_t deleteRecordingFiles(const std::vector<std::filesystem::path>& files);

// The .wav files of `folders` whose names give no row and whose time
// belongs to the recording, sorted.
std::vector<std::filesystem::path> recordingAudioFiles(const std::vector<std::filesystem::path>& folders,
                                                       const RecordingSpan& span);

// The same in two steps, for a caller that asks about many recordings: every
// .wav file of `folders` once (sorted), then the ones of that list that
// belong to the recording by their time.
std::vector<std::filesystem::path> savedRecordingFiles(const std::vector<std::filesystem::path>& folders);
std::vector<std::filesystem::path> ownedRecordingFiles(const std::vector<std::filesystem::path>& savedFiles,
                                                       const RecordingSpan& span);

// Removes the recording's files found by their time; returns how many went.
size_t deleteRecordingAudio(const std::vector<std::filesystem::path>& folders, const RecordingSpan& span);

// Removes every .wav file of `folders` (other files stay); returns how many went.
size_t deleteAllRecordingAudio(const std::vector<std::filesystem::path>& folders);

}  // namespace voxlet
