#pragma once
// Delivering a dictation's text where the user works: the clipboard as the
// settings say, the paste into the focused application, the context items'
// export with attachments, and the user's own pasteboard put back after.
//
// Main thread only. Owned by AppState, which outlives it; the streaming
// service and the context stream stay AppState's and are read through it.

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

  void deliverTranscription(const std::string& text, double duration);
  std::string frontmostBundleId() const;

  // What became of the last dictation's text; none while it is on its way.
  Published<DeliveryOutcome> outcome{DeliveryOutcome::none};

  // Shown where no paste road exists: the text waits on the clipboard.
  static constexpr const char* kCopiedPressPaste = "Copied — press Ctrl+V";
  // Shown (and logged) when the clipboard took no write of the text.
  static constexpr std::string_view kNotOnClipboard = kNotOnClipboardText;
  // How long a target may take, once the paste keys reached it, to ask for
  // the clipboard: the user's content (or the export with attachments) goes
  // back only after it.
  static constexpr Duration kTargetReadTime = 1s;
  // The export with attachments replaces the inline one this long after the keys.
  static constexpr Duration kFullExportAfter = 300ms;
  // A copy made by someone else between our write and the keys puts our
  // text on the clipboard again, this many times in all.
  static constexpr int kPasteAttempts = 3;

 private:
  void pasteTranscription(const std::string& text, const std::vector<ContextItem>& items, double duration);
  // What a paste does with the user's pasteboard: leaves it as the paste
  // made it, or reads it first, writes the text, and puts it back after.
  enum class UserPasteboard { leave, restore };
  // A recording's context items with attachments, as pasted (inline HTML
  // or plain text, as the application prefers) and as kept on the
  // clipboard after (`full`).
  struct Attachments {
    RichPasteContent inlineHtml;
    std::string plain;
    RichPasteContent full;
  };
  // The user's clipboard from our first write over it until the last paste
  // that wrote over it ended: pastes that start meanwhile share it rather
  // than read our own text as the user's, and only the last one puts it
  // back, once no paste's keys are pending.
  struct HeldClipboard {
    UserClipboard user;
    int pastes = 0;        // pastes that joined and have not ended
    bool dropped = false;  // a paste left its text for the user: nothing comes back
  };
  // How a paste that joined the held clipboard lets go of it.
  enum class Release {
    done,      // nothing of this paste is pending; the last one out puts the user's content back
    keepOurs,  // the text waits on the clipboard for the user: nothing is put back over it
  };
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
  // when it took.
  Task<void> deliverPaste(std::string text, std::optional<Attachments> attachments, double duration,
                          UserPasteboard user, bool autoCopy, SteadyTime written,
                          std::optional<std::int64_t> copiedAt);
  // Lets go of the held clipboard (see Release).
  void release(const std::shared_ptr<HeldClipboard>& held, Release how);
  // After a paste that did not go out: the text waits on the clipboard, as
  // auto-copy would have left it, and the user is told to paste it (or that
  // it could not be put there).
  void leaveForTheUser(const std::string& text, const std::optional<Attachments>& attachments, double duration,
                       bool oursOnClipboard);
  // The clipboard took no write of the text: it is only in History.
  void sayNotOnClipboard();
  // The text as auto-copy puts it on the clipboard.
  PasteboardWrite writeCopy(const std::string& text, const std::optional<Attachments>& attachments, double duration);
  void restoreAfterDelivery();
  // How the rich paste turns its image files into PNG.
  ImageToPng imageReader() const;
  // True when `frontmost` is one of Voxlet's own windows (same process).
  bool ownWindowIsFrontmost(const std::optional<RunningApplication>& frontmost) const;

  const AppStateDependencies& deps_;
  MainExecutor& main_;
  AppSettings& settings_;
  const std::unique_ptr<StreamingTranscriptionService>& streamingService_;
  const std::unique_ptr<ContextStreamService>& contextStream_;
  std::function<void()> resumeMediaIfPaused_;
  // The user's content while pastes that wrote over it are under way.
  std::shared_ptr<HeldClipboard> held_;
  WeakSelf<TranscriptionDelivery> alive_{this};
};

}  // namespace voxlet
