#include "platform/linux/desktop/pulse_sound_player.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/async/serial_queue.h"
#include "platform/files.h"
#include "platform/log.h"

namespace voxlet {

namespace {

constexpr int kMaxQueuedSounds = 4;

struct Sound {
  pa_sample_spec spec{};
  std::string pcm;  // interleaved s16le
};

std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t le16(const char* p) {
  std::uint16_t v = 0;
  std::memcpy(&v, p, 2);
  return v;
}

// 16-bit PCM RIFF/WAVE only: the format our bundled sounds are generated in.
std::optional<Sound> parseWav(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  Sound sound;
  bool haveFormat = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const std::uint32_t size = le32(bytes.data() + pos + 4);
    const size_t body = pos + 8;
    if (size > bytes.size() - body) return std::nullopt;
    if (id == "fmt " && size >= 16) {
      const auto format = le16(bytes.data() + body);
      const auto channels = le16(bytes.data() + body + 2);
      const auto rate = le32(bytes.data() + body + 4);
      const auto bits = le16(bytes.data() + body + 14);
      if (format != 1 || bits != 16 || channels == 0 || channels > 2 || rate == 0) return std::nullopt;
      sound.spec = {PA_SAMPLE_S16LE, rate, static_cast<std::uint8_t>(channels)};
      haveFormat = true;
    } else if (id == "data") {
      sound.pcm = bytes.substr(body, size);
    }
    pos = body + size + (size & 1);
  }
  if (!haveFormat || sound.pcm.empty()) return std::nullopt;
  return sound;
}

std::filesystem::path executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

struct PulseSoundPlayer::Impl {
  std::filesystem::path directory;
  std::mutex mutex;  // guards sounds, reported
  std::map<std::string, std::optional<Sound>, std::less<>> sounds;
  std::set<std::string, std::less<>> reported;
  std::atomic<int> queued{0};
  OwnSoundActivity* activity = nullptr;

  // Touched only on the queue.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  SerialQueue queue{"voxlet.sounds"};  // last: its thread uses the members above

  ~Impl() = default;

  void reportOnce(std::string_view name, const std::string& message) {
    std::lock_guard lock(mutex);
    if (reported.insert(std::string(name)).second) log(LogLevel::WARN, LogCategory::Audio, message);
  }

  std::optional<Sound> load(std::string_view name) {
    std::lock_guard lock(mutex);
    if (auto it = sounds.find(name); it != sounds.end()) return it->second;
    std::optional<Sound> sound;
    // Names are our own constants, but a path separator must never reach the
    // file system through one.
    if (!directory.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos) {
      if (auto bytes = readFile(directory / (std::string(name) + ".wav")); bytes.ok()) sound = parseWav(*bytes);
    }
    sounds.emplace(std::string(name), sound);
    return sound;
  }

  static void signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

  // Connects on first use; false when no sound server answers.
  bool connect() {
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    disconnect();
    loop = pa_threaded_mainloop_new();
    if (!loop) return false;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Voxlet");
    if (!context) return false;
    pa_context_set_state_callback(
        context, [](pa_context*, void* data) { signal(static_cast<pa_threaded_mainloop*>(data)); }, loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop) < 0) return false;
    pa_threaded_mainloop_lock(loop);
    pa_context_state_t state;
    while ((state = pa_context_get_state(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return state == PA_CONTEXT_READY;
  }

  void disconnect() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    if (loop) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }

  void playNow(const Sound& sound, float volume) {
    if (!connect()) return;
    struct Marked {
      OwnSoundActivity* activity;
      explicit Marked(OwnSoundActivity* a) : activity(a) {
        if (activity) activity->began();
      }
      ~Marked() {
        if (activity) activity->ended();
      }
    } marked(activity);
    pa_threaded_mainloop_lock(loop);
    pa_stream* stream = pa_stream_new(context, "Voxlet sound", &sound.spec, nullptr);
    if (!stream) {
      pa_threaded_mainloop_unlock(loop);
      return;
    }
    auto wake = [](pa_stream*, void* data) { signal(static_cast<pa_threaded_mainloop*>(data)); };
    pa_stream_set_state_callback(stream, wake, loop);
    pa_stream_set_write_callback(
        stream, [](pa_stream*, size_t, void* data) { signal(static_cast<pa_threaded_mainloop*>(data)); }, loop);
    pa_cvolume cv;
    pa_cvolume_set(&cv, sound.spec.channels, pa_sw_volume_from_linear(std::clamp(volume, 0.0f, 1.0f)));
    bool ok = pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, &cv, nullptr) == 0;
    pa_stream_state_t state;
    while (ok && (state = pa_stream_get_state(stream)) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(state)) ok = false;
      else pa_threaded_mainloop_wait(loop);
    }
    size_t offset = 0;
    while (ok && offset < sound.pcm.size()) {
      const size_t writable = pa_stream_writable_size(stream);
      if (writable == static_cast<size_t>(-1)) {
        ok = false;
        break;
      }
      if (writable == 0) {
        pa_threaded_mainloop_wait(loop);
        continue;
      }
      const size_t n = std::min(writable, sound.pcm.size() - offset);
      if (pa_stream_write(stream, sound.pcm.data() + offset, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) ok = false;
      offset += n;
    }
    if (ok) {
      pa_operation* drain = pa_stream_drain(
          stream, [](pa_stream*, int, void* data) { signal(static_cast<pa_threaded_mainloop*>(data)); }, loop);
      while (drain && pa_operation_get_state(drain) == PA_OPERATION_RUNNING &&
             PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        pa_threaded_mainloop_wait(loop);
      }
      if (drain) pa_operation_unref(drain);
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_threaded_mainloop_unlock(loop);
  }
};

PulseSoundPlayer::PulseSoundPlayer(std::optional<std::filesystem::path> soundsDirectory, OwnSoundActivity* activity)
    : impl_(std::make_unique<Impl>()) {
  impl_->activity = activity;
  impl_->directory = soundsDirectory ? *soundsDirectory : findSoundsDirectory();
}

PulseSoundPlayer::~PulseSoundPlayer() {
  impl_->queue.post([impl = impl_.get()] { impl->disconnect(); });
}

const std::filesystem::path& PulseSoundPlayer::soundsDirectory() const { return impl_->directory; }

std::filesystem::path PulseSoundPlayer::findSoundsDirectory() {
  if (const char* env = std::getenv("VOXLET_SOUNDS_DIR"); env && *env) return env;
  std::error_code ec;
  auto dir = executableDirectory();
  for (int up = 0; up < 6 && !dir.empty(); ++up) {
    for (const char* candidate : {"share/voxlet/sounds", "assets/sounds"}) {
      if (std::filesystem::is_directory(dir / candidate, ec)) return dir / candidate;
    }
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

void PulseSoundPlayer::play(std::string_view name, float volume) {
  auto sound = impl_->load(name);
  if (!sound) {
    impl_->reportOnce(name, "Sound not available: " + std::string(name));
    return;
  }
  // Feedback that arrives late is worse than none: skip when backed up.
  if (impl_->queued.fetch_add(1) >= kMaxQueuedSounds) {
    impl_->queued.fetch_sub(1);
    return;
  }
  impl_->queue.post([impl = impl_.get(), sound = std::move(*sound), volume] {
    impl->playNow(sound, volume);
    impl->queued.fetch_sub(1);
  });
}

}  // namespace voxlet
