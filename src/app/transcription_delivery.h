#pragma once
// Delivering a dictation's text where the user works: the clipboard as the
// settings say, the paste into the focused application, the context items'
// export with attachments, and the user's own pasteboard put back after.
//
// Main thread only. Owned by AppState, which outlives it; the streaming
// service and the context stream stay AppState's and are read through it.

#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state_dependencies.h"
#include "app/delivery_outcome.h"
#include "platform/weak_self.h"
#include "text/user_clipboard.h"

namespace voxlet {

class TranscriptionDelivery {
 public:
  // `resumeMediaIfPaused` resumes what the recording paused.
  TranscriptionDelivery(const AppStateDependencies& deps,
                        const std::unique_ptr<StreamingTranscriptionService>& streamingService,
                        const std::unique_ptr<ContextStreamService>& contextStream,
                        std::function<void()> resumeMediaIfPaused);
  TranscriptionDelivery(const TranscriptionDelivery&) = delete;
  TranscriptionDelivery& operator=(const TranscriptionDelivery&) = delete;

  // `row`: the dictation's History row, which says when it was not delivered.
  void deliverTranscription(const std::string& text, double duration, std::optional<Uuid> row = std::nullopt);
  std::string frontmostBundleId() const;
  // A recording starts: the idle icon and the media's resume that a
  // delivery put off are no longer the latest (the recording owns both now,
  // and every end of it gives them back).
  void recordingStarts() { ++recordingsStarted_; }

  // The clipboard's turn and rule the dictations follow.
  ClipboardTurn& clipboardTurn() { return turn_; }

  // What became of the last dictation's text; none while it is on its way.
  Published<DeliveryOutcome> outcome{DeliveryOutcome::none};
  // Whether History saved the last dictation (set before it is delivered).
  Published<HistoryKept> keptInHistory{HistoryKept::all};

  // Shown where no paste road exists: the text waits on the clipboard.
  static constexpr const char* kCopiedPressPaste = "Copied — press Ctrl+V";
  // Shown (and logged) when the clipboard took no write of the text.
  static constexpr std::string_view kNotOnClipboard = kNotOnClipboardText;
  // What its History row says of a dictation that was not delivered.
  static constexpr const char* kNotDeliveredRow = "Not pasted or copied: it could not be put on the clipboard";
  // Shown when a dictation before the one shown could not be delivered.
  static constexpr std::string_view kEarlierNotOnClipboard =
      "An earlier dictation could not be put on the clipboard — it is in History";
  // How long a target may take, once the paste keys reached it, to ask for
  // the clipboard: the user's content (or the export with attachments) goes
  // back only after it, and no later dictation goes on the clipboard before.
  static constexpr Duration kTargetReadTime = 1s;
  // The export with attachments replaces the inline one this long after the keys.
  static constexpr Duration kFullExportAfter = 300ms;
  // A copy made by someone else between our write and the keys puts our
  // text on the clipboard again, this many times in all.
  static constexpr int kPasteAttempts = 3;
  // How long a dictation waits for an earlier paste's target to be done with
  // the clipboard. Every key road answers a chord within a few seconds; one
  // that has not answered by then holds no later dictation longer: that one
  // is neither copied nor pasted, and the user is told it is in History.
  static constexpr Duration kEarlierPasteWait = 5s;

