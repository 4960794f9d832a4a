#include "text/transformation_tracker.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>

#include "core/text_rules.h"
#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {

namespace {

std::atomic<TransformationTracker*> sharedTracker{nullptr};

constexpr auto kArrowPause = std::chrono::microseconds(500);
constexpr auto kBackspacePause = std::chrono::microseconds(1000);
constexpr Duration kSelectionPause = 10ms;
constexpr Duration kAfterArrowsPause = 20ms;
constexpr Duration kAfterBackspacesPause = 50ms;
// How often a field is read while the keys' paste is on its way to it.
constexpr Duration kReadBackPoll = 50ms;

void logApp(LogLevel level, const std::string& message) {
  log(level, LogCategory::App, "TransformationTracker: " + message);
}

std::int64_t characterCount(const std::string& text) { return static_cast<std::int64_t>(graphemes::count(text)); }

// `text` with `length` characters at `location` replaced by `with`.
std::string spliced(std::string_view text, std::int64_t location, std::int64_t length, std::string_view with) {
  const auto begin = graphemes::byteOffset(text, static_cast<size_t>(std::max<std::int64_t>(0, location)));
  const auto end = graphemes::byteOffset(text, static_cast<size_t>(std::max<std::int64_t>(0, location + length)));
  std::string out(text.substr(0, begin));
  out += with;
  out += text.substr(end);
  return out;
}

// Roles that never take a paste. Only these count: a terminal, a browser's
// document or frame, a panel or an unknown role may take one without saying
// it is editable.
bool isControlWithoutText(std::string_view role) {
  static constexpr std::string_view kRoles[] = {
      "push button", "button",          "toggle button",   "check box", "radio button",
      "menu item",   "check menu item", "radio menu item", "menu",      "page tab",
  };
  for (auto known : kRoles)
    if (role == known) return true;
  return false;
}

}  // namespace

const char* const TransformationTracker::kCorrectionInstruction =
    "You are an STT post-processor. Raw speech-to-text often garbles words into phonetically similar but wrong "
    "alternatives \u2014 especially proper nouns, technical terms, product names, and domain-specific vocabulary. "
    "Multi-syllable terms frequently get split into multiple unrelated words.\n"
    "The message contains a <transcription> tag with the text to fix, and optionally a <context> tag with "
    "timestamped prior conversation (e.g. \"[3 mins ago]: ...\") to help you understand the topic and domain. "
    "Return ONLY the corrected transcription text. Add proper punctuation and capitalization. Do not rephrase, "
    "summarize, or return anything from <context>.";

std::string TransformationTracker::correctionMessage(const std::string& text,
                                                     const std::optional<std::string>& context) {
  if (context) {
    return "<context>\n" + *context + "\n</context>\n\n<transcription>\n" + text + "\n</transcription>";
  }
  return "<transcription>\n" + text + "\n</transcription>";
}

const std::vector<std::string>& TransformationTracker::clipboardFallbackApps() {
  // Terminals and browsers by the ids the workspace reports (lower-case
  // WM_CLASS classes): their text fields take no accessibility edits.
  static const std::vector<std::string> apps = {
      "gnome-terminal", "gnome-terminal-server", "konsole", "xterm", "uxterm", "alacritty", "kitty", "foot",
      "wezterm", "org.wezfurlong.wezterm", "tilix", "xfce4-terminal", "terminator", "urxvt",
      "firefox", "firefox-esr", "google-chrome", "chromium", "chromium-browser", "brave-browser",
      "microsoft-edge", "opera", "vivaldi-stable", "epiphany"};
  return apps;
}

TransformationTracker::TransformationTracker(Collaborators collaborators)
    : c_(collaborators),
      ownTurn_(c_.clipboardTurn ? nullptr : std::make_unique<ClipboardTurn>(c_.main)),
      turn_(c_.clipboardTurn ? *c_.clipboardTurn : *ownTurn_) {
  log(LogLevel::INFO, LogCategory::App, "TransformationTracker initialized");
}

TransformationTracker::~TransformationTracker() {
  if (precomputeTask_) precomputeTask_->cancel();
  TransformationTracker* self = this;
  sharedTracker.compare_exchange_strong(self, nullptr);
}

TransformationTracker& TransformationTracker::shared() {
  auto* tracker = sharedTracker.load();
  assert(tracker && "TransformationTracker::setShared was not called");
  return *tracker;
}

void TransformationTracker::setShared(TransformationTracker* tracker) { sharedTracker.store(tracker); }

void TransformationTracker::play(const char* name) { c_.sounds.play(name, kSoundVolume); }

bool TransformationTracker::expired(const PendingTransformation& snapshot) const {
  return toSeconds(c_.main.clock().monotonicNow() - snapshot.timestamp) > kExpiryInterval;
}

bool TransformationTracker::isStale(const PendingTransformation& snapshot) const {
  return !pending_ || pending_->pasteId != snapshot.pasteId;
}

