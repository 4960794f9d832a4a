#include "audio/audio_saving_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "audio/recording_audio_files.h"
#include "audio/wav_writer.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

// Creation (birth) time where the file system keeps one, else modification
// time; nothing when the file cannot be examined.
std::optional<std::pair<int64_t, int64_t>> creationTime(const fs::path& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  if (sx.stx_mask & STATX_BTIME) return std::pair<int64_t, int64_t>{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  if (sx.stx_mask & STATX_MTIME) return std::pair<int64_t, int64_t>{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  return std::nullopt;
}

}  // namespace

AudioSavingService::AudioSavingService(Executor& queue, const Clock& clock)
    : micDir(paths::voxletDirectory() / "audio" / "mic"),
      systemDir(paths::voxletDirectory() / "audio" / "system"),
      queue_(queue),
      clock_(clock) {}

AudioSavingService& AudioSavingService::shared() {
  static SerialQueue* queue = new SerialQueue("com.voxlet.audio-saving");
  static AudioSavingService* service = [] {
    auto* made = new AudioSavingService(*queue, SystemClock::instance());
    made->ownQueue_ = queue;
    return made;
  }();
  return *service;
}

void AudioSavingService::waitUntilSaved() {
  if (ownQueue_) ownQueue_->waitUntilIdle();
}

std::string AudioSavingService::fileStem(WallTime date) {
  const std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

void AudioSavingService::save(std::vector<float> samples, std::optional<WallTime> date, bool meeting,
                              std::optional<Uuid> recordId) {
  if (samples.empty()) return;
  const int maxFiles = meeting ? meetingMaxFiles : soloMaxFiles;
  const int pruneCount = meeting ? meetingPruneCount : soloPruneCount;
  const WallTime when = date.value_or(clock_.now());
  queue_.post([folder = micDir, when, recordId, samples = std::move(samples), maxFiles, pruneCount,
               failed = onSaveFailed] { write(folder, when, recordId, samples, maxFiles, pruneCount, failed); });
}

void AudioSavingService::write(const fs::path& folder, WallTime date, const std::optional<Uuid>& recordId,
                               const std::vector<float>& samples, int maxFiles, int pruneCount,
                               const std::function<void(const std::optional<Uuid>&, const std::string&)>& failed) {
  auto fail = [&](const Error& error) {
    log(LogLevel::ERROR, LogCategory::Audio, "Failed to save audio: " + error.message);
    if (failed) failed(recordId, error.message);
  };
  if (auto made = ensureDirectory(folder); !made.ok()) return fail(made.error());
  const std::string stem = fileStem(date);
  std::string name = savedRecordingFileName(stem, 0, recordId);
  // NOTE: a second recording in the same second gets a suffix instead of
  // replacing the first.
  std::error_code ec;
  for (uint64_t suffix = 1; fs::exists(folder / name, ec); ++suffix) name = savedRecordingFileName(stem, suffix, recordId);
  const fs::path path = folder / name;
  if (auto written = writeWAV(samples, 16000, path); !written.ok()) return fail(written.error());
  log(LogLevel::DEBUG, LogCategory::Audio,
      "Saved " + std::to_string(samples.size() / 16000) + "s audio to " + name);
  pruneOldFiles(folder, maxFiles, pruneCount);
}

std::shared_ptr<LiveRecordingFile> AudioSavingService::beginLiveRecording(const Uuid& recordId, WallTime start) {
  auto file = std::make_shared<LiveRecordingFile>(queue_, micDir, recordId, start);
  std::lock_guard lock(liveLock_);
  if (auto earlier = live_.find(recordId); earlier != live_.end()) earlier->second->discard();
  live_[recordId] = file;
  return file;
}

void AudioSavingService::endLiveRecording(const Uuid& recordId) {
  std::shared_ptr<LiveRecordingFile> file;
  {
    std::lock_guard lock(liveLock_);
    auto it = live_.find(recordId);
    if (it == live_.end()) return;
    file = std::move(it->second);
    live_.erase(it);
  }
  file->discard();
}

std::set<Uuid> AudioSavingService::liveRecordings() const {
  std::set<Uuid> ids;
  std::lock_guard lock(liveLock_);
  for (const auto& [id, file] : live_) ids.insert(id);
  return ids;
}

void AudioSavingService::adoptInterruptedRecordings(std::set<Uuid> interrupted,
                                                    std::function<void(std::vector<AdoptedRecording>)> adopted) {
  queue_.post([folder = micDir, interrupted = std::move(interrupted), adopted = std::move(adopted)] {
    auto kept = voxlet::adoptInterruptedRecordings(folder, interrupted);
    for (const auto& recording : kept)
      log(LogLevel::INFO, LogCategory::Audio,
          "Kept " + formatFixed(recording.seconds, 1) + "s of an interrupted recording in " +
              recording.file.filename().string());
    if (adopted) adopted(std::move(kept));
  });
}

void AudioSavingService::pruneOldFiles(const fs::path& folder, int maxFiles, int pruneCount) {
  struct Entry {
    fs::path path;
    std::optional<std::pair<int64_t, int64_t>> created;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& item : it) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (item.path().extension() != ".wav") continue;
    entries.push_back({item.path(), creationTime(item.path())});
  }
  if (static_cast<int>(entries.size()) <= maxFiles) return;
  // Unreadable dates count as the distant past; names break ties.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.path.filename() < b.path.filename();
  });
  const size_t count = std::min(entries.size(), static_cast<size_t>(std::max(pruneCount, 0)));
  for (size_t i = 0; i < count; ++i) fs::remove(entries[i].path, ec);
  log(LogLevel::DEBUG, LogCategory::Audio,
      "Pruned " + std::to_string(pruneCount) + " oldest files from " + folder.filename().string());
}

}  // namespace voxlet
