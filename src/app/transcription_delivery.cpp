#include "app/transcription_delivery.h"

#include <unistd.h>

#include "core/text_rules.h"
#include "platform/log.h"
#include "text/user_clipboard.h"

namespace voxlet {
namespace {

RichPasteContent richOf(ContextExport&& e) {
  RichPasteContent content;
  content.text = std::move(e.text);
  content.html = std::move(e.html);
  for (const auto& url : e.imageURLs) content.imageURLs.push_back(url.string());
  return content;
}

// Runs its work when it goes, with the coroutine frame that holds it.
class OnExit {
 public:
  explicit OnExit(std::function<void()> work) : work_(std::move(work)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() {
    if (work_) work_();
  }

 private:
  std::function<void()> work_;
};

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
      resumeMediaIfPaused_(std::move(resumeMediaIfPaused)),
      ownTurn_(deps.clipboardTurn ? nullptr : std::make_unique<ClipboardTurn>(*deps.main)),
      turn_(deps.clipboardTurn ? *deps.clipboardTurn : *ownTurn_) {}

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

ImageToPng TranscriptionDelivery::imagesOf(const Attachments& attachments) {
  return [pngs = attachments.pngs](const std::string& path) -> std::optional<PasteboardBytes> {
    if (!pngs) return std::nullopt;
    const auto found = pngs->find(path);
    if (found == pngs->end()) return std::nullopt;
    return PasteboardBytes(found->second);
  };
}

void TranscriptionDelivery::deliverTranscription(const std::string& text, double duration, std::optional<Uuid> row) {
  const std::uint64_t id = ++latest_;
  if (row) rows_[id] = *row;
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
    contextStream_->onAllDone = [weak, stream, id, text, duration] {
      auto self = weak.lock();
      if (!self || !*self) return;
      (*self)->pasteTranscription(id, text, stream->items.get(), duration);
    };
    contextStream_->markRecordingStopped();
    return;
  }
  pasteTranscription(id, text, {}, duration);
}

Task<void> TranscriptionDelivery::fullExportOf(std::optional<Attachments>& attachments) {
  if (!attachments || !attachments->fullLater) co_return;
  const Completion<ContextExport> later = *attachments->fullLater;
  attachments->fullLater.reset();
  attachments->full = richOf(co_await later);
}

PasteboardWrite TranscriptionDelivery::writeCopy(const std::string& text,
                                                 const std::optional<Attachments>& attachments, double duration) {
  const PasteboardWrite wrote =
      !attachments ? VoxletPasteMetadata::writeText(*deps_.pasteboard, text,
                                                    VoxletPasteMetadata::current(false, duration, main_.clock().now()))
                   : VoxletPasteMetadata::writeRich(*deps_.pasteboard, attachments->full, duration, imagesOf(*attachments));
  if (wrote == PasteboardWrite::took) {
    noteOurWrite(text);
    if (attachments && attachments->copies) attachments->copies->keep();  // the export names them
  }
  return wrote;
}

std::int64_t TranscriptionDelivery::noteOurWrite(const std::string& text) {
  const std::int64_t count = deps_.pasteboard->changeCount();
  turn_.wroteOurText(count, text);
  return count;
}

void TranscriptionDelivery::tell(std::uint64_t delivery, DeliveryOutcome said, std::string_view status) {
  // An earlier dictation's end is not what became of the one shown now.
  if (delivery != latest_) return;
  outcome = said;
  if (!status.empty() && deps_.panels) deps_.panels->updateStatus(std::string(status));
}

void TranscriptionDelivery::sayNotOnClipboard(std::uint64_t delivery) {
  if (const auto row = rows_.find(delivery); row != rows_.end() && deps_.historyStore) {
    // The row keeps its words; it says why they are only there.
    if (Status kept = deps_.historyStore->updateStatus(row->second, TranscriptionStatus::completed, std::nullopt,
                                                       std::nullopt, std::nullopt, std::nullopt,
                                                       std::string(kNotDeliveredRow));
        !kept.ok())
      log(LogLevel::ERROR, LogCategory::History, kept.error().message);
  }
  if (delivery != latest_) {
    log(LogLevel::ERROR, LogCategory::App, std::string(kNotOnClipboard));
    // A later dictation is the one shown, but this one is not delivered
    // either: the user hears of it now, not only the log.
    if (deps_.panels) deps_.panels->updateStatus(std::string(kEarlierNotOnClipboard));
    return;
  }
  // Not "in History" when History refused it too.
  const std::string said = deliveryStatusText(DeliveryOutcome::notOnClipboard, keptInHistory.get());
  log(LogLevel::ERROR, LogCategory::App, said);
  tell(delivery, DeliveryOutcome::notOnClipboard, said);
}

void TranscriptionDelivery::pasteTranscription(std::uint64_t id, const std::string& text,
                                               const std::vector<ContextItem>& items, double duration) {
  const bool autoCopy = settings_.autoCopyToClipboard.get();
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
  const bool withAttachments = contextStream_ && ContextStreamService::containsNonAudioItems(items);
  if (trimmingWhitespaceAndNewlines(text).empty() && !withAttachments) {
    // Nothing to paste: an empty write would only take the user's clipboard.
    log(LogLevel::INFO, LogCategory::App, "Nothing to deliver: the text is empty");
  } else if (withAttachments && (autoCopy || autoPaste || pasteByHand)) {
    // Reading and encoding the images grows with them: off the main thread.
    spawn(main_, deliverRendered(id, text, contextStream_->render(items, autoPaste), duration, autoCopy, autoPaste,
                                 pasteByHand));
  } else if (autoCopy || autoPaste || pasteByHand) {
    spawn(main_, deliver(id, text, std::nullopt, duration, autoCopy, autoPaste, pasteByHand));
  } else {
    rows_.erase(id);
  }
  if (deps_.panels) deps_.panels->hideContextStrip();
  restoreAfterDelivery();
}

Task<void> TranscriptionDelivery::deliverRendered(std::uint64_t id, std::string text, Task<RenderedContext> rendering,
                                                  double duration, bool autoCopy, bool autoPaste, bool pasteByHand) {
  std::weak_ptr<TranscriptionDelivery*> weak = alive_;
  RenderedContext rendered = co_await std::move(rendering);
  if (!lock(weak)) co_return;
  Attachments attachments;
  attachments.full = richOf(std::move(rendered.full));
  attachments.fullLater = std::move(rendered.fullLater);
  attachments.inlineHtml = richOf(std::move(rendered.inlineHtml));
  attachments.plain = std::move(rendered.plain);
  attachments.pngs = std::move(rendered.pngs);
  attachments.copies = std::move(rendered.copies);
  co_await deliver(id, std::move(text), std::move(attachments), duration, autoCopy, autoPaste, pasteByHand);
}

Task<void> TranscriptionDelivery::deliver(std::uint64_t id, std::string text, std::optional<Attachments> attachments, double duration,
                                          bool autoCopy, bool autoPaste, bool pasteByHand) {
  std::weak_ptr<TranscriptionDelivery*> weak = alive_;
  // The row is told only while its dictation is on its way.
  const OnExit rowDone([weak, id] {
    if (auto* self = lock(weak)) self->rows_.erase(id);
  });
  const bool turn = co_await turn_.take(kEarlierPasteWait);
  if (!lock(weak)) co_return;
  if (!turn) {
    // Our text there would be what that paste's target reads.
    log(LogLevel::WARN, LogCategory::App,
        "An earlier paste's keys have not been answered: this dictation was not put on the clipboard");
    sayNotOnClipboard(id);
    co_return;
  }
  const OnExit turnEnds([weak] {
    if (auto* self = lock(weak)) self->turn_.end();
  });
  tell(id, pasteByHand                ? DeliveryOutcome::pressPaste
           : autoCopy && !autoPaste ? DeliveryOutcome::copied
                                    : DeliveryOutcome::none);
  // The count right after auto-copy's write, when the clipboard took it.
  std::optional<std::int64_t> copiedAt;
  if (autoCopy || pasteByHand) {
    co_await fullExportOf(attachments);
    if (!lock(weak)) co_return;
    if (writeCopy(text, attachments, duration) == PasteboardWrite::took) copiedAt = deps_.pasteboard->changeCount();
    // With the paste to come, the paste writes it once more and says.
    else if (!autoPaste) sayNotOnClipboard(id);
  }
  if (autoPaste) {
    // Paste without copy: the focused application must receive our text,
    // not whatever the pasteboard held; the user's contents come back after.
    const UserPasteboard user = !attachments && !autoCopy ? UserPasteboard::restore : UserPasteboard::leave;
    co_await deliverPaste(id, text, std::move(attachments), duration, user, autoCopy, main_.clock().monotonicNow(),
                          copiedAt);
    if (!lock(weak)) co_return;
  }
  if (pasteByHand && copiedAt) {
    log(LogLevel::INFO, LogCategory::App, kCopiedPressPaste);
    tell(id, DeliveryOutcome::pressPaste, kCopiedPressPaste);
  }
}

void TranscriptionDelivery::leaveForTheUser(std::uint64_t id, const std::string& text, const std::optional<Attachments>& attachments,
                                            double duration, bool oursOnClipboard) {
  // With attachments the clipboard may hold the inline export: the full one
  // is what a copy leaves.
  if (!oursOnClipboard || attachments) {
    // The inline export, when it is on, still holds the dictation.
    if (writeCopy(text, attachments, duration) != PasteboardWrite::took && !oursOnClipboard) {
      sayNotOnClipboard(id);
      return;
    }
  }
  log(LogLevel::INFO, LogCategory::App, kCopiedPressPaste);
  tell(id, DeliveryOutcome::pressPaste, kCopiedPressPaste);
}

Task<void> TranscriptionDelivery::deliverPaste(std::uint64_t id, std::string text, std::optional<Attachments> attachments,
                                               double duration, UserPasteboard user, bool autoCopy,
                                               SteadyTime written, std::optional<std::int64_t> copiedAt) {
  std::weak_ptr<TranscriptionDelivery*> weak = alive_;
  const auto gone = [&weak] { return !lock(weak); };
  Pasteboard& pasteboard = *deps_.pasteboard;
  // The count right after our last write that took; none while nothing of
  // ours went on the clipboard (a write that did not take moves no count,
  // so an unchanged count alone never says ours is on it).
  std::optional<std::int64_t> ours = copiedAt;
  const bool restore = user == UserPasteboard::restore;
  UserClipboard userClipboard;
  if (restore) {
    // Reading another application's content waits on it: off the main
    // thread. All of it comes back, whatever its types, as far as one read
    // holds. No earlier paste's text is on it: they all ended before this
    // one's turn.
    userClipboard = co_await UserClipboard::take(pasteboard, &turn_);
    if (gone()) co_return;
  }
  // Writes what the target is to receive; false when the clipboard did not take it.
  bool plain = false;
  const auto writeForPaste = [&] {
    PasteboardWrite wrote;
    if (!attachments) {
      wrote = VoxletPasteMetadata::writeText(pasteboard, text,
                                             VoxletPasteMetadata::current(false, duration, main_.clock().now()));
    } else if (plain) {
      PasteboardItem item;
      item.setData(pasteboard_types::plainText, attachments->plain);
      wrote = pasteboard.writeItems({std::move(item)});
    } else {
      wrote = VoxletPasteMetadata::writeRich(pasteboard, attachments->inlineHtml, duration, imagesOf(*attachments));
    }
    if (wrote != PasteboardWrite::took) {
      ours.reset();
      return false;
    }
    written = main_.clock().monotonicNow();
    ours = noteOurWrite(text);
    if (attachments && attachments->copies) attachments->copies->keep();  // the export names them
    if (restore) userClipboard.ourWriteIs(*ours);
    return true;
  };
  const auto oursOnClipboard = [&] { return ours && pasteboard.changeCount() == *ours; };
  // The user's content comes back once nothing of this paste is pending.
  const auto putBack = [&] {
    if (!restore || !userClipboard.wroteOver()) return;
    const auto back = userClipboard.putBack(pasteboard);
    // Our text stayed on the clipboard.
    if ((back == UserClipboard::PutBack::notKept || back == UserClipboard::PutBack::failed) && id == latest_ &&
        outcome.get() == DeliveryOutcome::pasted)
      outcome = DeliveryOutcome::pastedAndCopied;
  };
  // The text must be on the clipboard before anything else: keys without it
  // would paste whatever the clipboard held.
  if (!attachments && !ours && !writeForPaste()) {
    sayNotOnClipboard(id);
    co_return;
  }
  TransformationTracker::InsertionPoint point;
  // Where the paste lands is asked off the main thread, and waited for only
  // until the keys are due: the focused application may take seconds to
  // answer (each accessibility call may wait out its whole time-out), and
  // neither the window nor the keys wait for it. A later answer only tells
  // the recorded paste where it began.
  std::optional<Completion<TransformationTracker::InsertionPoint>> lateAnswer;
  if (deps_.tracker) {
    Completion<TransformationTracker::InsertionPoint> captured;
    Completion<bool> answeredInTime;
    spawn(main_, deps_.tracker->captureInsertionPointOffMain(),
          [captured, answeredInTime](TransformationTracker::InsertionPoint answer) {
            captured.resolve(std::move(answer));
            answeredInTime.resolve(true);
          });
    const Duration due = PasteService::kPasteDelay - (main_.clock().monotonicNow() - written);
    main_.postAfter(std::max(due, Duration::zero()), [answeredInTime] { answeredInTime.resolve(false); });
    const bool inTime = co_await answeredInTime;
    if (gone()) co_return;
    if (inTime) {
      auto answer = co_await captured;
      point = std::move(answer);
    } else {
      log(LogLevel::INFO, LogCategory::App,
          "The focused application has not said where the text goes yet: pasting without waiting");
      lateAnswer = captured;
    }
  }
  if (point.takesNoText) {
    // The keys would press a button or pick a menu item, and the text would
    // be nowhere: it stays on the clipboard (the user's content is not put
    // back over it) for the user to paste where it belongs.
    log(LogLevel::INFO, LogCategory::App,
        "The focused control takes no text: result left on the clipboard, not pasted");
    co_await fullExportOf(attachments);
    if (gone()) co_return;
    leaveForTheUser(id, text, attachments, duration, oursOnClipboard());
    co_return;
  }
  // Read once, now that the clipboard is ready: the user may have moved on
  // while it was read, and the chord must suit where the keys go.
  std::optional<RunningApplication> frontmost;
  if (deps_.workspace) frontmost = deps_.workspace->frontmostApplication();
  if (ownWindowIsFrontmost(frontmost)) {
    // Our own window has the focus: a synthetic paste would land in Voxlet
    // itself. The result stays in the result card and on the clipboard.
    log(LogLevel::INFO, LogCategory::App, "Voxlet is frontmost: result left on the clipboard, not pasted");
    co_await fullExportOf(attachments);
    if (gone()) co_return;
    leaveForTheUser(id, text, attachments, duration, oursOnClipboard());
    co_return;
  }
  plain = attachments && deps_.contextDetection && deps_.contextDetection->prefersPlainTextFor(frontmost);
  if (attachments && !writeForPaste()) {
    // The clipboard may still hold the full export auto-copy wrote: the
    // user can paste that.
    if (copiedAt && pasteboard.changeCount() == *copiedAt) {
      co_await fullExportOf(attachments);
      if (gone()) co_return;
      leaveForTheUser(id, text, attachments, duration, true);
    } else {
      sayNotOnClipboard(id);
    }
    co_return;
  }

  PasteService::Result result = PasteService::Result::notDelivered;
  bool onClipboard = true;
  for (int attempt = 1;; ++attempt) {
    Completion<PasteService::Result> pasted;
    // The pasteboard's settling time runs while the application answers.
    deps_.pasteService->pasteInto(
        frontmost, PasteService::kPasteDelay - (main_.clock().monotonicNow() - written),
        [pasted](PasteService::Result r) { pasted.resolve(r); },
        [&pasteboard, count = *ours] { return pasteboard.changeCount() == count; });
    result = co_await pasted;
    if (gone()) co_return;
    if (result != PasteService::Result::clipboardMoved || attempt == kPasteAttempts) break;
    // Someone copied after our write: the keys would paste their content.
    // Theirs is now what the user had, and comes back after; ours goes on again.
    log(LogLevel::INFO, LogCategory::App, "The clipboard changed before the paste: the dictation goes on it again");
    if (restore) {
      auto taken = co_await UserClipboard::take(pasteboard, &turn_);
      if (gone()) co_return;
      // Our own text there (the desktop's copy of it, taken when it ended
      // our session) is not the user's: what they had stays what comes back.
      if (taken.heldOurText())
        log(LogLevel::INFO, LogCategory::App, "The clipboard holds our own text: the user's content stays the one kept");
      else
        userClipboard = std::move(taken);
    }
    if (!writeForPaste()) {
      onClipboard = false;
      break;
    }
  }
  if (!onClipboard) {
    // The user's copy is on the clipboard, and stays: nothing of ours is to
    // be put back over.
    sayNotOnClipboard(id);
    co_return;
  }
  if (result != PasteService::Result::delivered) {
    // Nothing was typed: the text waits on the clipboard, and the user's
    // content is not put back over it.
    co_await fullExportOf(attachments);
    if (gone()) co_return;
    leaveForTheUser(id, text, attachments, duration, oursOnClipboard());
    // A key left unanswered may still have pasted: its target may read.
    if (result == PasteService::Result::notDelivered) co_await sleepFor(main_, kTargetReadTime);
    co_return;
  }
  tell(id, autoCopy || attachments ? DeliveryOutcome::pastedAndCopied : DeliveryOutcome::pasted);
  if (deps_.tracker) {
    deps_.tracker->recordPaste(text, point.location, point.element, frontmost ? frontmost->bundleIdentifier : "");
    if (lateAnswer && deps_.tracker->pending()) {
      const std::uint64_t pasteId = deps_.tracker->pending()->pasteId;
      spawn(main_, [](std::weak_ptr<TranscriptionDelivery*> weak, TransformationTracker* tracker, std::uint64_t pasteId,
                      Completion<TransformationTracker::InsertionPoint> answer) -> Task<void> {
        auto point = co_await answer;
        // The tracker lives as long as the application state that owns us.
        if (lock(weak)) tracker->insertionPointArrived(pasteId, std::move(point));
      }(weak, deps_.tracker, pasteId, *lateAnswer));
    }
  }
  if (attachments) {
    co_await sleepFor(main_, kFullExportAfter);
    if (gone()) co_return;
    co_await fullExportOf(attachments);
    if (gone()) co_return;
    // The export with its images stays on the clipboard, unless someone wrote since.
    if (pasteboard.changeCount() == *ours && writeCopy(text, attachments, duration) != PasteboardWrite::took)
      log(LogLevel::WARN, LogCategory::App,
          "The export with its images did not go on the clipboard: the one pasted stays on it");
    co_await sleepFor(main_, kTargetReadTime - kFullExportAfter);
    co_return;
  }
  co_await sleepFor(main_, kTargetReadTime);
  if (gone()) co_return;
  putBack();
}

void TranscriptionDelivery::restoreAfterDelivery() {
  std::weak_ptr<TranscriptionDelivery*> weak = alive_;
  main_.postAfter(500ms, [weak, started = recordingsStarted_] {
    auto self = weak.lock();
    if (!self || !*self) return;
    if ((*self)->recordingsStarted_ != started) {
      log(LogLevel::DEBUG, LogCategory::App, "A recording started since the delivery: its icon and media stay");
      return;
    }
    if ((*self)->deps_.panels) (*self)->deps_.panels->updateIcon(false);
    (*self)->resumeMediaIfPaused_();
  });
}

}  // namespace voxlet
