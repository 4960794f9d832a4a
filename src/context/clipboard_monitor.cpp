#include "context/clipboard_monitor.h"

#include <algorithm>
#include <array>

#include "context/scratch_file.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {

namespace {
constexpr std::string_view kTiffType = "image/tiff";
}  // namespace

std::string lowercasedExtension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return ext;
}

bool ClipboardMonitor::isImageFileExtension(std::string_view ext) {
  static constexpr std::array<std::string_view, 7> kExtensions{"png", "jpg", "jpeg", "gif", "webp", "heic", "tiff"};
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

ClipboardMonitor::ClipboardMonitor(MainExecutor& executor, Pasteboard& pasteboard, const ImageCodec& codec,
                                   Executor* worker)
    : executor_(executor),
      pasteboard_(pasteboard),
      codec_(codec),
      worker_(worker),
      timer_(executor, kPollInterval, [this] { checkForChanges(); }) {}

void ClipboardMonitor::start() {
  VOXLET_DCHECK_ON(executor_);
  ++run_;
  lastChangeCount_ = pasteboard_.changeCount();
  startCount_ = lastChangeCount_;
  judged_.clear();
  timer_.start();
}

void ClipboardMonitor::stop() {
  ++run_;
  timer_.stop();
}

void ClipboardMonitor::report(const ContextItemKind& kind) {
  if (onClipboardChanged) onClipboardChanged(kind);
}

void ClipboardMonitor::checkForChanges() {
  if (reading_) return;
  const std::int64_t count = pasteboard_.changeCount();
  if (count == lastChangeCount_) return;
  lastChangeCount_ = count;
  reading_ = true;
  spawn(executor_, readChange(alive_, run_, count));
}

void ClipboardMonitor::judged(std::int64_t count) {
  judged_.push_back(count);
  while (judged_.size() > 32) judged_.pop_front();
}

bool ClipboardMonitor::isNewUserCopy(std::int64_t count, const std::vector<PasteboardItem>& items) const {
  if (!turn_ || turn_->isUserCopy(count, items)) return true;
  // A copy the user made while a paste of ours had the clipboard comes back
  // with the put-back: it is still theirs, and told now unless this run read
  // it before (or it was there before the run began).
  const std::optional<std::int64_t> copiedAt = turn_->putBackCopiedAt(count);
  return copiedAt && *copiedAt > startCount_ &&
         std::find(judged_.begin(), judged_.end(), *copiedAt) == judged_.end();
}

Task<void> ClipboardMonitor::readChange(std::weak_ptr<ClipboardMonitor*> alive, std::uint64_t run,
                                        std::int64_t count) {
  // Another application's content comes through a pipe it may stall or
  // flood: the read runs off the main thread, with a deadline and a cap, and
  // asks only for what a report can use (the small types first).
  std::vector<std::string> types = {std::string(VoxletPasteMetadata::pasteboardType()),
                                    std::string(pasteboard_types::fileUrls), std::string(pasteboard_types::plainText),
                                    std::string(pasteboard_types::png), std::string(kTiffType)};
  std::vector<PasteboardItem> items = co_await pasteboard_.readItems(std::move(types));
  if (alive.expired()) co_return;
  reading_ = false;
  if (run != run_) co_return;
  // What was read may be a later change than the one counted: the next poll
  // reads that one, and tells whose it is.
  if (pasteboard_.changeCount() != count) co_return;
  const bool usersCopy = isNewUserCopy(count, items);
  judged(count);
  if (!usersCopy) co_return;
  // Our own paste or copy of dictated text.
  for (const auto& item : items)
    if (item.hasType(VoxletPasteMetadata::pasteboardType())) co_return;

  std::vector<ContextItemKind> kinds;
  if (worker_) {
    // Decoding, saving and cleaning grow with what was copied.
    MainExecutor& main = executor_;
    const ImageCodec& codec = codec_;
    co_await resumeOn(*worker_);
    kinds = reportsOf(items, codec);
    items.clear();
    co_await resumeOn(main);
  } else {
    kinds = reportsOf(items, codec_);
  }
  if (alive.expired() || run != run_) {
    // Reported to no recording: its scratch copy is nobody's.
    for (const auto& kind : kinds)
      if (const auto* image = kind.asImage()) removeScratchCopy(image->path);
    co_return;
  }
  for (const auto& kind : kinds) report(kind);
}

std::vector<ContextItemKind> ClipboardMonitor::reportsOf(const std::vector<PasteboardItem>& items,
                                                         const ImageCodec& codec) {
  std::vector<ContextItemKind> kinds;
  // One buffer each, as it was read (a read's bytes come in one piece).
  const auto firstData = [&](std::string_view type) -> PasteboardBytes::Buffer {
    for (const auto& item : items) {
      if (const auto* bytes = item.bytes(type)) return bytes->shared();
    }
    return nullptr;
  };

  std::vector<std::string> paths;
  for (const auto& item : items) {
    for (auto& path : item.filePaths()) paths.push_back(std::move(path));
  }
  if (!paths.empty()) {
    for (const auto& path : paths) {
      if (isImageFileExtension(lowercasedExtension(path))) {
        kinds.push_back(ContextItemKind::image(path));
      } else {
        kinds.push_back(ContextItemKind::file(path, isSmallFile(path)));
      }
    }
    return kinds;
  }

  PasteboardBytes::Buffer imageData = firstData(pasteboard_types::png);
  if (!imageData) imageData = firstData(kTiffType);
  if (imageData && imageData->size() > kMinimumImageBytes) {
    const std::string& data = *imageData;
    // PNG data is kept as it came: decoding and encoding it again would
    // only cost time. Other data is converted; undecodable data is kept as
    // it came rather than lost.
    std::optional<std::string> png;
    if (!hasPngSignature(data)) png = codec.pngFromData(data);
    auto saved = writeScratchFile(kClipboardScratchPrefix, png ? std::string_view(*png) : std::string_view(data));
    if (!saved.ok()) {
      log(LogLevel::INFO, LogCategory::App, "Failed to save clipboard image: " + saved.error().message);
      return kinds;
    }
    log(LogLevel::INFO, LogCategory::App,
        "ClipboardMonitor: saved image (" + std::to_string(data.size()) + " bytes) to " + saved->filename().string());
    kinds.push_back(ContextItemKind::image(*saved));
    return kinds;
  }

  if (const PasteboardBytes::Buffer text = firstData(pasteboard_types::plainText)) {
    // Without NULs, and with U+FFFD for every byte that is not UTF-8.
    std::string clean = desktopText(*text);
    if (!clean.empty()) kinds.push_back(ContextItemKind::clipboardText(std::move(clean)));
  }
  return kinds;
}

}  // namespace voxlet
