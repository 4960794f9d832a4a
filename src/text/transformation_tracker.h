#pragma once
// TransformationTracker remembers the text the dictation core pasted last and
// lets the user rework it in place for a short while: a correction (cloud
// repair of misheard words, with the recent dictations as context) or one
// transformation (the rewrite prompt of the frontmost application or site).
// Either works only within 60 s of the paste and while the application that
// received it is frontmost. The replacement selects the pasted range through
// accessibility, or falls back to arrow keys, backspaces and a fresh paste.
// Short sounds report the outcome; isShowingTransformingUI tells the floating
// panel a request is running.
//
// A result that arrives after a newer paste was recorded (or after the paste
// was cleared) is dropped: it is never applied over the newer text.
//
// Threading: the tracker lives on the main thread. Its calls into
// accessibility (which may each wait on another application for seconds) and
// its reads of the frontmost application and site (round trips to the display
// server) run on the accessibility queue when one is given, and the work
// comes back to the main executor after each. The requests suspend on the main executor
// while the rewriter works; pauses between synthetic edits are timers on the
// main executor, not sleeps. Owned by the composition root; the
// collaborators must outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_settings.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/desktop/accessibility.h"
#include "platform/desktop/key_synthesizer.h"
#include "platform/desktop/pasteboard.h"
#include "platform/desktop/sound_player.h"
#include "platform/desktop/workspace.h"
#include "platform/observable.h"
#include "text/clipboard_turn.h"
#include "text/frontmost_context.h"
#include "text/paste_rewriter.h"
#include "text/paste_service.h"
#include "text/recent_dictations.h"
#include "text/user_clipboard.h"
#include "platform/weak_self.h"

namespace voxlet {

class TransformationTracker {
 public:
  struct PendingTransformation {
    std::string rawText;
    std::string currentText;
    int transformIndex = 0;
    std::int64_t insertionLocation = 0;  // grapheme index where the paste began
    std::int64_t currentLength = 0;      // graphemes of currentText
    SteadyTime timestamp{};
    std::string appBundleId;
    std::shared_ptr<AccessibleElement> textFieldElement;
    bool usesFallback = false;
    std::uint64_t pasteId = 0;  // which recorded paste this is (snapshots compare it)
    // The field's whole text as the paste (or the last replacement) left
    // it, when it was read: tells the paste from the same words of the user.
    std::optional<std::string> fieldText;
  };

  struct InsertionPoint {
    std::shared_ptr<AccessibleElement> element;
    std::int64_t location = 0;
    // The focus is positively on a control that takes no text (a button, a
    // check box, a menu item): paste keys would press it, not insert.
    bool takesNoText = false;
  };

  struct Collaborators {
    MainExecutor& main;
    AppSettings& settings;
    Pasteboard& pasteboard;
    PasteService& pasteService;
    KeySynthesizer& keys;
    Accessibility& accessibility;
    Workspace& workspace;
    SoundPlayer& sounds;
    RecentDictations& history;
    PasteRewriter& rewriter;
    FrontmostContext& context;
    // Where accessibility is called (one serial queue); null: on the caller.
    Executor* accessibilityQueue;
    // The clipboard's turn and rule, shared with the dictations; null: the
    // tracker keeps one of its own.
    ClipboardTurn* clipboardTurn = nullptr;
  };

