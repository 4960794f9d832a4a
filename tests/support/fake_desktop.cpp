#include "support/fake_desktop.h"

#include "platform/graphemes.h"

namespace voxlet::testing {

Task<PasteboardSnapshot> FakePasteboard::readAll() {
  PasteboardSnapshot snapshot;
  snapshot.held = !items_.empty();
  if (!silent_) snapshot.items = items_;
  if (held_) {
    const Completion<Unit> held = *held_;
    co_await held;
  }
  co_return snapshot;
}

void FakePasteboard::holdReads() { held_ = Completion<Unit>(); }

void FakePasteboard::finishReads() {
  if (held_) held_->resolve({});
  held_.reset();
}

void FakePasteboard::clearContents() {
  items_.clear();
  ++changeCount_;
  changed.notify();
}

PasteboardWrite FakePasteboard::writeItems(std::vector<PasteboardItem> items) {
  if (dropWrites_) return PasteboardWrite::failed;
  items_ = std::move(items);
  written.push_back(items_);
  ++writes;
  ++changeCount_;
  changed.notify();
  return PasteboardWrite::took;
}

void FakeKeySynthesizer::press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) {
  FakeKeyEvent event;
  event.key = key;
  event.count = count;
  event.pause = pauseAfterEach;
  events.push_back(event);
}

void FakeKeySynthesizer::pressPasteChord(PasteChord chord, ChordCallbacks callbacks) {
  if (beforeKeys) beforeKeys();
  if (waitBeforeProceed > std::chrono::milliseconds(0)) {
    executor->postAfter(waitBeforeProceed,
                        [this, chord, callbacks = std::move(callbacks)]() mutable { send(chord, callbacks); });
    return;
  }
  send(chord, callbacks);
}

void FakeKeySynthesizer::send(PasteChord chord, ChordCallbacks& callbacks) {
  if (!mayProceed(callbacks)) return;
  FakeKeyEvent event;
  event.kind = FakeKeyEvent::Kind::Paste;
  event.chord = chord;
  events.push_back(event);
  switch (delivery) {
    case Delivery::atOnce: return deliver(callbacks, true);
    case Delivery::refused: return deliver(callbacks, false);
    case Delivery::held: held_.push_back(std::move(callbacks)); return;
    case Delivery::late:
      executor->postAfter(lateBy, [this, callbacks = std::move(callbacks)]() mutable { deliver(callbacks, true); });
      return;
  }
}

void FakeKeySynthesizer::deliverHeld(bool delivered) {
  for (auto& callbacks : std::exchange(held_, {})) deliver(callbacks, delivered);
}

void FakeKeySynthesizer::deliver(ChordCallbacks& callbacks, bool delivered) {
  if (delivered) {
    ++chordsDelivered;
    if (onDelivered) onDelivered();
  }
  finish(callbacks, delivered ? ChordResult::delivered : ChordResult::dropped);
}

int FakeKeySynthesizer::pressesOf(SyntheticKey key) const {
  int total = 0;
  for (const auto& e : events)
    if (e.kind == FakeKeyEvent::Kind::Key && e.key == key) total += e.count;
  return total;
}

int FakeKeySynthesizer::pasteChords() const {
  int total = 0;
  for (const auto& e : events)
    if (e.kind == FakeKeyEvent::Kind::Paste) ++total;
  return total;
}

void FakeWorkspace::activate(std::optional<RunningApplication> app) {
  frontmost = std::move(app);
  didActivateApplication.notify(frontmost);
}

FakeTextElement::FakeTextElement(std::string text, TextRange selectionRange)
    : content(std::move(text)), selection(selectionRange) {}

Result<std::string> FakeTextElement::text() const {
  note();
  if (!textReadable) return Error("text unreadable", -25212);
  return content;
}

Result<TextRange> FakeTextElement::selectedTextRange() const {
  note();
  if (!rangeReadable) return Error("range unreadable", -25212);
  return selection;
}

Result<std::string> FakeTextElement::selectedText() const {
  note();
  return graphemes::substr(content, static_cast<size_t>(selection.location), static_cast<size_t>(selection.length));
}

Status FakeTextElement::setSelectedTextRange(TextRange range) {
  note();
  if (refuseRange) return *refuseRange;
  selection = range;
  return Status::success();
}

Status FakeTextElement::setSelectedText(const std::string& text) {
  note();
  if (refuseText) return *refuseText;
  const auto begin = graphemes::byteOffset(content, static_cast<size_t>(selection.location));
  const auto end = graphemes::byteOffset(content, static_cast<size_t>(selection.location + selection.length));
  std::string kept = text;
  if (maxLength) {
    const auto room = *maxLength - static_cast<std::int64_t>(graphemes::count(content)) + selection.length;
    kept = graphemes::substr(text, 0, static_cast<size_t>(std::max<std::int64_t>(0, room)));
  }
  content.replace(begin, end - begin, kept);
  selection = {selection.location + static_cast<std::int64_t>(graphemes::count(kept)), 0};
  ++edits;
  if (afterEdit) afterEdit(*this);
  return Status::success();
}

Result<AccessibleApplication> FakeAccessibility::focusedApplication() const {
  note();
  if (whileAsked) whileAsked();
  if (!trusted || !application) return Error("no focused application", -25204);
  return *application;
}

Result<std::shared_ptr<AccessibleElement>> FakeAccessibility::focusedElement() const {
  note();
  if (!trusted || !element) return Error("no focused element", -25212);
  return element;
}

Subscription FakeAccessibility::observeSelectionChanges(std::function<void()> onChange) {
  return selectionChanged.connect([fn = std::move(onChange)] { fn(); });
}

void RecordingSoundPlayer::play(std::string_view name, float volume) {
  played.emplace_back(name);
  volumes.push_back(volume);
}

}  // namespace voxlet::testing
