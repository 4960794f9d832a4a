#include "audio/recording_audio_files.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "audio/audio_saving_service.h"
#include "platform/log.h"

namespace voxlet {
namespace fs = std::filesystem;
namespace {

constexpr size_t kStemLength = 19;  // "yyyy-MM-dd_HH-mm-ss"
constexpr size_t kIdLength = 36;

// The time stem of a saved file's name that gives no row, or empty.
std::string savedStem(const fs::path& path) {
  const auto name = parseSavedRecordingName(path);
  if (!name || name->recordId) return {};
  return name->stem;
}

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

Seconds floorSecond(WallTime time) { return std::chrono::floor<std::chrono::seconds>(time); }

std::vector<fs::path> wavFiles(const std::vector<fs::path>& folders) {
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (it->is_regular_file(typeError) && it->path().extension() == ".wav") files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

size_t removeAll(const std::vector<fs::path>& files) {
  size_t removed = 0;
  for (const auto& file : files) {
    std::error_code ec;
    if (fs::remove(file, ec)) {
      ++removed;
    } else if (ec) {
      log(LogLevel::ERROR, LogCategory::History, "Failed to delete recording " + file.filename().string() + ": " + ec.message());
    }
  }
  return removed;
}

}  // namespace

std::optional<SavedRecordingName> parseSavedRecordingName(const fs::path& file) {
  if (file.extension() != ".wav") return std::nullopt;
  const std::string stem = file.stem().string();
  if (stem.size() < kStemLength) return std::nullopt;
  SavedRecordingName name{stem.substr(0, kStemLength), 0, std::nullopt};
  std::string_view rest = std::string_view(stem).substr(kStemLength);
  if (rest.size() >= kIdLength + 1 && rest[rest.size() - kIdLength - 1] == '_') {
    name.recordId = Uuid::parse(rest.substr(rest.size() - kIdLength));
    if (!name.recordId) return std::nullopt;
    rest.remove_suffix(kIdLength + 1);
  }
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '-') return std::nullopt;
    const auto digits = rest.substr(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), name.sameSecond);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '+') return std::nullopt;
  }
  return name;
}

std::string savedRecordingFileName(const std::string& stem, uint64_t sameSecond, const std::optional<Uuid>& recordId) {
  std::string name = stem;
  if (sameSecond > 0) name += "-" + std::to_string(sameSecond);
  if (recordId) name += "_" + recordId->uuidString();
  return name + ".wav";
}

std::vector<fs::path> recordingFilesOf(const std::vector<fs::path>& savedFiles, const Uuid& recordId) {
  std::vector<fs::path> files;
  for (const auto& file : savedFiles)
    if (const auto name = parseSavedRecordingName(file); name && name->recordId == recordId) files.push_back(file);
  return files;
}

size_t deleteRecordingFiles(const std::vector<fs::path>& files) { return removeAll(files); }

std::vector<fs::path> savedRecordingFiles(const std::vector<fs::path>& folders) { return wavFiles(folders); }

std::vector<fs::path> ownedRecordingFiles(const std::vector<fs::path>& savedFiles, const RecordingSpan& span) {
  const Seconds first = floorSecond(span.start) - std::chrono::seconds(1);
  const auto end = span.start + std::chrono::duration_cast<WallTime::duration>(
                                    std::chrono::duration<double>(std::max(0.0, span.duration))) +
                   kAudioAfterEnd;
  Seconds last = floorSecond(end);
  if (span.nextStart) last = std::min(last, floorSecond(*span.nextStart) - std::chrono::seconds(2));
  std::set<std::string> stems;
  for (Seconds second = first; second <= last; second += std::chrono::seconds(1))
    stems.insert(AudioSavingService::fileStem(second));
  std::vector<fs::path> owned;
  for (const auto& file : savedFiles)
    if (const std::string stem = savedStem(file); !stem.empty() && stems.count(stem)) owned.push_back(file);
  return owned;
}

std::vector<fs::path> recordingAudioFiles(const std::vector<fs::path>& folders, const RecordingSpan& span) {
  return ownedRecordingFiles(wavFiles(folders), span);
}

size_t deleteRecordingAudio(const std::vector<fs::path>& folders, const RecordingSpan& span) {
  return removeAll(recordingAudioFiles(folders, span));
}

size_t deleteAllRecordingAudio(const std::vector<fs::path>& folders) { return removeAll(wavFiles(folders)); }

}  // namespace voxlet