  static constexpr double kExpiryInterval = 60.0;
  static constexpr float kSoundVolume = 0.5f;
  // How long a target may take, once the paste keys reached it, to read the
  // clipboard: the user's content goes back only after it.
  static constexpr Duration kTargetReadTime = 1s;
  // A copy made by someone else between our write and the keys puts the
  // text on the clipboard again, this many times in all.
  static constexpr int kPasteAttempts = 3;
  // How long a replacement waits for a dictation's turn on the clipboard.
  static constexpr Duration kClipboardTurnWait = 5s;
  // An accessibility answer that takes this long is logged with what was asked.
  static constexpr Duration kSlowAnswer = 250ms;
  // Said when the replacement went in but the user's clipboard did not
  // come back.
  static constexpr const char* kClipboardNotPutBack =
      "Replaced, but your clipboard could not be put back: the replacement stays on it.";
  // Said when an answer was blank (a safety-blocked answer is one).
  static constexpr const char* kRewriteCameBackEmpty = "The rewrite came back empty \u2014 your text is unchanged";
  // Said when a newer dictation came while a result was on its way.
  // Said when the field did not keep the replacement and got its text back.
  static constexpr const char* kCouldNotReplace = "Could not replace the text here \u2014 your text is unchanged";
  // Said when the field did not keep the replacement nor take its text back.
  static constexpr const char* kFieldNotPutBack =
      "Could not replace the text here, and the field's earlier text could not be put back.";
  static constexpr const char* kNewerPasteCame =
      "Not replaced: a newer dictation came in meanwhile, and it is left as it is.";

  explicit TransformationTracker(Collaborators collaborators);
  ~TransformationTracker();
  TransformationTracker(const TransformationTracker&) = delete;
  TransformationTracker& operator=(const TransformationTracker&) = delete;

  static TransformationTracker& shared();
  static void setShared(TransformationTracker* tracker);

  // The applications whose replacement always goes through the clipboard
  // (terminals and web browsers, whose text fields do not take edits).
  static const std::vector<std::string>& clipboardFallbackApps();

  void recordPaste(const std::string& text, std::int64_t insertionLocation,
                   std::shared_ptr<AccessibleElement> element, const std::string& appBundleId);
  Task<bool> performContextCorrection();
  Task<bool> transform();
  // Told, on the main executor, what failed and why when the rewriter
  // refuses a correction or a transformation (the sound alone says nothing).
  std::function<void(const std::string&)> onFailure;
  void clear();

  // Called right before a paste is posted (on the thread that may call
  // accessibility).
  InsertionPoint captureInsertionPoint();
  // The same, asked on the accessibility queue; resumes on the main executor.
  Task<InsertionPoint> captureInsertionPointOffMain();
  // Where paste `pasteId` began, told by a focused application that answered
  // only after the paste's keys went (they do not wait for it): the recorded
  // paste takes the element and the location, unless a newer paste came.
  // Read after the keys, the caret may stand after the pasted text already.
  void insertionPointArrived(std::uint64_t pasteId, InsertionPoint point);
  bool isSameApp(const PendingTransformation& pending) const;
  // The same, asked on the accessibility queue; resumes on the main executor.
  Task<bool> isSameAppOffMain(PendingTransformation pending);
  Task<bool> replaceViaAccessibility(std::shared_ptr<AccessibleElement> element, std::int64_t location,
                                     std::int64_t length, std::string text);
  Task<bool> replaceViaClipboard(PendingTransformation pending, std::string text);

  const std::optional<PendingTransformation>& pending() const { return pending_; }
  bool hasPrecomputedResult() const { return precomputed_.has_value(); }
  bool isTransforming() const { return isTransforming_; }
  // A result is being put into the target (or the user's clipboard back).
  bool isEditing() const { return edits_ > 0; }

  Published<double> lastLLMProcessingTime{0.0};
  Published<bool> isShowingTransformingUI{false};

  static const char* const kCorrectionInstruction;
  static std::string correctionMessage(const std::string& text, const std::optional<std::string>& context);

 private:
  enum class Kind { Correction, Transformation };
  struct PrecomputedTransformation {
    std::string inputText;
    std::string outputText;
    int transformIndex = 1;
    double processingTime = 0;
  };