void TransformationTracker::recordPaste(const std::string& text, std::int64_t insertionLocation,
                                        std::shared_ptr<AccessibleElement> element, const std::string& appBundleId) {
  if (pending_) c_.history.add(pending_->currentText);
  if (precomputeTask_) precomputeTask_->cancel();
  precomputed_.reset();

  std::optional<std::string> fieldText;
  {
    std::lock_guard lock(captureMutex_);
    if (lastCapture_ && element && lastCapture_->element.lock() == element &&
        lastCapture_->range.location == insertionLocation)
      fieldText = spliced(lastCapture_->text, insertionLocation, lastCapture_->range.length, text);
    lastCapture_.reset();
  }

  const auto& fallbackApps = clipboardFallbackApps();
  const bool usesFallback =
      !element || std::find(fallbackApps.begin(), fallbackApps.end(), appBundleId) != fallbackApps.end();

  PendingTransformation paste;
  paste.rawText = text;
  paste.currentText = text;
  paste.transformIndex = 0;
  paste.insertionLocation = insertionLocation;
  paste.currentLength = characterCount(text);
  paste.timestamp = c_.main.clock().monotonicNow();
  paste.appBundleId = appBundleId;
  paste.textFieldElement = std::move(element);
  paste.usesFallback = usesFallback;
  paste.pasteId = nextPasteId_++;
  paste.fieldText = std::move(fieldText);
  pending_ = std::move(paste);

  logApp(LogLevel::INFO, "Recorded paste of " + std::to_string(pending_->currentLength) + " chars in " +
                             appBundleId + " (fallback: " + (usesFallback ? "true" : "false") + ")");

  if ((c_.settings.useLocalLLM.get() && c_.rewriter.isLocalModelLoaded()) || c_.settings.preTransformWithAPI.get()) {
    precomputeTask_.emplace();
    spawn(c_.main, precompute(text, precomputeTask_->token(), alive_.weak()));
  } else {
    logApp(LogLevel::INFO, "Pre-transform disabled, will compute on-demand");
  }
}

Task<void> TransformationTracker::precompute(std::string text, CancellationToken token, std::weak_ptr<TransformationTracker*> alive) {
  // `this` may be gone whenever the task resumes: look through `alive` first.
  if (!alive.lock() || token.isCancelled()) co_return;
  co_await sleepFor(c_.main, 100ms);
  if (!alive.lock() || token.isCancelled()) co_return;
  auto [bundleId, site] = co_await frontmostOffMain();
  if (!alive.lock() || token.isCancelled()) co_return;
  logApp(LogLevel::INFO, "Starting background pre-compute...");
  const auto start = c_.main.clock().monotonicNow();
  // A newer paste (or clear()) cancels the token: the generation stops at
  // its next token instead of holding the model for an answer nobody uses.
  auto result = co_await c_.rewriter.transform(text, bundleId, site, token);
  if (!alive.lock() || token.isCancelled()) co_return;
  if (!result.ok()) {
    logApp(LogLevel::ERROR, "Background pre-compute failed: " + result.error().message);
    co_return;
  }
  const double elapsed = toSeconds(c_.main.clock().monotonicNow() - start);
  if (token.isCancelled()) co_return;
  precomputed_ = PrecomputedTransformation{text, std::move(result).value(), 1, elapsed};
  logApp(LogLevel::INFO, "Pre-compute complete in " + formatSeconds(elapsed) + "s, ready for instant transformation");
}

void TransformationTracker::clear() {
  if (precomputeTask_) precomputeTask_->cancel();
  precomputeTask_.reset();
  precomputed_.reset();
  pending_.reset();
  logApp(LogLevel::DEBUG, "Cleared pending transformation");
}

auto TransformationTracker::usablePending(Kind kind) -> Task<std::optional<PendingTransformation>> {
  struct Lines {
    const char* busy;
    const char* none;
    const char* expired;
    const char* otherApp;
  };
  static constexpr Lines kCorrection{"Context correction already in progress", "No pending text for context correction",
                                     "Pending text expired for context correction",
                                     "Context changed (different app) for context correction"};
  static constexpr Lines kTransformation{"Transformation already in progress", "No pending transformation",
                                         "Pending transformation expired", "Context changed (different app)"};
  const Lines& lines = kind == Kind::Correction ? kCorrection : kTransformation;
  if (isTransforming_) {
    logApp(LogLevel::DEBUG, lines.busy);
    co_return std::nullopt;
  }
  if (edits_ > 0) {
    // A second edit would work from a text the first is changing.
    logApp(LogLevel::INFO, "A replacement is under way; the tap is ignored");
    co_return std::nullopt;
  }
  // Every refusal that ends in "Basso" is an ERROR line: with the main
  // window closed, the log and the sound are all the user gets.
  if (!pending_) {
    logApp(LogLevel::ERROR, lines.none);
    play("Basso");
    co_return std::nullopt;
  }
  const bool stale = expired(*pending_);
  // While the frontmost application is read off this thread, a second
  // request finds this one busy, as it would once the request runs.
  bool sameApp = false;
  if (!stale) {
    isTransforming_ = true;
    auto alive = alive_.weak();
    const PendingTransformation asked = *pending_;
    sameApp = co_await isSameAppOffMain(asked);
    if (!alive.lock()) co_return std::nullopt;
    isTransforming_ = false;
    // A paste recorded meanwhile is the one the user means: it is checked instead.
    if (!pending_ || pending_->pasteId != asked.pasteId) {
      auto again = co_await usablePending(kind);
      co_return again;
    }
  }
  if (stale || !sameApp) {
    logApp(LogLevel::ERROR, stale ? lines.expired : lines.otherApp);
    clear();
    play("Basso");
    co_return std::nullopt;
  }
  co_return *pending_;
}

