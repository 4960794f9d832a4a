#include "platform/linux/audio/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace voxlet {

struct PulseCapture::Impl {
  PulseCapture* owner = nullptr;
  Device device;
  std::string streamName;
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string device_name;       // the resolved source
  std::string defaultName;        // the server default it came from
  std::string preferredSource;    // the user's choice; empty: the default
  std::string microphoneSource;   // a sink monitor's: the microphone chosen
  bool followsDefault = true;     // false while recording the preferred source
  AudioFormat format;
  size_t bufferFrames = 0;
  FrameHandler handler;
  std::vector<float> pending;     // mainloop thread only
  bool running = false;           // under the mainloop lock
  bool stopping = false;          // under the mainloop lock

  // Scratch for the synchronous queries (under the mainloop lock).
  bool queryDone = false;
  std::string queryDefault;
  std::string queryDefaultSource;
  std::string queryMonitor;
  pa_sample_spec querySpec{};
  bool queryFound = false;

  std::string contextError() const {
    return context ? pa_strerror(pa_context_errno(context)) : "no connection";
  }

  void wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop);
    pa_operation_unref(op);
  }

  static void onContextState(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const pa_context_state_t state = pa_context_get_state(c);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->running && !self->stopping) {
      self->running = false;
      self->owner->failed_.notify("Sound server connection lost: " + std::string(pa_strerror(pa_context_errno(c))));
    }
    pa_threaded_mainloop_signal(self->mainloop, 0);
  }

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->running && !self->stopping) {
      self->running = false;
      self->owner->failed_.notify("Audio stream failed: " + self->contextError());
    }
    pa_threaded_mainloop_signal(self->mainloop, 0);
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (info) {
      const char* name = self->device == Device::defaultSource ? info->default_source_name : info->default_sink_name;
      self->queryDefault = name ? name : "";
      self->queryDefaultSource = info->default_source_name ? info->default_source_name : "";
    }
    self->queryDone = true;
    pa_threaded_mainloop_signal(self->mainloop, 0);
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (info && eol == 0) {
      self->querySpec = info->sample_spec;
      self->queryFound = true;
    }
    pa_threaded_mainloop_signal(self->mainloop, 0);
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (info && eol == 0) {
      self->querySpec = info->sample_spec;
      self->queryMonitor = info->monitor_source_name ? info->monitor_source_name : "";
      self->queryFound = true;
    }
    pa_threaded_mainloop_signal(self->mainloop, 0);
  }

  // A server change may be a new default device; compare after the fact.
  static void onServerChangedInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!info || !self->running || self->stopping || !self->followsDefault) return;
    const char* name = self->device == Device::defaultSource ? info->default_source_name : info->default_sink_name;
    if (name && self->defaultName != name) {
      self->defaultName = name;
      self->owner->deviceChanged_.notify();
    }
  }

  static void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (pa_operation* op = pa_context_get_server_info(c, &Impl::onServerChangedInfo, self)) pa_operation_unref(op);
  }

  static void onRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      const size_t channels = static_cast<size_t>(self->format.channels);
      if (data) {
        const auto* samples = static_cast<const float*>(data);
        self->pending.insert(self->pending.end(), samples, samples + bytes / sizeof(float));
      } else {
        // A hole in the stream: keep time running with silence.
        self->pending.insert(self->pending.end(), bytes / sizeof(float), 0.0f);
      }
      pa_stream_drop(s);
      const size_t chunk = self->bufferFrames * channels;
      size_t offset = 0;
      while (self->running && self->handler && self->pending.size() - offset >= chunk) {
        self->handler(self->pending.data() + offset, self->bufferFrames);
        offset += chunk;
      }
      self->pending.erase(self->pending.begin(), self->pending.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }

  void teardown() {
    if (!mainloop) return;
    pa_threaded_mainloop_lock(mainloop);
    stopping = true;
    running = false;
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    mainloop = nullptr;
    handler = nullptr;
    pending.clear();
    stopping = false;
  }
};

PulseCapture::PulseCapture(Device device, std::string streamName) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->device = device;
  impl_->streamName = std::move(streamName);
}

PulseCapture::~PulseCapture() { stop(); }

const std::string& PulseCapture::deviceName() const { return impl_->device_name; }

void PulseCapture::setPreferredSource(std::string name) { impl_->preferredSource = std::move(name); }

void PulseCapture::setMicrophoneSource(std::string name) { impl_->microphoneSource = std::move(name); }

