#include "platform/linux/audio/pulse_audio_devices.h"

#include <pulse/pulseaudio.h>

#include <memory>

namespace voxlet {
namespace {

struct Query {
  PulseDevices devices;
  std::string defaultSink;
  int pending = 0;
  bool serverInfoDone = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol != 0) {
    --q->pending;
    return;
  }
  if (info && info->monitor_of_sink == PA_INVALID_INDEX)
    q->devices.inputs.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol != 0) {
    --q->pending;
    return;
  }
  if (info && info->monitor_source_name) q->devices.defaultSinkMonitor = info->monitor_source_name;
}

void onServer(pa_context* c, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  --q->pending;
  if (!info) return;
  q->devices.defaultSource = info->default_source_name ? info->default_source_name : "";
  q->defaultSink = info->default_sink_name ? info->default_sink_name : "";
  if (!q->defaultSink.empty()) {
    if (pa_operation* op = pa_context_get_sink_info_by_name(c, q->defaultSink.c_str(), &onSink, q)) {
      ++q->pending;
      pa_operation_unref(op);
    }
  }
}

}  // namespace

Result<PulseDevices> queryPulseDevices(std::chrono::milliseconds timeout) {
  std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), &pa_mainloop_free);
  if (!loop) return Error("Could not create the sound server loop");
  std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "Voxlet settings"), &pa_context_unref);
  if (!context) return Error("Could not create a sound server connection");
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Error(std::string("Could not connect to the sound server: ") + pa_strerror(pa_context_errno(context.get())));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto iterate = [&]() -> bool {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Blocks at most until the next event; the deadline bounds the whole wait.
    pa_mainloop_prepare(loop.get(), 50'000);
    pa_mainloop_poll(loop.get());
    pa_mainloop_dispatch(loop.get());
    return true;
  };
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) {
      pa_context_disconnect(context.get());
      return Error(std::string("Could not connect to the sound server: ") + pa_strerror(pa_context_errno(context.get())));
    }
  }
  Query query;
  if (pa_operation* op = pa_context_get_server_info(context.get(), &onServer, &query)) {
    ++query.pending;
    pa_operation_unref(op);
  }
  if (pa_operation* op = pa_context_get_source_info_list(context.get(), &onSource, &query)) {
    ++query.pending;
    pa_operation_unref(op);
  }
  bool timedOut = false;
  while (query.pending > 0) {
    if (!iterate()) {
      timedOut = true;
      break;
    }
  }
  pa_context_disconnect(context.get());
  if (timedOut) return Error("The sound server did not answer in time");
  return query.devices;
}

}  // namespace voxlet