auto TransformationTracker::frontmostOffMain()
    -> Task<std::pair<std::optional<std::string>, std::optional<std::string>>> {
  if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
  auto answer = c_.context.frontmostBundleIdAndSite();
  if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  co_return answer;
}

Task<bool> TransformationTracker::performContextCorrection() {
  play("Pop");
  const auto pending = co_await usablePending(Kind::Correction);
  if (!pending) co_return false;
  const PendingTransformation snapshot = *pending;

  const auto context = c_.history.formattedContext();
  if (context) {
    logApp(LogLevel::INFO, "Context correction with " + std::to_string(graphemes::count(*context)) + "-char context");
  } else {
    logApp(LogLevel::INFO, "Context correction \u2014 no prior context");
  }
  const std::string message = correctionMessage(snapshot.currentText, context);

  isTransforming_ = true;
  isShowingTransformingUI = true;
  const auto start = c_.main.clock().monotonicNow();
  auto result = co_await c_.rewriter.correct(kCorrectionInstruction, message);
  if (!result.ok()) {
    logApp(LogLevel::ERROR, "Context correction failed: " + result.error().message);
    play("Basso");
    if (onFailure) onFailure("Correction failed: " + result.error().message);
    isTransforming_ = false;
    isShowingTransformingUI = false;
    co_return false;
  }
  lastLLMProcessingTime = toSeconds(c_.main.clock().monotonicNow() - start);
  bool outcome = false;
  // NOTE: never type over a newer paste (or one cleared meanwhile).
  if (!droppedAsStale(snapshot)) {
    if (auto answer = usableAnswer(*result)) outcome = co_await applyAsOneEdit(snapshot, std::move(*answer), Kind::Correction);
  }
  isTransforming_ = false;
  isShowingTransformingUI = false;
  co_return outcome;
}

Task<bool> TransformationTracker::transform() {
  play("Pop");
  const auto pending = co_await usablePending(Kind::Transformation);
  if (!pending) co_return false;
  const PendingTransformation snapshot = *pending;
  if (snapshot.transformIndex != 0) {
    logApp(LogLevel::ERROR, "Already at max transformation index");
    play("Basso");
    co_return false;
  }
  if (precomputed_ && precomputed_->inputText == snapshot.currentText && precomputed_->transformIndex == 1) {
    logApp(LogLevel::INFO, "Using pre-computed transformation");
    lastLLMProcessingTime = precomputed_->processingTime;
    auto output = usableAnswer(precomputed_->outputText);
    if (!output) co_return false;
    { auto awaited = co_await applyAsOneEdit(snapshot, std::move(*output), Kind::Transformation); co_return awaited; }
  }

  logApp(LogLevel::INFO, "Pre-compute not ready, computing on-demand...");
  isTransforming_ = true;
  isShowingTransformingUI = true;
  auto [bundleId, site] = co_await frontmostOffMain();
  const auto start = c_.main.clock().monotonicNow();
  auto result = co_await c_.rewriter.transform(snapshot.currentText, bundleId, site, {});
  if (!result.ok()) {
    logApp(LogLevel::ERROR, "Transformation failed: " + result.error().message);
    play("Basso");
    if (onFailure) onFailure("Transformation failed: " + result.error().message);
    isTransforming_ = false;
    isShowingTransformingUI = false;
    co_return false;
  }
  lastLLMProcessingTime = toSeconds(c_.main.clock().monotonicNow() - start);
  isTransforming_ = false;
  isShowingTransformingUI = false;
  if (droppedAsStale(snapshot)) co_return false;
  auto answer = usableAnswer(*result);
  if (!answer) co_return false;
  { auto awaited = co_await applyAsOneEdit(snapshot, std::move(*answer), Kind::Transformation); co_return awaited; }
}

Task<bool> TransformationTracker::applyAsOneEdit(const PendingTransformation& snapshot, std::string result, Kind kind) {
  auto alive = alive_.weak();
  ++edits_;
  const bool outcome = co_await applyResult(snapshot, std::move(result), kind);
  if (alive.lock()) --edits_;
  co_return outcome;
}

void TransformationTracker::markApplied(std::uint64_t pasteId, const std::string& text,
                                        std::optional<std::string> fieldText) {
  if (pending_ && pending_->pasteId == pasteId) {
    pending_->currentText = text;
    pending_->currentLength = characterCount(text);
    pending_->transformIndex = 1;
    pending_->fieldText = std::move(fieldText);
  }
  precomputed_.reset();
}

void TransformationTracker::refuse(const std::string& logLine, const std::string& told, const char* sound) {
  logApp(LogLevel::ERROR, logLine);
  play(sound);
  if (onFailure) onFailure(told);
}

std::optional<std::string> TransformationTracker::usableAnswer(const std::string& answer) {
  std::string text = desktopText(answer);
  if (text != answer)
    logApp(LogLevel::WARN, "The answer held bytes that are no text (ill-formed UTF-8 or a NUL): repaired");
  if (!trimmingWhitespaceAndNewlines(text).empty()) return text;
  // Put in, it would delete the dictation and play success. A pre-computed
  // blank is forgotten, so that another try asks again.
  precomputed_.reset();
  refuse("The answer is empty, nothing replaced", kRewriteCameBackEmpty, "Basso");
  return std::nullopt;
}