 private:
  void pasteTranscription(std::uint64_t id, const std::string& text, const std::vector<ContextItem>& items,
                          double duration);
  // What a paste does with the user's pasteboard: leaves it as the paste
  // made it, or reads it first, writes the text, and puts it back after.
  enum class UserPasteboard { leave, restore };
  // A recording's context items with attachments, as pasted (inline HTML
  // or plain text, as the application prefers) and as kept on the
  // clipboard after (`full`).
  // Every byte of it was made off the main thread and is shared, never
  // copied, from there to the clipboard: copies of it cost nothing.
  struct Attachments {
    RichPasteContent inlineHtml;
    PasteboardBytes plain;
    RichPasteContent full;
    // Until the worker made the full export (a paste's exports come first).
    std::optional<Completion<ContextExport>> fullLater;
    // The images' PNG bytes by path, read off the main thread.
    std::shared_ptr<const std::map<std::string, PasteboardBytes::Buffer>> pngs;
    // The scratch copies the exports name: kept once a write of them took,
    // else gone with the delivery.
    std::shared_ptr<ScratchCopies> copies;
  };
  // Delivers once the context is rendered (off the main thread).
  Task<void> deliverRendered(std::uint64_t id, std::string text, Task<RenderedContext> rendering, double duration,
                             bool autoCopy, bool autoPaste, bool pasteByHand);
  // Pastes into the focused application once it said where the text lands,
  // and no sooner than the paste delay after `written` (when the pasteboard
  // was written); the full export (with `attachments`) and the user's
  // pasteboard (with `restore`) are put back once the key road delivered the
  // chord and the target had time to read it, never while keys are pending
  // and never after a paste that did not go out (the text then waits on the
  // clipboard). No keys go out unless a write of ours took and is still on
  // the clipboard. The frontmost application is read once, just before the
  // keys go out. `autoCopy`: the settings ask for the text to stay on the
  // clipboard; `copiedAt`: the change count right after auto-copy's write,
  // when it took. Ends once the target had the time to read what the keys
  // pasted (at once when none went out).
  Task<void> deliverPaste(std::uint64_t id, std::string text, std::optional<Attachments> attachments, double duration,
                          UserPasteboard user, bool autoCopy, SteadyTime written,
                          std::optional<std::int64_t> copiedAt);
  // The copy and the paste of one dictation (`id`, see latest_), in its
  // turn on the clipboard.
  Task<void> deliver(std::uint64_t id, std::string text, std::optional<Attachments> attachments, double duration, bool autoCopy,
                     bool autoPaste, bool pasteByHand);
  // Notes a write of our text that took (see ClipboardTurn); its count.
  std::int64_t noteOurWrite(const std::string& text);
  // After a paste that did not go out: the text waits on the clipboard, as
  // auto-copy would have left it, and the user is told to paste it (or that
  // it could not be put there).
  void leaveForTheUser(std::uint64_t id, const std::string& text, const std::optional<Attachments>& attachments,
                       double duration, bool oursOnClipboard);
  // The clipboard took no write of the text: it is only in History. An
  // earlier dictation than the one shown is told too, and its History row
  // says so.
  void sayNotOnClipboard(std::uint64_t id);
  // Publishes what became of dictation `id` (and the panel's line, when
  // given), unless a later dictation is the one shown now.
  void tell(std::uint64_t id, DeliveryOutcome said, std::string_view status = {});
  // The text as auto-copy puts it on the clipboard.
  PasteboardWrite writeCopy(const std::string& text, const std::optional<Attachments>& attachments, double duration);
  // Ends once `attachments` hold the full export, which only a copy writes.
  static Task<void> fullExportOf(std::optional<Attachments>& attachments);
  void restoreAfterDelivery();
  // The rich paste's images, as rendered: nothing is decoded on the main thread.
  static ImageToPng imagesOf(const Attachments& attachments);
  // True when `frontmost` is one of Voxlet's own windows (same process).
  bool ownWindowIsFrontmost(const std::optional<RunningApplication>& frontmost) const;

  const AppStateDependencies& deps_;
  MainExecutor& main_;
  AppSettings& settings_;
  const std::unique_ptr<StreamingTranscriptionService>& streamingService_;
  const std::unique_ptr<ContextStreamService>& contextStream_;
  std::function<void()> resumeMediaIfPaused_;
  // Recordings started so far: a delivery's later work is dropped once one
  // started after it.
  std::uint64_t recordingsStarted_ = 0;
  // The dictation delivered last: what becomes of it is what the outcome says.
  std::uint64_t latest_ = 0;
  // The History row of each dictation on its way.
  std::map<std::uint64_t, Uuid> rows_;
  // The clipboard's turn, shared with the correction (or our own without one).
  std::unique_ptr<ClipboardTurn> ownTurn_;
  ClipboardTurn& turn_;
  WeakSelf<TranscriptionDelivery> alive_{this};
};

}  // namespace voxlet
