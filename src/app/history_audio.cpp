#include "app/history_audio.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

namespace voxlet {
namespace {

// A saved name's time stem and same-second number ("x.wav": 0, "x-2.wav": 2).
std::pair<std::string, uint64_t> saveOrder(const std::filesystem::path& file) {
  const std::string stem = file.stem().string();
  const size_t dash = stem.find_last_of('-');
  uint64_t n = 0;
  if (dash != std::string::npos && dash + 1 < stem.size()) {
    const auto [end, ec] = std::from_chars(stem.data() + dash + 1, stem.data() + stem.size(), n);
    // Only a suffix made of digits after the full time stem counts.
    if (ec == std::errc() && end == stem.data() + stem.size() && dash >= 19) return {stem.substr(0, dash), n};
  }
  return {stem, 0};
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
  auto files = recordingAudioFiles(folders, *span);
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
    RecordingSpan span{r->timestamp, r->duration, std::nullopt};
    if (auto next = std::upper_bound(starts.begin(), starts.end(), r->timestamp); next != starts.end())
      span.nextStart = *next;
    if (!ownedRecordingFiles(*files, span).empty()) kept.insert(r->id);
  }
  return kept;
}

}  // namespace voxlet