bool TransformationTracker::droppedAsStale(const PendingTransformation& snapshot) {
  if (!isStale(snapshot)) return false;
  logApp(LogLevel::INFO, "Newer paste since the request, dropping the result");
  play("Funk");
  if (onFailure && pending_) onFailure(kNewerPasteCame);
  return true;
}

Task<bool> TransformationTracker::applyResult(const PendingTransformation& snapshot, std::string result, Kind kind) {
  const bool correction = kind == Kind::Correction;
  if (result == snapshot.currentText) {
    logApp(LogLevel::INFO, correction ? "Context correction \u2014 LLM returned same text, no changes needed"
                                      : "LLM returned same text, no replacement needed");
    if (pending_ && pending_->pasteId == snapshot.pasteId) pending_->transformIndex = 1;
    precomputed_.reset();
    play("Submarine");
    co_return true;
  }

  auto abortChanged = [this] {
    logApp(LogLevel::INFO, "Context changed before paste, aborting");
    clear();
    play("Funk");
  };
  auto logCorrectionApplied = [&](bool applied) {
    if (correction && applied) {
      logApp(LogLevel::INFO, "Context correction applied (" + std::to_string(characterCount(snapshot.currentText)) +
                                 " \u2192 " + std::to_string(characterCount(result)) + " chars)");
    }
    return applied;
  };

  if (correction) {
    if (!co_await isSameAppOffMain(snapshot)) {
      abortChanged();
      co_return false;
    }
    if (droppedAsStale(snapshot)) co_return false;
    if (snapshot.usesFallback) co_return logCorrectionApplied(co_await replaceViaClipboard(snapshot, result));
  } else {
    if (snapshot.usesFallback) { auto awaited = co_await replaceViaClipboard(snapshot, result); co_return awaited; }
    if (!co_await isSameAppOffMain(snapshot)) {
      abortChanged();
      co_return false;
    }
    if (droppedAsStale(snapshot)) co_return false;
  }

  if (!snapshot.textFieldElement) co_return logCorrectionApplied(co_await replaceViaClipboard(snapshot, result));

  // The stored range is only a guess once the user has typed: replace what
  // the range covers only when it still is the pasted text.
  PendingTransformation located = snapshot;
  if (!co_await relocate(located)) co_return false;
  if (droppedAsStale(snapshot)) co_return false;
  const bool edited = co_await replaceViaAccessibility(located.textFieldElement, located.insertionLocation,
                                                       located.currentLength, result);
  std::optional<std::string> fieldAfter;
  if (located.fieldText) {
    // Every call may say it succeeded while the field kept something else
    // (a field with a maximum length cuts its end): it is read back, and
    // anything but the words around the paste with the new text between
    // them is undone.
    const std::string& before = *located.fieldText;
    fieldAfter = spliced(before, located.insertionLocation, located.currentLength, result);
    const TextRange caret{located.insertionLocation + located.currentLength, 0};
    switch (co_await readBack(located.textFieldElement, edited ? *fieldAfter : before, before, caret)) {
      case FieldAfterEdit::asExpected: break;
      case FieldAfterEdit::unreadable: fieldAfter.reset(); break;
      case FieldAfterEdit::putBack:
        // The failed calls left it as it was: the keys may try. A field
        // that took the calls and kept other text would take the keys no
        // better.
        if (!edited) break;
        refuse("The field did not keep the replacement, its text was put back", kCouldNotReplace, "Basso");
        co_return false;
      case FieldAfterEdit::notPutBack:
        clear();
        refuse("The field did not keep the replacement, and its text could not be put back", kFieldNotPutBack,
               "Basso");
        co_return false;
    }
  }
  if (edited) {
    markApplied(snapshot.pasteId, result, std::move(fieldAfter));
    if (!correction) {
      logApp(LogLevel::INFO, "Replaced with sanitized text via accessibility (" +
                                 std::to_string(characterCount(snapshot.currentText)) + " \u2192 " +
                                 std::to_string(characterCount(result)) + " chars)");
    }
    play("Submarine");
    co_return logCorrectionApplied(true);
  }
  if (!correction) logApp(LogLevel::INFO, "Accessibility replacement failed, trying fallback");
  co_return logCorrectionApplied(co_await replaceViaClipboard(located, result));
}

