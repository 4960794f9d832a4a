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
  // Pastes into the focused application once it said where the text lands,
  // and no sooner than the paste delay after `written` (when the pasteboard
  // was written); the full export (with `attachments`) and the user's
  // pasteboard (with `restore`) are put back shortly after.
  // The frontmost application is read once, just before the keys go out.
  // `copied`: the text went on the clipboard as auto-copy asks.
  Task<void> deliverPaste(std::string text, std::optional<Attachments> attachments, double duration,
                          UserPasteboard user, bool copied, SteadyTime written);
  // The text as auto-copy puts it on the clipboard.
  void writeCopy(const std::string& text, const std::optional<Attachments>& attachments, double duration);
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
  WeakSelf<TranscriptionDelivery> alive_{this};
};

}  // namespace voxlet
