#pragma once
// The link from a history row to its kept audio: the files that name the row,
// or, for a row made before files named their row, the files of its own time
// (recording_audio_files.h): from its start to the start of the next
// recording. The history's Delete and Transcribe again both go through here.
//
// Plain functions over the file system and a record list; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "audio/recording_audio_files.h"
#include "core/transcription_record.h"

namespace voxlet {

// The time of a record's audio: its start and length, up to the start of the
// next recording (the earliest record that started after it). None when the
// list has no such record. Only rows without `audioNamedByRow` are matched
// by it.
std::optional<RecordingSpan> historyRecordingSpan(const TranscriptionRecordList& records, const Uuid& id);

// The kept files of the record, in the order they were saved (a same-second
// "x-1.wav" after "x.wav"); empty when none is left or the record is unknown.
std::vector<std::filesystem::path> historyRecordingAudio(const std::vector<std::filesystem::path>& folders,
                                                         const TranscriptionRecordList& records, const Uuid& id);

// Of the records `which` picks, those that still have a kept file. Reads the
// folders once and sorts the start times once, so it stays cheap for a long
// history with many such records.
std::set<Uuid> historyRecordsWithKeptAudio(const std::vector<std::filesystem::path>& folders,
                                           const TranscriptionRecordList& records,
                                           const std::function<bool(const TranscriptionRecord&)>& which);

}  // namespace voxlet