Task<bool> TransformationTracker::relocate(PendingTransformation& pending) {
  std::shared_ptr<AccessibleElement> element = pending.textFieldElement;
  Result<std::string> fieldText = Error("no element");
  if (element) {
    if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
    fieldText = element->text();
    if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  }
  // A field that cannot be read cannot be checked; the range stays as
  // recorded, and nothing tells what the field held.
  if (!fieldText.ok()) {
    pending.fieldText.reset();
    co_return true;
  }
  const auto found = locatePastedText(*fieldText, pending.currentText, pending.insertionLocation, pending.fieldText);
  if (!found) {
    const bool seen = fieldText->find(pending.currentText) != std::string::npos && !pending.currentText.empty();
    clear();
    if (seen) {
      refuse("Pasted text cannot be told from the same words elsewhere in the field, aborting",
             "Not replaced: the same words stand elsewhere in the field, and the dictation cannot be told from them.",
             "Basso");
    } else {
      refuse("Pasted text is no longer at its place, aborting",
             "Not replaced: the dictated text is no longer where it was pasted.", "Basso");
    }
    co_return false;
  }
  if (*found != pending.insertionLocation) {
    logApp(LogLevel::INFO, "Pasted text moved from " + std::to_string(pending.insertionLocation) + " to " +
                               std::to_string(*found));
    pending.insertionLocation = *found;
  }
  // Where it was found is where it is told apart from now on.
  pending.fieldText = *fieldText;
  if (pending_ && pending_->pasteId == pending.pasteId) {
    pending_->insertionLocation = pending.insertionLocation;
    pending_->fieldText = *fieldText;
  }
  co_return true;
}

namespace {

// The whole-character occurrences of `pasted` in `text` (grapheme indices).
std::vector<std::int64_t> occurrences(std::string_view text, std::string_view pasted) {
  std::vector<std::int64_t> found;
  if (pasted.empty()) return found;
  const auto length = graphemes::count(pasted);
  for (size_t at = text.find(pasted); at != std::string_view::npos; at = text.find(pasted, at + 1)) {
    // Only whole characters count: a match may not start or end inside one.
    const auto index = graphemes::indexAtByte(text, at);
    if (graphemes::byteOffset(text, index) != at || graphemes::substr(text, index, length) != pasted) continue;
    found.push_back(static_cast<std::int64_t>(index));
  }
  return found;
}

size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

size_t commonSuffix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

}  // namespace

std::optional<std::int64_t> locatePastedText(std::string_view fieldText, std::string_view pasted,
                                             std::int64_t location, const std::optional<std::string>& before) {
  const auto length = static_cast<std::int64_t>(graphemes::count(pasted));
  const auto found = occurrences(fieldText, pasted);
  const bool atLocation = std::find(found.begin(), found.end(), location) != found.end();
  if (before && fieldText == *before && atLocation) return location;
  if (found.empty()) return std::nullopt;
  // Words the user has elsewhere too: any of them may stand where the paste was.
  const bool repeated = found.size() > 1 || (before && occurrences(*before, pasted).size() > 1);
  if (!repeated) return found.front();
  if (!before) return std::nullopt;
  // Only what surrounded the paste can tell it from the user's own words.
  const auto beforeStart = graphemes::byteOffset(*before, static_cast<size_t>(std::max<std::int64_t>(0, location)));
  const auto beforeEnd =
      graphemes::byteOffset(*before, static_cast<size_t>(std::max<std::int64_t>(0, location + length)));
  const std::string_view left = std::string_view(*before).substr(0, beforeStart);
  const std::string_view right = std::string_view(*before).substr(beforeEnd);
  std::optional<std::int64_t> best;
  size_t bestScore = 0;
  bool tied = false;
  for (const auto index : found) {
    const auto start = graphemes::byteOffset(fieldText, static_cast<size_t>(index));
    const auto end = graphemes::byteOffset(fieldText, static_cast<size_t>(index + length));
    const size_t score =
        commonSuffix(fieldText.substr(0, start), left) + commonPrefix(fieldText.substr(end), right);
    if (!best || score > bestScore) {
      best = index;
      bestScore = score;
      tied = false;
    } else if (score == bestScore) {
      tied = true;
    }
  }
  if (tied || bestScore == 0) return std::nullopt;
  return best;
}

Task<TransformationTracker::InsertionPoint> TransformationTracker::captureInsertionPointOffMain() {
  if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
  InsertionPoint point = captureInsertionPoint();
  if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  co_return point;
}

void TransformationTracker::insertionPointArrived(std::uint64_t pasteId, InsertionPoint point) {
  std::optional<Capture> capture;
  {
    std::lock_guard lock(captureMutex_);
    capture = std::move(lastCapture_);
    lastCapture_.reset();
  }
  if (!pending_ || pending_->pasteId != pasteId) {
    logApp(LogLevel::DEBUG, "The insertion point came after a newer paste: ignored");
    return;
  }
  if (!point.element) {
    logApp(LogLevel::DEBUG, "The insertion point came late and names no text element");
    return;
  }
  std::int64_t location = point.location;
  const std::int64_t length = pending_->currentLength;
  if (capture && capture->element.lock() == point.element && location >= length &&
      graphemes::substr(capture->text, static_cast<size_t>(location - length), static_cast<size_t>(length)) ==
          pending_->currentText)
    location -= length;
  const auto& fallbackApps = clipboardFallbackApps();
  pending_->insertionLocation = location;
  pending_->textFieldElement = std::move(point.element);
  pending_->usesFallback =
      std::find(fallbackApps.begin(), fallbackApps.end(), pending_->appBundleId) != fallbackApps.end();
  // Whether the field was read before or after the keys is not known: the
  // replacement finds the paste by its words.
  pending_->fieldText.reset();
  logApp(LogLevel::INFO, "Insertion point came after the paste, at location " + std::to_string(location));
}

