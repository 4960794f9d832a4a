#include "app/transcription_delivery.h"

#include <unistd.h>

#include "core/text_rules.h"
#include "platform/log.h"

namespace voxlet {
namespace {

RichPasteContent richOf(const ContextExport& e) {
  RichPasteContent content;
  content.text = e.text;
  content.html = e.html;
  for (const auto& url : e.imageURLs) content.imageURLs.push_back(url.string());
  return content;
}

}  // namespace

TranscriptionDelivery::TranscriptionDelivery(const AppStateDependencies& deps,
                                             const std::unique_ptr<StreamingTranscriptionService>& streamingService,
                                             const std::unique_ptr<ContextStreamService>& contextStream,
                                             std::function<void()> resumeMediaIfPaused)
    : deps_(deps),
      main_(*deps.main),
      settings_(*deps.settings),
      streamingService_(streamingService),
      contextStream_(contextStream),
      resumeMediaIfPaused_(std::move(resumeMediaIfPaused)) {}

std::string TranscriptionDelivery::frontmostBundleId() const {
  if (!deps_.workspace) return {};
  auto app = deps_.workspace->frontmostApplication();
  return app ? app->bundleIdentifier : std::string();
}

bool TranscriptionDelivery::ownWindowIsFrontmost(const std::optional<RunningApplication>& app) const {
  if (!app || app->processIdentifier != static_cast<std::int64_t>(::getpid())) return false;
  // A panel is not where the user works: the paste hands the focus back.
  return !(deps_.focusIsOnOwnPanel && deps_.focusIsOnOwnPanel());
}

ImageToPng TranscriptionDelivery::imageReader() const {
  if (deps_.imageCodec) return VoxletPasteMetadata::pngReader(*deps_.imageCodec);
  return VoxletPasteMetadata::readPngFile;
}

void TranscriptionDelivery::deliverTranscription(const std::string& text, double duration) {
  if (streamingService_) {
    streamingService_->onSegmentQueued = nullptr;
    streamingService_->onSegmentTranscribed = nullptr;
  }
  if (contextStream_ && contextStream_->hasNonTextItems.get()) {
    bool hasAudio = false;
    for (const auto& item : contextStream_->items.get()) hasAudio |= item.kind.isAudio();
    if (!hasAudio && !trimmingWhitespaceAndNewlines(text).empty())
      contextStream_->appendItem(ContextItem{"audio-final", ContextItemKind::audio(text), main_.clock().now(), true});
    contextStream_->removeEmptyAudioItems();
    std::weak_ptr<TranscriptionDelivery*> weak = alive_;
    ContextStreamService* stream = contextStream_.get();
    contextStream_->onAllDone = [weak, stream, text, duration] {
      auto self = weak.lock();
      if (!self || !*self) return;
      (*self)->pasteTranscription(text, stream->items.get(), duration);
    };
    contextStream_->markRecordingStopped();
    return;
  }
  pasteTranscription(text, {}, duration);
}

void TranscriptionDelivery::pasteTranscription(const std::string& text, const std::vector<ContextItem>& items,
                                               double duration) {
  Pasteboard& pasteboard = *deps_.pasteboard;
  const bool attachments = ContextStreamService::containsNonAudioItems(items);
  bool autoCopy = settings_.autoCopyToClipboard.get();
  bool autoPaste = settings_.autoPasteToActiveApp.get();
  bool pasteByHand = false;
  if (autoPaste && !deps_.pasteService) {
    // No key synthesis on this display (no XTEST, no virtual keyboard): the
    // text goes on the pasteboard whatever auto-copy says, and the user is
    // told to paste it.
    log(LogLevel::WARN, LogCategory::App, "Auto-paste unavailable: no key synthesis on this display");
    autoPaste = false;
    pasteByHand = true;
  }

  // One read of the frontmost application serves every step of this paste.
  std::optional<RunningApplication> frontmost;
  if (autoPaste && deps_.workspace) frontmost = deps_.workspace->frontmostApplication();

  if (autoPaste && ownWindowIsFrontmost(frontmost)) {
    // Our own window has the focus: a synthetic paste would land in Voxlet
    // itself, and reading our own accessibility tree from the GUI thread
    // waits on ourselves until it times out. The result stays in the result
    // card and goes to the clipboard instead.
    log(LogLevel::INFO, LogCategory::App, "Voxlet is frontmost: result left on the clipboard, not pasted");
    autoPaste = false;
    autoCopy = true;
  }

  if (autoCopy || pasteByHand) {
    if (!attachments)
      VoxletPasteMetadata::writeText(pasteboard, text, VoxletPasteMetadata::current(false, duration, main_.clock().now()));
    else
      VoxletPasteMetadata::writeRich(pasteboard, richOf(contextStream_->exportHTML(items)), duration, imageReader());
  }
  if (autoPaste) {
    UserPasteboard user = UserPasteboard::leave;
    if (attachments) {
      const bool plain = deps_.contextDetection && deps_.contextDetection->prefersPlainTextFor(frontmost);
      if (plain) {
        pasteboard.clearContents();
        pasteboard.setString(contextStream_->exportText(items).text);
      } else {
        VoxletPasteMetadata::writeRich(pasteboard, richOf(contextStream_->exportInlineHTML(items)), duration, imageReader());
      }
    } else if (!autoCopy) {
      // Paste without copy: the focused application must receive our text,
      // not whatever the pasteboard held; the user's contents come back after.
      user = UserPasteboard::restore;
    }
    std::optional<RichPasteContent> full;
    if (attachments) full = richOf(contextStream_->exportHTML(items));
    spawn(main_, deliverPaste(text, std::move(frontmost), std::move(full), duration, user, main_.clock().monotonicNow()));
  }
  if (pasteByHand) {
    log(LogLevel::INFO, LogCategory::App, kCopiedPressPaste);
    if (deps_.panels) deps_.panels->updateStatus(kCopiedPressPaste);
  }
  if (deps_.panels) deps_.panels->hideContextStrip();
  restoreAfterDelivery();
}

Task<void> TranscriptionDelivery::deliverPaste(std::string text, std::optional<RunningApplication> frontmost,
                                               std::optional<RichPasteContent> full, double duration,
                                               UserPasteboard user, SteadyTime written) {
  std::weak_ptr<TranscriptionDelivery*> weak = alive_;
  std::optional<std::vector<PasteboardItem>> previous;
  if (user == UserPasteboard::restore) {
    // Reading another application's content waits on it: off the main thread.
    // Only what this system itself writes comes back: the user's text first.
    std::vector<std::string> types = {std::string(pasteboard_types::plainText),
                                      std::string(VoxletPasteMetadata::pasteboardType()),
                                      std::string(pasteboard_types::html), std::string(pasteboard_types::fileUrls),
                                      std::string(pasteboard_types::png)};
    previous = co_await deps_.pasteboard->readItems(std::move(types));
    auto self = weak.lock();
    if (!self || !*self) co_return;
    VoxletPasteMetadata::writeText(*deps_.pasteboard, text,
                                   VoxletPasteMetadata::current(false, duration, main_.clock().now()));
    written = main_.clock().monotonicNow();
  }
  TransformationTracker::InsertionPoint point;
  // Where the paste lands is asked off the main thread: the focused
  // application may take seconds to answer, and the window must not wait.
  if (deps_.tracker) {
    auto captured = co_await deps_.tracker->captureInsertionPointOffMain();
    point = std::move(captured);
    auto self = weak.lock();
    if (!self || !*self) co_return;
  }
  Pasteboard& pasteboard = *deps_.pasteboard;
  // The pasteboard's settling time runs while the application answers.
  auto withheld = std::make_shared<bool>(false);
  deps_.pasteService->pasteInto(frontmost, PasteService::kPasteDelay - (main_.clock().monotonicNow() - written),
                                [weak, withheld](bool pasted) {
                                  auto self = weak.lock();
                                  if (pasted || !self || !*self) return;
                                  // The text is safe on the clipboard; the user pastes it.
                                  *withheld = true;
                                  log(LogLevel::INFO, LogCategory::App, kCopiedPressPaste);
                                  if ((*self)->deps_.panels) (*self)->deps_.panels->updateStatus(kCopiedPressPaste);
                                });
  if (deps_.tracker)
    deps_.tracker->recordPaste(text, point.location, point.element, frontmost ? frontmost->bundleIdentifier : "");
  if (full) {
    main_.postAfter(300ms, [weak, full = std::move(*full), duration] {
      auto self = weak.lock();
      if (!self || !*self) return;
      VoxletPasteMetadata::writeRich(*(*self)->deps_.pasteboard, full, duration, (*self)->imageReader());
    });
  }
  if (previous) {
    const int64_t ours = pasteboard.changeCount();
    main_.postAfter(500ms, [weak, previous = std::move(*previous), ours, withheld]() mutable {
      auto self = weak.lock();
      if (!self || !*self || *withheld) return;
      Pasteboard& pb = *(*self)->deps_.pasteboard;
      if (pb.changeCount() != ours) return;  // someone wrote since: leave theirs
      if (previous.empty()) pb.clearContents();
      else pb.writeItems(std::move(previous));
    });
  }
}

void TranscriptionDelivery::restoreAfterDelivery() {
  std::weak_ptr<TranscriptionDelivery*> weak = alive_;
  main_.postAfter(500ms, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    if ((*self)->deps_.panels) (*self)->deps_.panels->updateIcon(false);
    (*self)->resumeMediaIfPaused_();
  });
}

}  // namespace voxlet
