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

void PasteService::paste(Duration delay, std::function<void(Result)> done) {
  schedule(delay, std::move(done), std::nullopt, {});
}

void PasteService::pasteInto(const std::optional<RunningApplication>& frontmost, Duration delay,
                             std::function<void(Result)> done, ClipboardCheck clipboardHolds) {
  const bool ours = frontmost && frontmost->processIdentifier == static_cast<std::int64_t>(::getpid());
  schedule(delay, std::move(done), ours ? std::nullopt : std::optional(frontmost), std::move(clipboardHolds));
}

void PasteService::schedule(Duration delay, std::function<void(Result)> done,
                            std::optional<std::optional<RunningApplication>> frontmost, ClipboardCheck clipboardHolds) {
  auto alive = alive_.weak();
  main_.postAfter(std::max(delay, Duration::zero()), [this, alive, done = std::move(done), frontmost,
                                                      clipboardHolds = std::move(clipboardHolds)] {
    if (!alive.lock()) return;
    if (auto reason = focusCheck_ ? focusCheck_() : std::nullopt) {
      log(LogLevel::WARN, LogCategory::App, "Paste keys held back: " + *reason);
      if (done) done(Result::heldBack);
      return;
    }
    // Without an application read for this paste, the chord is picked when
    // the keys go out: the frontmost application is the one that receives them.
    const auto app = frontmost ? *frontmost : workspace_.frontmostApplication();
    ChordCallbacks callbacks;
    callbacks.proceed = clipboardHolds;
    // The road may wait for the focus or for held modifiers: what became of
    // the keys is known only when it says.
    callbacks.done = [done](ChordResult chord) {
      switch (chord) {
        case ChordResult::delivered:
          if (done) done(Result::delivered);
          return;
        case ChordResult::cancelled:
          log(LogLevel::INFO, LogCategory::App,
              "Paste keys held back: the clipboard changed before they went out");
          if (done) done(Result::clipboardMoved);
          return;
        case ChordResult::dropped:
          log(LogLevel::WARN, LogCategory::App, "Paste keys not delivered: nothing was pasted");
          if (done) done(Result::notDelivered);
          return;
      }
    };
    keys_.pressPasteChord(pasteChordFor(app ? app->bundleIdentifier : std::string()), std::move(callbacks));
  });
}

PasteService& PasteService::shared() {
  auto* service = sharedService.load();
  assert(service && "PasteService::setShared was not called");
  return *service;
}

void PasteService::setShared(PasteService* service) { sharedService.store(service); }

}  // namespace voxlet