TransformationTracker::InsertionPoint TransformationTracker::captureInsertionPoint() {
  // Each question may wait out the bus's call time-out on an application that
  // does not answer: say which one was slow.
  auto asked = c_.main.clock().monotonicNow();
  const auto answered = [&](const char* what) {
    const auto now = c_.main.clock().monotonicNow();
    if (now - asked >= kSlowAnswer)
      logApp(LogLevel::INFO, std::string("Accessibility took ") + formatSeconds(toSeconds(now - asked)) + "s for " + what);
    asked = now;
  };
  const bool hasApplication = c_.accessibility.focusedApplication().ok();
  answered("the focused application");
  if (!hasApplication) {
    logApp(LogLevel::DEBUG, "Could not get focused application");
    return {};
  }
  auto element = c_.accessibility.focusedElement();
  answered("the focused element");
  if (!element.ok() || !*element) {
    logApp(LogLevel::DEBUG, "Could not get focused element");
    return {};
  }
  std::string role = (*element)->role();
  answered("the element's role");
  logApp(LogLevel::DEBUG, "Focused element role: " + (role.empty() ? std::string("unknown") : role));
  if (isControlWithoutText(role) && !(*element)->isEditable())
    return {.element = nullptr, .location = 0, .takesNoText = true};
  auto range = (*element)->selectedTextRange();
  answered("the selection");
  if (!range.ok()) {
    logApp(LogLevel::DEBUG, "Could not get selected text range");
    return {};
  }
  logApp(LogLevel::DEBUG, "Captured insertion point at location " + std::to_string(range->location));
  {
    // The field as it was before the paste: with the paste in it, it tells
    // the dictation from the same words of the user later.
    auto text = (*element)->text();
    answered("the field's text");
    std::lock_guard lock(captureMutex_);
    if (text.ok()) lastCapture_ = Capture{*element, std::move(text).value(), *range};
    else lastCapture_.reset();
  }
  return {std::move(element).value(), range->location};
}

bool TransformationTracker::isSameApp(const PendingTransformation& pending) const {
  const auto app = c_.workspace.frontmostApplication();
  if (!app || app->bundleIdentifier.empty()) return false;
  return app->bundleIdentifier == pending.appBundleId;
}

Task<bool> TransformationTracker::isSameAppOffMain(PendingTransformation pending) {
  if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
  const bool same = isSameApp(pending);
  if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  co_return same;
}

Task<bool> TransformationTracker::replaceViaAccessibility(std::shared_ptr<AccessibleElement> element,
                                                          std::int64_t location, std::int64_t length,
                                                          std::string text) {
  if (!element || location < 0 || length < 0) {
    logApp(LogLevel::ERROR, "Failed to create range value");
    co_return false;
  }
  if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
  Status selected = element->setSelectedTextRange({location, length});
  if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  if (auto& status = selected; !status.ok()) {
    logApp(LogLevel::ERROR, "Failed to set selection range (error: " + std::to_string(status.error().code) + ")");
    co_return false;
  }
  co_await sleepFor(c_.main, kSelectionPause);
  if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
  Status replaced = element->setSelectedText(text);
  if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  if (auto& status = replaced; !status.ok()) {
    logApp(LogLevel::ERROR, "Failed to set selected text (error: " + std::to_string(status.error().code) + ")");
    co_return false;
  }
  co_return true;
}

Task<TransformationTracker::FieldAfterEdit> TransformationTracker::readBack(std::shared_ptr<AccessibleElement> element,
                                                                            std::string expected, std::string before,
                                                                            TextRange caret) {
  if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
  FieldAfterEdit outcome = FieldAfterEdit::asExpected;
  std::int64_t held = 0;
  if (Result<std::string> now = element->text(); !now.ok()) {
    outcome = FieldAfterEdit::unreadable;
  } else if (*now != expected) {
    held = characterCount(*now);
    outcome = FieldAfterEdit::putBack;
    if (*now != before) {
      // The whole text goes back in the same order as any replacement: the
      // old out first, so a bounded field has room for it.
      Status put = element->setSelectedTextRange({0, held});
      if (put.ok()) put = element->setSelectedText(before);
      const Result<std::string> after = element->text();
      if (!put.ok() || !after.ok() || *after != before) outcome = FieldAfterEdit::notPutBack;
      else (void)element->setSelectedTextRange(caret);
    }
  }
  if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  if (outcome == FieldAfterEdit::unreadable)
    logApp(LogLevel::WARN, "The field cannot be read back after the edit");
  else if (outcome != FieldAfterEdit::asExpected)
    logApp(LogLevel::ERROR, "The field holds " + std::to_string(held) + " chars, " +
                                std::to_string(characterCount(expected)) + " expected after the edit");
  co_return outcome;
}

Task<TransformationTracker::FieldAfterEdit> TransformationTracker::readBackAfterKeys(
    std::shared_ptr<AccessibleElement> element, std::string expected, std::string before, TextRange caret) {
  auto alive = alive_.weak();
  const SteadyTime deadline = c_.main.clock().monotonicNow() + kTargetReadTime;
  for (;;) {
    if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
    const Result<std::string> now = element->text();
    if (c_.accessibilityQueue) co_await resumeOn(c_.main);
    if (!alive.lock()) co_return FieldAfterEdit::unreadable;
    if (!now.ok() || *now == expected || c_.main.clock().monotonicNow() >= deadline) break;
    co_await sleepFor(c_.main, kReadBackPoll);
    if (!alive.lock()) co_return FieldAfterEdit::unreadable;
  }
  auto outcome = co_await readBack(std::move(element), std::move(expected), std::move(before), caret);
  co_return outcome;
}

