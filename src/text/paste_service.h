#pragma once
// PasteService: pastes whatever is on the pasteboard into the focused
// application by pressing its paste chord, 0.1 s after the call (so the
// application that owns the pasteboard has published it). A caller that
// changes the pasteboard again within those 0.1 s pastes the newer content,
// unless it asks to hear when the pasteboard is no longer what it wrote.
//
// Threading: main thread. The delayed press runs on the main executor; it is
// dropped when the service is gone by then.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/executor.h"
#include "platform/desktop/key_synthesizer.h"
#include "platform/desktop/workspace.h"
#include "platform/weak_self.h"

namespace voxlet {

class PasteService {
 public:
  static constexpr Duration kPasteDelay = 100ms;

  PasteService(MainExecutor& main, KeySynthesizer& keys, Workspace& workspace);
  ~PasteService();

  // What became of a paste.
  enum class Result {
    delivered,       // the desktop took the chord's keys
    heldBack,        // the keys would have landed in Voxlet itself: none went
    clipboardMoved,  // the pasteboard no longer held the caller's content: none went
    notDelivered,    // the key road dropped or refused the chord
  };
  // Whether the pasteboard still holds what the caller means to paste;
  // asked at the last moment before the keys.
  using ClipboardCheck = std::function<bool()>;

  // Returns at once; the chord is pressed kPasteDelay later.
  void paste();
  // The same, `delay` later: for a caller that wrote the pasteboard some
  // time before the call and owes it only the rest of kPasteDelay. `done`
  // learns, once the key road knows, what became of the chord.
  void paste(Duration delay, std::function<void(Result)> done = {});
  // The same for a caller that read the frontmost application already: the
  // chord follows `frontmost`. When that is Voxlet itself (a panel of ours
  // that hands the keyboard back first), it is read again as the keys go out.
  void pasteInto(const std::optional<RunningApplication>& frontmost, Duration delay,
                 std::function<void(Result)> done = {}, ClipboardCheck clipboardHolds = {});

  // Runs right before the chord goes out; returns why the keys would land
  // in Voxlet itself (one of our surfaces holds the keyboard), and then the
  // chord is held back: a paste that went nowhere is never reported.
  using FocusCheck = std::function<std::optional<std::string>()>;
  void setFocusCheck(FocusCheck check) { focusCheck_ = std::move(check); }
  // The same check, now: for a caller whose own keys go before the chord
  // and would land in Voxlet as well.
  std::optional<std::string> whyKeysWouldBeHeldBack() const { return focusCheck_ ? focusCheck_() : std::nullopt; }

  // The process-wide instance, registered by the composition root.
  static PasteService& shared();
  static void setShared(PasteService* service);

 private:
  void schedule(Duration delay, std::function<void(Result)> done,
                std::optional<std::optional<RunningApplication>> frontmost, ClipboardCheck clipboardHolds);

  MainExecutor& main_;
  KeySynthesizer& keys_;
  Workspace& workspace_;
  FocusCheck focusCheck_;
  WeakSelf<PasteService> alive_{this};
};

}  // namespace voxlet
