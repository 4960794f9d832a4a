#include "platform/linux/audio/pulse_audio_devices.h"

#include <pulse/pulseaudio.h>

#include <atomic>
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

struct PulseSourceWatcher::Impl {
  std::function<void()> onChange;
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  bool started = false;
  std::atomic<bool> subscribed{false};

  static void onState(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (pa_context_get_state(c) != PA_CONTEXT_READY) return;
    pa_context_set_subscribe_callback(c, &Impl::onEvent, self);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
      self->subscribed = true;
    }
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // NOTE: a source's "change" is mostly its volume or state; only new and
    // removed sources, and the server's change (a new default), matter here.
    const bool sourceCameOrWent =
        facility == PA_SUBSCRIPTION_EVENT_SOURCE && (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE);
    const bool serverChanged = facility == PA_SUBSCRIPTION_EVENT_SERVER;
    if ((sourceCameOrWent || serverChanged) && self->onChange) self->onChange();
  }
};

PulseSourceWatcher::PulseSourceWatcher(std::function<void()> onChange) : impl_(std::make_unique<Impl>()) {
  impl_->onChange = std::move(onChange);
  impl_->mainloop = pa_threaded_mainloop_new();
  if (!impl_->mainloop) return;
  impl_->context = pa_context_new(pa_threaded_mainloop_get_api(impl_->mainloop), "Voxlet device watcher");
  if (!impl_->context) return;
  pa_context_set_state_callback(impl_->context, &Impl::onState, impl_.get());
  if (pa_context_connect(impl_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  impl_->started = pa_threaded_mainloop_start(impl_->mainloop) >= 0;
}

PulseSourceWatcher::~PulseSourceWatcher() {
  if (impl_->started) {
    pa_threaded_mainloop_lock(impl_->mainloop);
    if (impl_->context) {
      pa_context_set_subscribe_callback(impl_->context, nullptr, nullptr);
      pa_context_set_state_callback(impl_->context, nullptr, nullptr);
      pa_context_disconnect(impl_->context);
    }
    pa_threaded_mainloop_unlock(impl_->mainloop);
    pa_threaded_mainloop_stop(impl_->mainloop);
  }
  if (impl_->context) {
    if (!impl_->started) pa_context_disconnect(impl_->context);
    pa_context_unref(impl_->context);
  }
  if (impl_->mainloop) pa_threaded_mainloop_free(impl_->mainloop);
}

bool PulseSourceWatcher::isWatching() const { return impl_->subscribed; }

}  // namespace voxlet