Task<bool> TransformationTracker::replaceViaClipboard(PendingTransformation pending, std::string text) {
  auto alive = alive_.weak();
  // A dictation's paste may be using the clipboard: its target has yet to
  // read it, or the user's content is still to come back. The turn comes
  // first, and everything is checked after it: a dictation that landed
  // meanwhile (it pastes on its turn) moved the caret and stands where the
  // backspaces would go. None can land while the turn is ours.
  const bool turn = co_await turn_.take(kClipboardTurnWait);
  if (!alive.lock()) co_return false;
  if (!turn) {
    refuse("A dictation's paste still holds the clipboard, nothing deleted",
           "Not replaced: a dictation is still being pasted. Try again in a moment.", "Basso");
    co_return false;
  }
  // Ends the turn on every road out, unless the put-back takes it on.
  struct TurnHeld {
    std::weak_ptr<TransformationTracker*> alive;
    ClipboardTurn* turn;
    ~TurnHeld() {
      if (turn && alive.lock()) turn->end();
    }
  } held{alive, &turn_};
  if (droppedAsStale(pending)) co_return false;
  if (!co_await isSameAppOffMain(pending)) {
    logApp(LogLevel::INFO, "Context changed before paste, aborting");
    clear();
    play("Funk");
    co_return false;
  }
  logApp(LogLevel::INFO, "Using clipboard+backspace fallback");

  std::optional<TextRange> caret;
  if (pending.textFieldElement) {
    // NOTE: backspaces delete blindly, so where the field can be read, make
    // sure the pasted text is still there before deleting anything.
    if (!co_await relocate(pending)) co_return false;
  }
  const std::int64_t end = pending.insertionLocation + pending.currentLength;
  if (pending.textFieldElement) {
    const std::shared_ptr<AccessibleElement> field = pending.textFieldElement;
    if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
    // The keys go to whatever has the focus, which may be another field of
    // the same application.
    Result<std::shared_ptr<AccessibleElement>> focused = c_.accessibility.focusedElement();
    const std::optional<bool> sameField =
        focused.ok() && *focused ? field->isSameElement(**focused) : std::optional<bool>();
    Result<TextRange> range = field->selectedTextRange();
    // An arrow or a backspace acts on a selection first: the caret goes to
    // the paste's end before any key.
    bool collapsed = true;
    if (sameField != false && range.ok() && range->length > 0) {
      collapsed = field->setSelectedTextRange({end, 0}).ok();
      range = field->selectedTextRange();
      collapsed = collapsed && range.ok() && range->length == 0;
    }
    if (c_.accessibilityQueue) co_await resumeOn(c_.main);
    if (!alive.lock()) co_return false;
    if (sameField == false) {
      refuse("Another text field has the focus, aborting",
             "Not replaced: another text field has the focus. Click into the dictated text and try again.", "Basso");
      co_return false;
    }
    if (!collapsed) {
      refuse("Text is selected in the field and the selection could not be cleared, aborting",
             "Not replaced: text is selected in the field. Click into the dictated text and try again.", "Basso");
      co_return false;
    }
    if (range.ok()) caret = *range;
  }

  // With auto-copy off, the user's clipboard comes back after the paste,
  // as after a dictation.
  std::optional<UserClipboard> user;
  if (!c_.settings.autoCopyToClipboard.get()) {
    auto taken = co_await UserClipboard::take(c_.pasteboard, &turn_);
    if (!alive.lock()) co_return false;
    user = std::move(taken);
  }
  // The text goes on the clipboard before any key: keys without it would
  // delete the dictation and paste whatever the clipboard held.
  std::optional<std::int64_t> ours;
  SteadyTime written{};
  const auto write = [&] {
    ours.reset();
    if (VoxletPasteMetadata::writeText(c_.pasteboard, text, VoxletPasteMetadata::current(true, std::nullopt)) !=
        PasteboardWrite::took)
      return false;
    written = c_.main.clock().monotonicNow();
    ours = c_.pasteboard.changeCount();
    turn_.wroteOurText(*ours, text);
    if (user) user->ourWriteIs(*ours);
    return true;
  };
  if (!write()) {
    refuse("The clipboard did not take the replacement, nothing deleted",
           "Not replaced: the clipboard did not take the text.", "Basso");
    co_return false;
  }
  // Keys that would land in Voxlet itself would delete nothing of the
  // dictation, and the paste would be held back after them.
  if (auto why = c_.pasteService.whyKeysWouldBeHeldBack()) {
    if (user) user->putBack(c_.pasteboard);
    refuse("Keys held back (" + *why + "), nothing deleted",
           "Not replaced: the keys would have gone to Voxlet's own window.", "Basso");
    co_return false;
  }

  if (caret) {
    const std::int64_t current = caret->location;
    if (current < end) {
      logApp(LogLevel::INFO, "Moving cursor right by " + std::to_string(end - current));
      c_.keys.press(SyntheticKey::RightArrow, static_cast<int>(end - current), kArrowPause);
      co_await sleepFor(c_.main, kAfterArrowsPause);
    } else if (current > end) {
      logApp(LogLevel::INFO, "Moving cursor left by " + std::to_string(current - end));
      c_.keys.press(SyntheticKey::LeftArrow, static_cast<int>(current - end), kArrowPause);
      co_await sleepFor(c_.main, kAfterArrowsPause);
    }
  }

  logApp(LogLevel::INFO, "Deleting " + std::to_string(pending.currentLength) + " characters with backspaces");
  c_.keys.press(SyntheticKey::Backspace, static_cast<int>(pending.currentLength), kBackspacePause);
  co_await sleepFor(c_.main, kAfterBackspacesPause);

  // The chord follows the frontmost application, read off this thread.
  if (c_.accessibilityQueue) co_await resumeOn(*c_.accessibilityQueue);
  const auto frontmost = c_.workspace.frontmostApplication();
  if (c_.accessibilityQueue) co_await resumeOn(c_.main);
  if (!alive.lock()) co_return false;

  PasteService::Result pasted = PasteService::Result::notDelivered;
  for (int attempt = 1; ours; ++attempt) {
    Completion<PasteService::Result> done;
    c_.pasteService.pasteInto(
        frontmost, PasteService::kPasteDelay - (c_.main.clock().monotonicNow() - written),
        [done](PasteService::Result r) { done.resolve(r); },
        [&pasteboard = c_.pasteboard, count = *ours] { return pasteboard.changeCount() == count; });
    pasted = co_await done;
    if (!alive.lock()) co_return false;
    if (pasted != PasteService::Result::clipboardMoved || attempt == kPasteAttempts) break;
    // Someone copied after our write: theirs is what the user has now,
    // unless it is our own text (the desktop's copy of our write).
    if (user) {
      auto taken = co_await UserClipboard::take(c_.pasteboard, &turn_);
      if (!alive.lock()) co_return false;
      if (taken.heldOurText())
        logApp(LogLevel::INFO, "The clipboard holds our own text: the user's content stays the one kept");
      else
        user = std::move(taken);
    }
    write();
  }

  if (pasted != PasteService::Result::delivered) {
    // The dictation is gone and its replacement was not typed: the text
    // waits on the clipboard for the user (nothing is put back over it).
    const bool onClipboard = ours && c_.pasteboard.changeCount() == *ours;
    clear();
    refuse("Replacement not pasted after the paste was deleted",
           onClipboard ? "The dictated text was deleted but its replacement was not pasted. It is on the clipboard: "
                         "press Ctrl+V."
                       : "The dictated text was deleted but its replacement was not pasted.",
           "Basso");
    co_return false;
  }

  std::optional<std::string> fieldAfter;
  if (pending.fieldText)
    fieldAfter = spliced(*pending.fieldText, pending.insertionLocation, pending.currentLength, text);
  if (fieldAfter && pending.textFieldElement) {
    // The keys say nothing of what the field kept (a bounded field cuts a
    // paste): where it can be read, it must hold the words around the
    // dictation with the new text between them, or get its text back.
    const FieldAfterEdit check =
        co_await readBackAfterKeys(pending.textFieldElement, *fieldAfter, *pending.fieldText,
                                   {pending.insertionLocation + pending.currentLength, 0});
    if (!alive.lock()) co_return false;
    if (check == FieldAfterEdit::unreadable) {
      fieldAfter.reset();
    } else if (check != FieldAfterEdit::asExpected) {
      if (check == FieldAfterEdit::notPutBack) clear();
      refuse(check == FieldAfterEdit::putBack
                 ? "The field did not keep the pasted replacement, its text was put back"
                 : "The field did not keep the pasted replacement, and its text could not be put back",
             check == FieldAfterEdit::putBack ? kCouldNotReplace : kFieldNotPutBack, "Basso");
      if (user) ++edits_;
      held.turn = nullptr;
      spawn(c_.main, putBackLater(std::move(user), alive));
      co_return false;
    }
  }
  markApplied(pending.pasteId, text, std::move(fieldAfter));
  logApp(LogLevel::INFO, "Replaced via fallback (" + std::to_string(characterCount(pending.currentText)) + " \u2192 " +
                             std::to_string(characterCount(text)) + " chars)");
  play("Submarine");
  // Until it is back, a tap would take our text for the user's.
  if (user) ++edits_;
  held.turn = nullptr;
  spawn(c_.main, putBackLater(std::move(user), alive));
  co_return true;
}

Task<void> TransformationTracker::putBackLater(std::optional<UserClipboard> user,
                                               std::weak_ptr<TransformationTracker*> alive) {
  co_await sleepFor(c_.main, kTargetReadTime);
  if (!alive.lock()) co_return;
  if (user) {
    --edits_;
    const UserClipboard::PutBack back = user->putBack(c_.pasteboard);
    if (back == UserClipboard::PutBack::failed || back == UserClipboard::PutBack::notKept) {
      logApp(LogLevel::WARN, "The user's clipboard was not put back after the replacement");
      if (onFailure) onFailure(kClipboardNotPutBack);
    }
  }
  turn_.end();
}

}  // namespace voxlet
