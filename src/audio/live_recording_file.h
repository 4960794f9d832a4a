#pragma once
// LiveRecordingFile puts the running recording's audio on disk as it is
// recorded, so an abrupt end of the process (a kill, a crash, the
// compositor or the session going away) loses at most the last block.
//
// The file is a WAV (wav_writer.h's layout) named after the row it belongs
// to, hidden while the recording runs (".<stem>_<ROW-ID>.wav.part"): the
// usual roads keep what they keep at an orderly end, and discard() removes
// it then. A process that ended abruptly leaves it behind; at the next
// start adoptInterruptedRecordings() makes it the row's audio file.
//
// Thread-safety: append() is for the capture thread and only copies into
// the current block under a lock; every kBlockSamples it posts the block to
// `queue` (the saving service's serial queue), which appends it to the file
// and then fixes the header's sizes. The file is opened, written and
// removed only on that queue, never on the capture thread or the GUI's.
// Ownership: the writes hold the file's state alive; `queue` outlives them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/uuid.h"

namespace voxlet {

class LiveRecordingFile {
 public:
  // One second of 16 kHz audio.
  static constexpr size_t kBlockSamples = 16000;

  // Creates the file (0600, in `folder`, made 0700 if missing) on `queue`.
  // `failed` is told once, on the queue, when the file cannot be written.
  LiveRecordingFile(Executor& queue, const std::filesystem::path& folder, const Uuid& recordId, WallTime start,
                    std::function<void(const std::string& why)> failed = {});
  ~LiveRecordingFile();
  LiveRecordingFile(const LiveRecordingFile&) = delete;
  LiveRecordingFile& operator=(const LiveRecordingFile&) = delete;

  // Capture thread (or any): 16 kHz mono samples in [-1, 1].
  void append(std::span<const float> samples);
  // Writes what the current block holds.
  void flush();
  // The recording ended in order: the file goes once the writes before are done.
  void discard();

  const std::filesystem::path& path() const { return path_; }

  // ".<stem>_<ROW-ID>.wav.part", and the row a name of that form gives.
  static std::string fileName(const std::string& stem, const Uuid& recordId);
  static std::optional<Uuid> recordOf(const std::filesystem::path& file);

 private:
  struct State;
  void post(std::vector<float> block);

  Executor& queue_;
  const std::filesystem::path path_;
  std::shared_ptr<State> state_;
  std::mutex blockLock_;
  std::vector<float> block_;  // guarded by blockLock_
};

// What became of a recording an abrupt end interrupted.
struct AdoptedRecording {
  Uuid recordId;
  std::filesystem::path file;
  double seconds = 0;
};

// The live files of `folder` that a process which ended abruptly left: one
// whose row is in `interrupted` gets its header mended from the file's length
// and its own name as a kept file of the row (recording_audio_files.h); one
// of any other row (its end was already told) is removed. Any thread; call
// it on the saving queue, before a new recording starts.
std::vector<AdoptedRecording> adoptInterruptedRecordings(const std::filesystem::path& folder,
                                                         const std::set<Uuid>& interrupted);

}  // namespace voxlet
