#include "app/history_audio.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace voxlet {
namespace {

// A saved name's time stem and same-second number: the order of the saves.
std::pair<std::string, uint64_t> saveOrder(const std::filesystem::path& file) {
  if (const auto name = parseSavedRecordingName(file)) return {name->stem, name->sameSecond};
  return {file.stem().string(), 0};
}

std::vector<std::filesystem::path> keptFilesOf(const std::vector<std::filesystem::path>& savedFiles,
                                               const TranscriptionRecord& row, const std::optional<WallTime>& nextStart) {
  if (row.audioNamedByRow) return recordingFilesOf(savedFiles, row.id);
  return ownedRecordingFiles(savedFiles, RecordingSpan{row.timestamp, row.duration, nextStart});
}

}  // namespace

std::optional<RecordingSpan> historyRecordingSpan(const TranscriptionRecordList& records, const Uuid& id) {
  const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == id; });
  if (it == records.end()) return std::nullopt;
  RecordingSpan span{(*it)->timestamp, (*it)->duration, std::nullopt};
  for (const auto& other : records) {
    if (other->timestamp > span.start && (!span.nextStart || other->timestamp < *span.nextStart))
      span.nextStart = other->timestamp;
  }
  return span;
}

std::vector<std::filesystem::path> historyRecordingAudio(const std::vector<std::filesystem::path>& folders,
                                                         const TranscriptionRecordList& records, const Uuid& id) {
  const auto span = historyRecordingSpan(records, id);
  if (!span || folders.empty()) return {};
  const auto row = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == id; });
  auto files = keptFilesOf(savedRecordingFiles(folders), **row, span->nextStart);
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return saveOrder(a) < saveOrder(b); });
  return files;
}

std::set<Uuid> historyRecordsWithKeptAudio(const std::vector<std::filesystem::path>& folders,
                                           const TranscriptionRecordList& records,
                                           const std::function<bool(const TranscriptionRecord&)>& which) {
  std::set<Uuid> kept;
  if (folders.empty()) return kept;
  std::vector<WallTime> starts;
  starts.reserve(records.size());
  for (const auto& r : records) starts.push_back(r->timestamp);
  std::sort(starts.begin(), starts.end());
  std::optional<std::vector<std::filesystem::path>> files;
  for (const auto& r : records) {
    if (!which(*r)) continue;
    if (!files) files = savedRecordingFiles(folders);
    if (files->empty()) break;
    // The same span as historyRecordingSpan: up to the earliest later start.
    std::optional<WallTime> nextStart;
    if (auto next = std::upper_bound(starts.begin(), starts.end(), r->timestamp); next != starts.end())
      nextStart = *next;
    if (!keptFilesOf(*files, *r, nextStart).empty()) kept.insert(r->id);
  }
  return kept;
}

}  // namespace voxlet
