#include "audio/live_recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/audio_saving_service.h"
#include "audio/recording_audio_files.h"
#include "audio/wav_writer.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {
namespace fs = std::filesystem;
namespace {

constexpr size_t kHeaderBytes = 44;
constexpr const char* kPartSuffix = ".wav.part";

bool writeAll(int fd, const char* bytes, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// The RIFF and data sizes of a canonical header for `dataBytes` of samples.
bool writeSizes(int fd, uint64_t dataBytes) {
  std::string header;
  appendWAVHeader(header, 16000, static_cast<uint32_t>(dataBytes));
  return writeAll(fd, header.data() + 4, 4, 4) && writeAll(fd, header.data() + 40, 4, 40);
}

}  // namespace

struct LiveRecordingFile::State {
  fs::path folder;
  fs::path path;
  std::function<void(const std::string&)> failed;
  int fd = -1;
  uint64_t dataBytes = 0;
  bool broken = false;  // a write failed: told once, nothing more written

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  void fail(const std::string& why) {
    if (broken) return;
    broken = true;
    log(LogLevel::ERROR, LogCategory::Audio, "Failed to save audio: " + why);
    if (failed) failed(why);
  }
  void open() {
    if (auto made = ensureDirectory(folder); !made.ok()) return fail(made.error().message);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(path.filename().string() + ": " + std::strerror(errno));
    std::string header;
    appendWAVHeader(header, 16000, 0);
    if (!writeAll(fd, header.data(), header.size(), 0)) fail(path.filename().string() + ": " + std::strerror(errno));
  }
  void write(const std::vector<float>& block) {
    if (fd < 0 || broken || block.empty()) return;
    std::string bytes;
    bytes.reserve(2 * block.size());
    for (float s : block) appendWAVSample(bytes, s);
    // The samples first, then the sizes that count them: a kill in between
    // leaves a header that announces less, never more, than the file holds.
    if (!writeAll(fd, bytes.data(), bytes.size(), static_cast<off_t>(kHeaderBytes + dataBytes)) ||
        !writeSizes(fd, dataBytes + bytes.size()))
      return fail(path.filename().string() + ": " + std::strerror(errno));
    dataBytes += bytes.size();
  }
  void remove() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

LiveRecordingFile::LiveRecordingFile(Executor& queue, const fs::path& folder, const Uuid& recordId, WallTime start,
                                     std::function<void(const std::string&)> failed)
    : queue_(queue),
      path_(folder / fileName(AudioSavingService::fileStem(start), recordId)),
      state_(std::make_shared<State>()) {
  state_->folder = folder;
  state_->path = path_;
  state_->failed = std::move(failed);
  block_.reserve(kBlockSamples);
  queue_.post([state = state_] { state->open(); });
}

LiveRecordingFile::~LiveRecordingFile() { flush(); }

void LiveRecordingFile::append(std::span<const float> samples) {
  std::vector<float> full;
  {
    std::lock_guard lock(blockLock_);
    block_.insert(block_.end(), samples.begin(), samples.end());
    if (block_.size() < kBlockSamples) return;
    full = std::exchange(block_, {});
    block_.reserve(kBlockSamples);
  }
  post(std::move(full));
}

void LiveRecordingFile::flush() {
  std::vector<float> rest;
  {
    std::lock_guard lock(blockLock_);
    rest = std::exchange(block_, {});
  }
  if (!rest.empty()) post(std::move(rest));
}

void LiveRecordingFile::post(std::vector<float> block) {
  queue_.post([state = state_, block = std::move(block)] { state->write(block); });
}

void LiveRecordingFile::discard() {
  {
    std::lock_guard lock(blockLock_);
    block_.clear();
  }
  queue_.post([state = state_] { state->remove(); });
}

std::string LiveRecordingFile::fileName(const std::string& stem, const Uuid& recordId) {
  return "." + stem + "_" + recordId.uuidString() + kPartSuffix;
}

std::optional<Uuid> LiveRecordingFile::recordOf(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string_view suffix = kPartSuffix;
  if (name.size() < 1 + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) return std::nullopt;
  // What is left is a kept file's name, for the checks that name gets.
  const auto kept = parseSavedRecordingName(name.substr(1, name.size() - 1 - suffix.size()) + ".wav");
  if (!kept || !kept->recordId || kept->sameSecond != 0) return std::nullopt;
  return kept->recordId;
}

std::vector<AdoptedRecording> adoptInterruptedRecordings(const fs::path& folder, const std::set<Uuid>& interrupted) {
  std::vector<AdoptedRecording> adopted;
  std::vector<fs::path> live;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && LiveRecordingFile::recordOf(it->path())) live.push_back(it->path());
  }
  for (const auto& file : live) {
    const Uuid recordId = *LiveRecordingFile::recordOf(file);
    std::error_code removeError;
    if (!interrupted.count(recordId)) {
      fs::remove(file, removeError);
      continue;
    }
    const auto kept = parseSavedRecordingName(file.filename().string().substr(1, file.filename().string().size() - 6));
    const uint64_t length = fs::file_size(file, removeError);
    const int fd = removeError ? -1 : ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    const uint64_t dataBytes = length >= kHeaderBytes ? (length - kHeaderBytes) & ~uint64_t{1} : 0;
    const bool mended = fd >= 0 && length >= kHeaderBytes && writeSizes(fd, dataBytes) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!mended || dataBytes == 0) {
      // Nothing was recorded into it, or it cannot be read back.
      if (!mended) log(LogLevel::ERROR, LogCategory::Audio, "Could not mend " + file.filename().string());
      fs::remove(file, removeError);
      continue;
    }
    // A same-second number when the row already has a file of that second.
    std::string name = savedRecordingFileName(kept->stem, 0, recordId);
    for (uint64_t suffix = 1; fs::exists(folder / name, removeError); ++suffix)
      name = savedRecordingFileName(kept->stem, suffix, recordId);
    fs::rename(file, folder / name, removeError);
    if (removeError) {
      log(LogLevel::ERROR, LogCategory::Audio, "Could not keep " + file.filename().string() + ": " + removeError.message());
      continue;
    }
    adopted.push_back({recordId, folder / name, static_cast<double>(dataBytes / 2) / 16000.0});
  }
  return adopted;
}

}  // namespace voxlet