  Task<void> precompute(std::string text, CancellationToken token, std::weak_ptr<TransformationTracker*> alive);
  // The checks both entry points start with (busy, nothing pending, expired,
  // another application): the paste to work on, or none with the reason logged.
  Task<std::optional<PendingTransformation>> usablePending(Kind kind);
  // FrontmostContext's answer, asked on the accessibility queue.
  Task<std::pair<std::optional<std::string>, std::optional<std::string>>> frontmostOffMain();
  Task<bool> applyResult(const PendingTransformation& snapshot, std::string result, Kind kind);
  // applyResult as one edit: a tap meanwhile is refused.
  Task<bool> applyAsOneEdit(const PendingTransformation& snapshot, std::string result, Kind kind);
  // Checks that the element still holds the pasted text at the paste's
  // range, moving the range (here and in the pending paste) when the text
  // only moved, and leaves the field's text in `pending.fieldText`; when it
  // is gone or cannot be told from the same words elsewhere, clears the
  // paste, plays "Basso" and answers false. An element whose text cannot be
  // read passes unchecked.
  Task<bool> relocate(PendingTransformation& pending);
  // Says why nothing was replaced (log, the failure callback, the sound).
  void refuse(const std::string& logLine, const std::string& told, const char* sound);
  // Every answer of the rewriter passes here before it is used: as the
  // desktop can take it, or nothing when it is blank (refused and told; the
  // paste stays for another try).
  std::optional<std::string> usableAnswer(const std::string& answer);
  // After any wait: true, and the user told, when `snapshot` is no longer
  // the paste pending (a newer one came, or it was cleared).
  bool droppedAsStale(const PendingTransformation& snapshot);
  // Gives the user's clipboard back (when kept) once the target had time to
  // read ours, then ends the turn on the clipboard.
  Task<void> putBackLater(std::optional<UserClipboard> user, std::weak_ptr<TransformationTracker*> alive);
  // What a field holds after an edit in place.
  enum class FieldAfterEdit {
    asExpected,  // the expected text
    putBack,     // other text, now back to its text before (or never changed)
    notPutBack,  // other text, which could not be put back
    unreadable,  // nothing to compare
  };
  // Reads the field back after an edit (on the accessibility queue): it must
  // hold `expected`; anything else is replaced by `before`, the caret then
  // at `caret`.
  Task<FieldAfterEdit> readBack(std::shared_ptr<AccessibleElement> element, std::string expected, std::string before,
                                TextRange caret);
  // The same once the keys' paste had time to reach the field: it is read
  // until it holds `expected`, for as long as a target may take to read the
  // clipboard.
  Task<FieldAfterEdit> readBackAfterKeys(std::shared_ptr<AccessibleElement> element, std::string expected,
                                         std::string before, TextRange caret);
  bool isStale(const PendingTransformation& snapshot) const;
  bool expired(const PendingTransformation& snapshot) const;
  void markApplied(std::uint64_t pasteId, const std::string& text, std::optional<std::string> fieldText);
  void play(const char* name);

  Collaborators c_;
  std::unique_ptr<ClipboardTurn> ownTurn_;
  ClipboardTurn& turn_;
  std::optional<PendingTransformation> pending_;
  std::optional<PrecomputedTransformation> precomputed_;
  std::optional<CancellationSource> precomputeTask_;
  bool isTransforming_ = false;
  int edits_ = 0;
  std::uint64_t nextPasteId_ = 1;
  // The field's text and selection as captureInsertionPoint() last read
  // them (on the accessibility queue, hence the lock), for recordPaste().
  struct Capture {
    std::weak_ptr<AccessibleElement> element;
    std::string text;
    TextRange range;
  };
  std::mutex captureMutex_;
  std::optional<Capture> lastCapture_;
  WeakSelf<TransformationTracker> alive_{this};
};

// Where `pasted` begins in `fieldText` now (grapheme index), given where it
// began (`location`) in the field's text as it was left (`before`, when
// known). At `location` while the field is unchanged; otherwise the one
// whole-character occurrence where the same words appear nowhere else, or
// among several the one whose surroundings alone match those it had.
// Nothing when the field no longer holds it, or when the user's own words
// could be taken for it.
std::optional<std::int64_t> locatePastedText(std::string_view fieldText, std::string_view pasted,
                                             std::int64_t location, const std::optional<std::string>& before);

}  // namespace voxlet