Result<AudioFormat> PulseCapture::open() {
  stop();
  Impl& d = *impl_;
  d.mainloop = pa_threaded_mainloop_new();
  if (!d.mainloop) return Error("Could not create the sound server loop");
  d.context = pa_context_new(pa_threaded_mainloop_get_api(d.mainloop), "Voxlet");
  if (!d.context) {
    stop();
    return Error("Could not create a sound server connection");
  }
  pa_context_set_state_callback(d.context, &Impl::onContextState, &d);
  if (pa_context_connect(d.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    Error error("Could not connect to the sound server: " + d.contextError());
    stop();
    return error;
  }
  pa_threaded_mainloop_lock(d.mainloop);
  if (pa_threaded_mainloop_start(d.mainloop) < 0) {
    pa_threaded_mainloop_unlock(d.mainloop);
    stop();
    return Error("Could not start the sound server loop");
  }
  auto failWith = [&](std::string message) -> Result<AudioFormat> {
    pa_threaded_mainloop_unlock(d.mainloop);
    stop();
    return Error(std::move(message));
  };
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(d.context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return failWith("Could not connect to the sound server: " + d.contextError());
    pa_threaded_mainloop_wait(d.mainloop);
  }

  d.queryDone = false;
  d.queryDefault.clear();
  d.queryDefaultSource.clear();
  d.wait(pa_context_get_server_info(d.context, &Impl::onServerInfo, &d));
  if (d.queryDefault.empty()) return failWith("The sound server has no default device");
  d.defaultName = d.queryDefault;
  d.queryFound = false;
  d.followsDefault = true;
  if (d.device == Device::defaultSource) {
    if (!d.preferredSource.empty()) {
      d.wait(pa_context_get_source_info_by_name(d.context, d.preferredSource.c_str(), &Impl::onSourceInfo, &d));
      if (d.queryFound) {
        d.device_name = d.preferredSource;
        d.followsDefault = false;
      } else {
        log(LogLevel::WARN, LogCategory::Audio,
            "Input device " + d.preferredSource + " not found; recording from the default " + d.defaultName);
      }
    }
    if (d.followsDefault) {
      d.wait(pa_context_get_source_info_by_name(d.context, d.defaultName.c_str(), &Impl::onSourceInfo, &d));
      d.device_name = d.defaultName;
    }
  } else {
    d.wait(pa_context_get_sink_info_by_name(d.context, d.defaultName.c_str(), &Impl::onSinkInfo, &d));
    d.device_name = d.queryMonitor;
  }
  if (!d.queryFound || d.device_name.empty()) return failWith("Audio device not found: " + d.defaultName);
  // With the speakers gone the default output may be the sink that feeds the
  // microphone: its monitor is the user's own voice, never the others'.
  if (d.device == Device::defaultSinkMonitor &&
      (d.device_name == d.queryDefaultSource || (!d.microphoneSource.empty() && d.device_name == d.microphoneSource))) {
    const std::string monitor = std::exchange(d.device_name, std::string());
    return failWith("The default output's monitor " + monitor + " is the microphone");
  }
  d.format.sampleRate = d.querySpec.rate;
  d.format.channels = d.querySpec.channels;
  pa_context_set_subscribe_callback(d.context, &Impl::onSubscription, &d);
  if (pa_operation* op = pa_context_subscribe(d.context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
    pa_operation_unref(op);
  pa_threaded_mainloop_unlock(d.mainloop);
  return d.format;
}

Status PulseCapture::start(size_t bufferFrames, FrameHandler handler) {
  Impl& d = *impl_;
  if (!d.mainloop || !d.context) return Error("Audio device is not open");
  if (bufferFrames == 0 || d.format.channels < 1 || d.format.channels > static_cast<int>(PA_CHANNELS_MAX) || !(d.format.sampleRate > 0))
    return Error("Invalid audio format");
  pa_threaded_mainloop_lock(d.mainloop);
  auto failWith = [&](std::string message) -> Status {
    pa_threaded_mainloop_unlock(d.mainloop);
    stop();
    return Error(std::move(message));
  };
  if (d.stream) return failWith("Audio stream already running");
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(d.format.sampleRate),
                      static_cast<uint8_t>(d.format.channels)};
  d.stream = pa_stream_new(d.context, d.streamName.c_str(), &spec, nullptr);
  if (!d.stream) return failWith("Could not create the audio stream: " + d.contextError());
  d.bufferFrames = bufferFrames;
  d.handler = std::move(handler);
  d.pending.clear();
  pa_stream_set_state_callback(d.stream, &Impl::onStreamState, &d);
  pa_stream_set_read_callback(d.stream, &Impl::onRead, &d);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // Small fragments: buffers reach the handler as soon as they are whole.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
  if (pa_stream_connect_record(d.stream, d.device_name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return failWith("Could not start the audio stream: " + d.contextError());
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(d.stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return failWith("Could not start the audio stream: " + d.contextError());
    pa_threaded_mainloop_wait(d.mainloop);
  }
  d.running = true;
  // A default chosen between open() and now came while nothing ran, so its
  // event was dropped: ask once more, or the capture stays on the old device.
  bool defaultMoved = false;
  if (d.followsDefault) {
    d.queryDone = false;
    d.queryDefault.clear();
    d.wait(pa_context_get_server_info(d.context, &Impl::onServerInfo, &d));
    if (!d.queryDefault.empty() && d.queryDefault != d.defaultName) {
      d.defaultName = d.queryDefault;
      defaultMoved = true;
    }
  }
  pa_threaded_mainloop_unlock(d.mainloop);
  if (defaultMoved) deviceChanged_.notify();
  return Status::success();
}

void PulseCapture::stop() {
  if (impl_->mainloop && pa_threaded_mainloop_in_thread(impl_->mainloop)) {
    // FIXME: stopping from inside a capture callback would deadlock; the
    // owners hop to their own sequence first, so this only guards mistakes.
    log(LogLevel::ERROR, LogCategory::Audio, "Audio capture cannot be stopped from its own thread");
    return;
  }
  impl_->teardown();
}

}  // namespace voxlet
