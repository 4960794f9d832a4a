#include "context/clipboard_monitor.h"

#include <algorithm>
#include <array>

#include "context/scratch_file.h"
#include "platform/log.h"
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

ClipboardMonitor::ClipboardMonitor(MainExecutor& executor, Pasteboard& pasteboard, const ImageCodec& codec)
    : executor_(executor),
      pasteboard_(pasteboard),
      codec_(codec),
      timer_(executor, kPollInterval, [this] { checkForChanges(); }) {}

void ClipboardMonitor::start() {
  VOXLET_DCHECK_ON(executor_);
  ++run_;
  lastChangeCount_ = pasteboard_.changeCount();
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

Task<void> ClipboardMonitor::readChange(std::weak_ptr<ClipboardMonitor*> alive, std::uint64_t run,
                                        std::int64_t count) {
  // Another application's content comes through a pipe it may stall or
  // flood: the read runs off the main thread, with a deadline and a cap, and
  // asks only for what a report can use (the small types first).
  std::vector<std::string> types = {std::string(VoxletPasteMetadata::pasteboardType()),
                                    std::string(pasteboard_types::fileUrls), std::string(pasteboard_types::plainText),
                                    std::string(pasteboard_types::png), std::string(kTiffType)};
  const std::vector<PasteboardItem> items = co_await pasteboard_.readItems(std::move(types));
  if (alive.expired()) co_return;
  reading_ = false;
  if (run != run_) co_return;
  // What was read may be a later change than the one counted: the next poll
  // reads that one, and tells whose it is.
  if (pasteboard_.changeCount() != count) co_return;
  if (turn_ && !turn_->isUserCopy(count, items)) co_return;
  reportItems(items);
}

void ClipboardMonitor::reportItems(const std::vector<PasteboardItem>& items) {
  const auto anyItemHas = [&](std::string_view type) {
    return std::any_of(items.begin(), items.end(), [&](const PasteboardItem& item) { return item.hasType(type); });
  };
  const auto firstData = [&](std::string_view type) -> std::optional<std::string> {
    for (const auto& item : items) {
      if (auto data = item.data(type)) return data;
    }
    return std::nullopt;
  };

  // Our own paste or copy of dictated text.
  if (anyItemHas(VoxletPasteMetadata::pasteboardType())) return;

  std::vector<std::string> paths;
  for (const auto& item : items) {
    for (auto& path : item.filePaths()) paths.push_back(std::move(path));
  }
  if (!paths.empty()) {
    for (const auto& path : paths) {
      if (isImageFileExtension(lowercasedExtension(path))) {
        report(ContextItemKind::image(path));
      } else {
        report(ContextItemKind::file(path, isSmallFile(path)));
      }
    }
    return;
  }

  std::optional<std::string> imageData = firstData(pasteboard_types::png);
  if (!imageData) imageData = firstData(kTiffType);
  if (imageData && imageData->size() > kMinimumImageBytes) {
    saveImage(*imageData);
    return;
  }

  if (auto text = firstData(pasteboard_types::plainText); text && !text->empty()) {
    report(ContextItemKind::clipboardText(std::move(*text)));
  }
}

void ClipboardMonitor::saveImage(const std::string& data) {
  // Undecodable data is kept as it came rather than lost.
  const std::optional<std::string> png = codec_.pngFromData(data);
  auto saved = writeScratchFile("voxlet-clip-", png ? std::string_view(*png) : std::string_view(data));
  if (!saved.ok()) {
    log(LogLevel::INFO, LogCategory::App, "Failed to save clipboard image: " + saved.error().message);
    return;
  }
  log(LogLevel::INFO, LogCategory::App,
      "ClipboardMonitor: saved image (" + std::to_string(data.size()) + " bytes) to " + saved->filename().string());
  report(ContextItemKind::image(*saved));
}

}  // namespace voxlet
