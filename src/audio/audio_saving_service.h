#pragma once
// AudioSavingService keeps the most recent recordings as WAV files in
// ~/.voxlet/audio/mic/ and deletes the oldest when the folder grows past a
// limit (50 files, 20 deleted; 30 and 10 for meeting saves). History's
// Transcribe again reads them back (wav_reader.h).
//
// Thread-safety: save() may be called from any thread; it copies its
// arguments and queues the file work on the service's serial queue
// ("com.voxlet.audio-saving"), so saves and prunes never overlap.
// A file is named by the local second its audio starts and, when given, the
// id of the history row it belongs to (recording_audio_files.h). Two saves
// of the same name get distinct ones (a "-1", "-2", … suffix): an earlier
// recording is never overwritten. Files are 0600.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <optional>
#include <vector>

#include "audio/live_recording_file.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/uuid.h"

namespace voxlet {

class AudioSavingService {
 public:
  // `queue` runs the file work; `clock` gives "now" for undated saves.
  AudioSavingService(Executor& queue, const Clock& clock);

  // The process-wide instance (own queue, system clock), created on first use.
  static AudioSavingService& shared();

  // Blocks until the saves queued so far are written. For the shared
  // instance at quit: a recording saved as the app ends is kept whole.
  // Does nothing for a service on a borrowed queue.
  void waitUntilSaved();

  // `date`: the moment the audio starts (now when absent).
  void save(std::vector<float> samples, std::optional<WallTime> date = std::nullopt, bool meeting = false,
            std::optional<Uuid> recordId = std::nullopt);

  // The running recording of the row `recordId`, written to micDir as it is
  // recorded (live_recording_file.h). It stays until endLiveRecording(): a
  // row that is still being transcribed keeps its audio through a crash too.
  std::shared_ptr<LiveRecordingFile> beginLiveRecording(const Uuid& recordId, WallTime start);
  // The row ended in order (its usual roads kept its audio): its live file goes.
  void endLiveRecording(const Uuid& recordId);
  // The rows whose live file is still there.
  std::set<Uuid> liveRecordings() const;
  // On the queue, before any later save: the live files a process that ended
  // abruptly left become the audio of the rows in `interrupted`, the others
  // go; `adopted` is told on the queue with what was kept.
  void adoptInterruptedRecordings(std::set<Uuid> interrupted,
                                  std::function<void(std::vector<AdoptedRecording>)> adopted);

  // Deletes the `pruneCount` oldest .wav files of `folder` when it holds more
  // than `maxFiles`. Runs on the caller's thread.
  static void pruneOldFiles(const std::filesystem::path& folder, int maxFiles, int pruneCount);

  // "yyyy-MM-dd_HH-mm-ss" in the local time zone.
  static std::string fileStem(WallTime date);

  // Told on the save queue when a recording could not be written (a full
  // disk, a folder that cannot be made), with its history row's id when it
  // has one and why. Set before the first save.
  std::function<void(const std::optional<Uuid>& recordId, const std::string& why)> onSaveFailed;

  const std::filesystem::path micDir;
  const std::filesystem::path systemDir;
  static constexpr int soloMaxFiles = 50;
  static constexpr int soloPruneCount = 20;
  static constexpr int meetingMaxFiles = 30;
  static constexpr int meetingPruneCount = 10;

 private:
  static void write(const std::filesystem::path& folder, WallTime date, const std::optional<Uuid>& recordId,
                    const std::vector<float>& samples, int maxFiles, int pruneCount,
                    const std::function<void(const std::optional<Uuid>&, const std::string&)>& failed);

  Executor& queue_;
  SerialQueue* ownQueue_ = nullptr;  // the shared instance's, which has its own thread
  const Clock& clock_;
  mutable std::mutex liveLock_;
  std::map<Uuid, std::shared_ptr<LiveRecordingFile>> live_;  // guarded by liveLock_
};

}  // namespace voxlet
