#include "text/paste_service.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include <unistd.h>

#include "platform/log.h"
#include "text/paste_chord.h"

namespace voxlet {

namespace {
std::atomic<PasteService*> sharedService{nullptr};
}

PasteService::PasteService(MainExecutor& main, KeySynthesizer& keys, Workspace& workspace)
    : main_(main), keys_(keys), workspace_(workspace) {}

PasteService::~PasteService() {
  PasteService* self = this;
  sharedService.compare_exchange_strong(self, nullptr);
}

void PasteService::paste() { paste(kPasteDelay); }

void PasteService::paste(Duration delay, std::function<void(bool pasted)> done) {
  schedule(delay, std::move(done), std::nullopt);
}

void PasteService::pasteInto(const std::optional<RunningApplication>& frontmost, Duration delay,
                             std::function<void(bool pasted)> done) {
  const bool ours = frontmost && frontmost->processIdentifier == static_cast<std::int64_t>(::getpid());
  schedule(delay, std::move(done), ours ? std::nullopt : std::optional(frontmost));
}

void PasteService::schedule(Duration delay, std::function<void(bool pasted)> done,
                            std::optional<std::optional<RunningApplication>> frontmost) {
  auto alive = alive_.weak();
  main_.postAfter(std::max(delay, Duration::zero()), [this, alive, done = std::move(done), frontmost] {
    if (!alive.lock()) return;
    if (auto reason = focusCheck_ ? focusCheck_() : std::nullopt) {
      log(LogLevel::WARN, LogCategory::App, "Paste keys held back: " + *reason);
      if (done) done(false);
      return;
    }
    // Without an application read for this paste, the chord is picked when
    // the keys go out: the frontmost application is the one that receives them.
    const auto app = frontmost ? *frontmost : workspace_.frontmostApplication();
    keys_.pressPasteChord(pasteChordFor(app ? app->bundleIdentifier : std::string()));
    if (done) done(true);
  });
}

PasteService& PasteService::shared() {
  auto* service = sharedService.load();
  assert(service && "PasteService::setShared was not called");
  return *service;
}

void PasteService::setShared(PasteService* service) { sharedService.store(service); }

}  // namespace voxlet
