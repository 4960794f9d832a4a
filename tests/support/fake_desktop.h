#pragma once
// In-memory stand-ins for the desktop interfaces, for tests that script the
// desktop: a pasteboard, a key recorder, a workspace whose frontmost
// application the test sets, an accessibility tree of one text field, a
// sound recorder and a media-key counter. Single-threaded, like the main
// thread they stand in for.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/executor.h"
#include "platform/desktop/accessibility.h"
#include "platform/desktop/key_synthesizer.h"
#include "platform/desktop/media_keys.h"
#include "platform/desktop/pasteboard.h"
#include "platform/desktop/primary_selection.h"
#include "platform/desktop/sound_player.h"
#include "platform/desktop/workspace.h"

namespace voxlet::testing {

class FakePasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() const override { return changeCount_; }
  std::vector<PasteboardItem> items() const override { return items_; }
  // Waits while reads are held; a silent owner answers nothing.
  Task<PasteboardSnapshot> readAll() override;
  void clearContents() override;
  PasteboardWrite writeItems(std::vector<PasteboardItem> items) override;

  // Every write from now on is refused (a road whose compositor connection
  // is down): the content and the count stay as they were.
  void dropWrites(bool drop = true) { dropWrites_ = drop; }

  // While held, readAll() waits until finishReads(): an owner slow to answer.
  // It answers with what it held when asked.
  void holdReads();
  void finishReads();
  // The owner of what is on the pasteboard answers no read.
  void silenceOwner() { silent_ = true; }

  int writes = 0;
  // Every write that took, in order, as it was handed over (its buffers
  // shared with the writer's).
  std::vector<std::vector<PasteboardItem>> written;

 private:
  std::vector<PasteboardItem> items_;
  std::int64_t changeCount_ = 0;
  bool silent_ = false;
  bool dropWrites_ = false;
  std::optional<Completion<Unit>> held_;
};

// One recorded key event: a key pressed `count` times, or the paste chord.
struct FakeKeyEvent {
  enum class Kind { Key, Paste } kind = Kind::Key;
  SyntheticKey key = SyntheticKey::Backspace;
  int count = 0;
  std::chrono::microseconds pause{0};
  PasteChord chord = PasteChord::ControlV;
  bool operator==(const FakeKeyEvent&) const = default;
};

// Records the keys; a chord is delivered at once unless the test scripts
// the desktop otherwise (late, never until told, or refused).
class FakeKeySynthesizer final : public KeySynthesizer {
 public:
  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override;
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) override;

  int pressesOf(SyntheticKey key) const;
  // Chords sent (whether or not the desktop took them yet).
  int pasteChords() const;
  std::vector<FakeKeyEvent> events;

  enum class Delivery {
    atOnce,   // the desktop takes the keys as they are sent
    late,     // `lateBy` later on `executor`
    held,     // once the test calls deliverHeld()
    refused,  // the road drops them
  };
  Delivery delivery = Delivery::atOnce;
  MainExecutor* executor = nullptr;
  std::chrono::milliseconds lateBy{0};
  // Runs before each chord, before `proceed` is asked: the road's own waits
  // (for the focus, for held modifiers), during which anything may happen.
  std::function<void()> beforeKeys;
  // How long the road waits, on `executor`, before it asks `proceed` (the
  // focus coming back, a session settling); other work runs meanwhile.
  std::chrono::milliseconds waitBeforeProceed{0};
  // Runs when a chord reaches the target, before its sender is told.
  std::function<void()> onDelivered;
  // Hands over (or drops) the chords held so far.
  void deliverHeld(bool delivered = true);
  int chordsDelivered = 0;

 private:
  void send(PasteChord chord, ChordCallbacks& callbacks);
  void deliver(ChordCallbacks& callbacks, bool delivered);
  std::vector<ChordCallbacks> held_;
};

class FakeWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmostApplication() const override {
    ++frontmostReads;
    if (queue) ++(queue->runsTasksOnCurrentThread() ? readsOnQueue : readsElsewhere);
    return frontmost;
  }
  std::optional<std::string> frontmostWindowTitle() const override { return title; }
  void activate(std::optional<RunningApplication> app);
  void activate(const std::string& bundleId) { activate(RunningApplication{bundleId, bundleId, 100}); }

  std::optional<RunningApplication> frontmost;
  std::optional<std::string> title;
  mutable int frontmostReads = 0;
  // Set by a test: each read of the frontmost application is counted as
  // made on this queue or elsewhere.
  const Executor* queue = nullptr;
  mutable int readsOnQueue = 0, readsElsewhere = 0;
};

// A text field: text, a selection (graphemes), scripted failures; or,
// with another role, any focused element.
class FakeTextElement final : public AccessibleElement {
 public:
  explicit FakeTextElement(std::string text = {}, TextRange selection = {});

  std::string role() const override { return roleName; }
  bool isEditable() const override { return editable; }
  Result<std::string> text() const override;
  Result<TextRange> selectedTextRange() const override;
  Result<std::string> selectedText() const override;
  Status setSelectedTextRange(TextRange range) override;
  Status setSelectedText(const std::string& text) override;
  std::optional<bool> isSameElement(const AccessibleElement& other) const override { return this == &other; }

  std::string roleName = "text";
  bool editable = true;
  std::string content;
  TextRange selection;
  bool textReadable = true;
  bool rangeReadable = true;
  std::optional<Error> refuseRange;  // setSelectedTextRange fails with it
  std::optional<Error> refuseText;   // setSelectedText fails with it
  // A field with a maximum length (in characters) keeps what fits of a text
  // set in it and says it took it all, as a bounded line edit does.
  std::optional<std::int64_t> maxLength;
  // Runs after each setSelectedText that went through: what else the field does.
  std::function<void(FakeTextElement&)> afterEdit;
  int edits = 0;
  // Set by a test: each call is counted as made on this queue or elsewhere.
  const Executor* queue = nullptr;
  mutable int callsOnQueue = 0, callsElsewhere = 0;

 private:
  void note() const { ++((queue && queue->runsTasksOnCurrentThread()) ? callsOnQueue : callsElsewhere); }
};

class FakeAccessibility final : public Accessibility {
 public:
  bool isProcessTrusted() const override { return trusted; }
  Result<AccessibleApplication> focusedApplication() const override;
  Result<std::shared_ptr<AccessibleElement>> focusedElement() const override;
  Subscription observeSelectionChanges(std::function<void()> onChange) override;

  bool trusted = true;
  std::optional<AccessibleApplication> application = AccessibleApplication{"App", 100};
  // Runs whenever the focused application is asked for: what happens
  // elsewhere while the accessibility bus answers.
  std::function<void()> whileAsked;
  std::shared_ptr<AccessibleElement> element;
  Signal<> selectionChanged;
  // Set by a test: each query is counted as made on this queue or elsewhere.
  const Executor* queue = nullptr;
  mutable int callsOnQueue = 0, callsElsewhere = 0;

 private:
  void note() const { ++((queue && queue->runsTasksOnCurrentThread()) ? callsOnQueue : callsElsewhere); }
};

class RecordingSoundPlayer final : public SoundPlayer {
 public:
  void play(std::string_view name, float volume) override;
  std::vector<std::string> played;
  std::vector<float> volumes;
};

// The PRIMARY selection: answers `text` at once, or, while `held`, keeps
// each read until answer() (an owner that takes its time).
class FakePrimarySelection final : public PrimarySelection {
 public:
  void readText(std::function<void(std::optional<std::string>)> done) override {
    ++reads;
    if (held) pending.push_back(std::move(done));
    else done(text);
  }
  void answer() {
    for (auto& done : std::exchange(pending, {})) done(text);
  }

  std::optional<std::string> text;
  bool held = false;
  int reads = 0;
  std::vector<std::function<void(std::optional<std::string>)>> pending;
};

// One player that plays until the key pauses it; the next press plays it
// again, as the key toggles.
class FakeMediaKeys final : public MediaKeys {
 public:
  MediaKeyOutcome togglePlayPause() override {
    ++presses;
    playing = !playing;
    return playing ? MediaKeyOutcome::Resumed : MediaKeyOutcome::Paused;
  }
  int presses = 0;
  bool playing = true;
};

}  // namespace voxlet::testing
