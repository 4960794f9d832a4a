#include "context/context_stream_service.h"

#include <algorithm>

#include "context/scratch_file.h"
#include "platform/file_url.h"
#include "platform/image_codec.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace voxlet {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  size_t size = 0;
  for (const auto& part : parts) size += part.size() + separator.size();
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Every non-overlapping "  " becomes " " in one left-to-right pass.
std::string collapseDoubleBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

size_t base64Size(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes base64Size(bytes.size()) characters at `out`, in place: an image's
// encoding is tens of megabytes.
void base64EncodeInto(char* out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  unsigned v = in[i] << 16;
  if (rest == 2) v |= in[i + 1] << 8;
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *out = '=';
}

const std::string* nonEmptyAudioText(const ContextItemKind& kind) {
  const auto* audio = kind.asAudio();
  if (!audio || !audio->text || audio->text->empty()) return nullptr;
  return &*audio->text;
}

const std::filesystem::path* attachmentPath(const ContextItemKind& kind) {
  if (const auto* image = kind.asImage()) return &image->path;
  if (const auto* file = kind.asFile()) return &file->path;
  return nullptr;
}

std::string imageTag(std::string_view source, std::string_view alt) {
  std::string tag = "<img src=\"" + std::string(source) + "\"";
  if (!alt.empty()) tag += " alt=\"" + escapeHtmlAttribute(alt) + "\"";
  return tag + " style=\"max-width:400px;\">";
}

std::string fileLink(const std::filesystem::path& path) {
  return "<a href=\"" + escapeHtmlAttribute(fileUrlString(path)) + "\">" +
         escapeHtmlText(path.filename().string()) + "</a>";
}

// PNG bytes with their header chunk: taken as they are, not decoded again.
bool looksLikePng(std::string_view bytes) {
  return hasPngSignature(bytes) && bytes.size() > 16 && bytes.substr(12, 4) == "IHDR";
}

// The pieces of an export's HTML, joined into one buffer: an image's data
// URL (tens of megabytes for a screen) is encoded straight into it, never
// held twice.
class HtmlPieces {
 public:
  void add(std::string html) { pieces_.push_back({std::move(html), nullptr}); }
  void addImage(PasteboardBytes::Buffer png, std::string_view alt) {
    std::string altAttribute = alt.empty() ? std::string() : " alt=\"" + escapeHtmlAttribute(alt) + "\"";
    pieces_.push_back({std::move(altAttribute), std::move(png)});
  }

  std::string join(std::string_view separator, std::string_view tail = {}) const {
    constexpr std::string_view open = "<img src=\"data:image/png;base64,", close = " style=\"max-width:400px;\">";
    size_t size = tail.size();
    for (const auto& piece : pieces_) {
      size += separator.size() + piece.html.size();
      if (piece.png) size += open.size() + base64Size(piece.png->size()) + 1 + close.size();
    }
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) out += separator;
      const Piece& piece = pieces_[i];
      if (!piece.png) {
        out += piece.html;
        continue;
      }
      out += open;
      const size_t at = out.size();
      out.resize(at + base64Size(piece.png->size()));
      base64EncodeInto(out.data() + at, *piece.png);
      out.append("\"").append(piece.html).append(close);
    }
    out += tail;
    return out;
  }

 private:
  struct Piece {
    std::string html;  // an image's: its alt attribute
    PasteboardBytes::Buffer png;
  };
  std::vector<Piece> pieces_;
};

}  // namespace

// The PNG bytes of the images of one recording's list: read once (on the
// worker, as each is captured), and shared from then on (the clipboard
// offers the same buffers).
class ContextImages {
 public:
  explicit ContextImages(const ImageCodec& codec) : codec_(&codec) {}

  // Null (logged once) when the image cannot be read.
  PasteboardBytes::Buffer png(const std::filesystem::path& path) {
    auto [entry, added] = cache_.try_emplace(path.string());
    if (added && codec_) {
      std::optional<std::string> bytes;
      // Our scratch copies are PNG already: encoding them again would only cost time.
      if (auto read = readFileBounded(path, codec_->maxEncodedBytes()); read.ok() && looksLikePng(*read))
        bytes = std::move(read).value();
      else
        bytes = codec_->pngFromFile(path);
      if (bytes) entry->second = std::make_shared<const std::string>(std::move(*bytes));
      else
        log(LogLevel::INFO, LogCategory::App,
            "ContextStream: cannot read image " + path.filename().string() + ", linking it instead");
    }
    return entry->second;
  }

  // The image embedded, or a link to its file when it cannot be read.
  void addImage(HtmlPieces& html, const std::filesystem::path& path, std::string_view alt) {
    if (auto bytes = png(path)) html.addImage(std::move(bytes), alt);
    else html.add(imageTag(escapeHtmlAttribute(fileUrlString(path)), alt));
  }

  std::shared_ptr<const std::map<std::string, PasteboardBytes::Buffer>> shared() const {
    auto out = std::make_shared<std::map<std::string, PasteboardBytes::Buffer>>();
    for (const auto& [path, bytes] : cache_)
      if (bytes) out->emplace(path, bytes);
    return out;
  }

  // Reads nothing more: what was not read by now is linked. The codec may be
  // gone by the time a later export runs.
  void stopReading() { codec_ = nullptr; }

 private:
  const ImageCodec* codec_;
  std::map<std::string, PasteboardBytes::Buffer> cache_;
};

namespace {

ContextExport textExport(const std::vector<ContextItem>& list);
ContextExport htmlExport(const std::vector<ContextItem>& list, ContextImages& images);
ContextExport inlineExport(const std::vector<ContextItem>& list, ContextImages& images);

Task<RenderedContext> renderTask(MainExecutor& main, Executor* worker, std::shared_ptr<ContextImages> images,
                                 std::vector<ContextItem> list, bool forPaste, std::shared_ptr<ScratchCopies> copies) {
  if (worker) co_await resumeOn(*worker);
  RenderedContext out;
  out.copies = std::move(copies);
  if (!forPaste) {
    out.full = htmlExport(list, *images);
    out.pngs = images->shared();
  } else {
    // The paste waits for its own exports only: the full one, which stays on
    // the clipboard after it, follows on the worker while the keys go out.
    out.inlineHtml = inlineExport(list, *images);
    out.plain = textExport(list).text;
    out.pngs = images->shared();
    images->stopReading();
    Completion<ContextExport> full;
    out.fullLater = full;
    auto rest = [list = std::move(list), images, full] { full.resolve(htmlExport(list, *images)); };
    if (worker) worker->post(std::move(rest));
    else rest();
  }
  if (worker) co_await resumeOn(main);
  co_return out;
}

}  // namespace

std::uint64_t capturedBytesOf(const ContextItemKind& kind) {
  if (const auto* clip = kind.asClipboardText()) return clip->text.size();
  if (const auto* image = kind.asImage()) return fileSize(image->path).value_or(0);
  if (const auto* file = kind.asFile()) return file->isSmall ? fileSize(file->path).value_or(0) : 0;
  return 0;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(base64Size(bytes.size()), '=');
  base64EncodeInto(out.data(), bytes);
  return out;
}


ContextStreamService::ContextStreamService(MainExecutor& executor, Pasteboard& pasteboard, const ImageCodec& codec,
                                           ScreenshotMonitorFactory makeScreenshotMonitor, Executor* worker)
    : executor_(executor),
      codec_(codec),
      worker_(worker),
      makeScreenshotMonitor_(std::move(makeScreenshotMonitor)),
      clipboardMonitor_(executor, pasteboard, codec, worker) {
  if (!makeScreenshotMonitor_) {
    makeScreenshotMonitor_ = [&executor] {
      return std::make_unique<ScreenshotMonitor>(executor, ScreenshotMonitor::detectScreenshotDirectory());
    };
  }
}

ContextStreamService::~ContextStreamService() {
  clipboardMonitor_.stop();
  screenshotMonitor_.reset();
  // No paste named them: nothing refers to them any more.
  dropAllScratchCopies();
}

void ContextStreamService::startCapture() {
  VOXLET_DCHECK_ON(executor_);
  dropAllScratchCopies();
  items = std::vector<ContextItem>{};
  hasNonTextItems = false;
  allDone = false;
  recordingStopped_ = false;
  capturedBytes_ = 0;
  leftOut_ = 0;
  handedOver_.clear();
  images_.reset();
  if (leftOutNotice.get()) leftOutNotice = std::nullopt;
  // The copies earlier pastes named, once the user is done following them.
  const auto sweep = [] {
    if (const size_t swept = sweepScratchCopies(std::filesystem::file_time_type::clock::now() - kScratchKeepTime))
      log(LogLevel::INFO, LogCategory::App,
          "ContextStream: removed " + std::to_string(swept) + " scratch copies older than a day");
  };
  if (worker_) worker_->post(sweep);
  else sweep();

  auto alive = lifetime_.weak();
  clipboardMonitor_.onClipboardChanged = [this, alive](const ContextItemKind& kind) {
    if (alive.expired()) return;
    spawn(executor_, handleCapture(kind));
  };
  clipboardMonitor_.start();

  screenshotMonitor_ = makeScreenshotMonitor_();
  MainExecutor* executor = &executor_;
  // Runs on the monitor's queue: only the main thread may look at the service.
  screenshotMonitor_->onScreenshotDetected = [this, alive, executor](const std::filesystem::path& path) {
    executor->post([this, alive, path] {
      if (alive.expired()) {
        removeScratchCopy(path);  // reported to no recording: nobody's
        return;
      }
      spawn(executor_, handleCapture(ContextItemKind::image(path)));
    });
  };
  screenshotMonitor_->start();
}

void ContextStreamService::stop() {
  VOXLET_DCHECK_ON(executor_);
  clipboardMonitor_.stop();
  if (screenshotMonitor_) {
    screenshotMonitor_->stop();
    screenshotMonitor_.reset();
  }
}

void ContextStreamService::markRecordingStopped() {
  recordingStopped_ = true;
  checkAllDone();
}

void ContextStreamService::fillItem(const std::string& id, const std::string& text) {
  auto list = items.get();
  const auto it = std::find_if(list.begin(), list.end(), [&](const ContextItem& item) { return item.id == id; });
  if (it == list.end()) {
    log(LogLevel::INFO, LogCategory::App, "ContextStream: no item with id=" + id + " to fill");
    return;
  }
  it->kind = ContextItemKind::audio(text);
  it->done = true;
  items = std::move(list);
  checkAllDone();
}

void ContextStreamService::removeEmptyAudioItems() {
  auto list = items.get();
  std::erase_if(list, [](const ContextItem& item) { return item.kind.isAudio() && !nonEmptyAudioText(item.kind); });
  items = std::move(list);
}

void ContextStreamService::removeItem(const std::string& id) {
  auto list = items.get();
  std::vector<ContextItem> removed;
  for (const auto& item : list)
    if (item.id == id) removed.push_back(item);
  std::erase_if(list, [&](const ContextItem& item) { return item.id == id; });
  const bool nonText = containsNonAudioItems(list);
  items = std::move(list);
  hasNonTextItems = nonText;
  for (const auto& item : removed) {
    const std::uint64_t bytes = capturedBytesOf(item.kind);
    capturedBytes_ -= std::min(bytes, capturedBytes_);
  }
  dropScratchCopies(removed);
}

void ContextStreamService::dropScratchCopies(const std::vector<ContextItem>& removed) {
  for (const auto& item : removed) dropUnlisted(item.kind);
}

void ContextStreamService::dropAllScratchCopies() {
  for (const auto& item : items.get())
    if (const auto* image = item.kind.asImage(); image && !handedOver_.contains(image->path))
      removeScratchCopy(image->path);
}

void ContextStreamService::dropUnlisted(const ContextItemKind& kind) {
  const auto* image = kind.asImage();
  if (!image || handedOver_.contains(image->path)) return;
  const auto& list = items.get();
  const bool named = std::any_of(list.begin(), list.end(), [&](const ContextItem& item) {
    return item.kind.asImage() && item.kind.asImage()->path == image->path;
  });
  if (!named) removeScratchCopy(image->path);
}

void ContextStreamService::leaveOut(const ContextItemKind& kind, std::uint64_t bytes) {
  constexpr std::uint64_t kMB = 1024 * 1024;
  log(LogLevel::WARN, LogCategory::App,
      "ContextStream: left out " + kind.description() + " (" + std::to_string(bytes) +
          " bytes): a recording keeps at most " + std::to_string(kCapturedBytesLimit / kMB) +
          " MB of copied content, and " + std::to_string(capturedBytes_) + " bytes were kept already");
  if (const auto* image = kind.asImage()) removeScratchCopy(image->path);
  ++leftOut_;
  const std::string said = (leftOut_ == 1 ? std::string("1 copied item was") : std::to_string(leftOut_) + " copied items were") +
                           " left out: a recording keeps at most " + std::to_string(kCapturedBytesLimit / kMB) +
                           " MB of what you copy";
  leftOutNotice = said;
  if (onItemLeftOut) onItemLeftOut(said);
}

void ContextStreamService::appendItem(ContextItem item) {
  auto list = items.get();
  list.push_back(std::move(item));
  items = std::move(list);
}

bool ContextStreamService::containsNonAudioItems(const std::vector<ContextItem>& list) {
  return std::any_of(list.begin(), list.end(), [](const ContextItem& item) { return !item.kind.isAudio(); });
}

void ContextStreamService::checkAllDone() {
  if (!recordingStopped_ || allDone.get()) return;
  const auto& list = items.get();
  if (!std::all_of(list.begin(), list.end(), [](const ContextItem& item) { return item.done; })) return;
  allDone = true;
  if (onAllDone) onAllDone();
}

Task<void> ContextStreamService::handleCapture(ContextItemKind kind) {
  return captureTask(lifetime_.weak(), this, std::move(kind));
}

Task<void> ContextStreamService::captureTask(std::weak_ptr<ContextStreamService*> alive, ContextStreamService* self,
                                             ContextItemKind kind) {
  if (alive.expired()) {
    if (const auto* image = kind.asImage()) removeScratchCopy(image->path);  // nobody's
    co_return;
  }
  if (kind.asImage()) {
    const WallTime threshold = self->executor_.clock().now() - kDuplicateImageWindow;
    const auto& list = self->items.get();
    const bool recentImage = std::any_of(list.begin(), list.end(), [&](const ContextItem& item) {
      return item.kind.asImage() && item.timestamp > threshold;
    });
    if (recentImage) {
      log(LogLevel::INFO, LogCategory::App, "ContextStream: skipping duplicate image");
      self->dropUnlisted(kind);
      co_return;
    }
  }
  if (self->onContextEvent) {
    // A copy: the callback may be replaced while it runs.
    auto callback = self->onContextEvent;
    co_await callback();
    if (alive.expired()) {
      // The stream ended meanwhile: no item will ever name the copy.
      if (const auto* image = kind.asImage()) removeScratchCopy(image->path);
      co_return;
    }
  }
  if (kind.isAudio()) co_return;
  const std::uint64_t bytes = capturedBytesOf(kind);
  if (bytes > kCapturedBytesLimit - std::min(kCapturedBytesLimit, self->capturedBytes_)) {
    self->leaveOut(kind, bytes);
    co_return;
  }
  self->capturedBytes_ += bytes;

  std::string id;
  if (const auto* clip = kind.asClipboardText()) id = ContextItem::shortId(clip->text);
  else if (const auto* path = attachmentPath(kind)) id = ContextItem::shortId(fileUrlString(*path));

  if (const auto* image = kind.asImage()) {
    // Read now, off the main thread: the paste after the recording need not.
    if (!self->images_) self->images_ = std::make_shared<ContextImages>(self->codec_);
    auto read = [images = self->images_, path = image->path] { images->png(path); };
    if (self->worker_) self->worker_->post(std::move(read));
    else read();
  }
  const std::string description = kind.description();
  self->appendItem(ContextItem{id, std::move(kind), self->executor_.clock().now(), true});
  self->hasNonTextItems = true;
  log(LogLevel::INFO, LogCategory::App, "Context item captured: " + description + " id=" + id);
}

ContextExport ContextStreamService::exportText(const std::vector<ContextItem>& list) const { return textExport(list); }

ContextExport ContextStreamService::exportHTML(const std::vector<ContextItem>& list) const {
  ContextImages images(codec_);
  return htmlExport(list, images);
}

ContextExport ContextStreamService::exportInlineHTML(const std::vector<ContextItem>& list) const {
  ContextImages images(codec_);
  return inlineExport(list, images);
}

Task<RenderedContext> ContextStreamService::render(std::vector<ContextItem> list, bool forPaste) {
  std::vector<std::filesystem::path> copies;
  for (const auto& item : list) {
    const auto* image = item.kind.asImage();
    if (!image || !isScratchCopy(image->path) || handedOver_.contains(image->path)) continue;
    handedOver_.insert(image->path);
    copies.push_back(image->path);
  }
  // What was read at the captures is the rendering's from now on.
  auto images = images_ ? std::move(images_) : std::make_shared<ContextImages>(codec_);
  images_.reset();
  return renderTask(executor_, worker_, std::move(images), std::move(list), forPaste,
                    std::make_shared<ScratchCopies>(std::move(copies)));
}

namespace {

ContextExport textExport(const std::vector<ContextItem>& list) {
  std::vector<std::string> parts;
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& item : list) {
    if (const auto* text = nonEmptyAudioText(item.kind)) {
      parts.push_back(*text);
    } else if (const auto* clip = item.kind.asClipboardText()) {
      parts.push_back(clip->text);
    } else if (const auto* path = attachmentPath(item.kind)) {
      parts.push_back(item.referenceTag());
      sources.emplace_back(item.referenceTag(), path->string());
    }
  }
  std::string text = join(parts, " ");
  if (!sources.empty()) {
    text += "\n\n\u00A7sources:";
    for (const auto& [tag, path] : sources) text += "\n" + tag + " " + path + ".";
  }
  return ContextExport{text, text, {}};
}

ContextExport htmlExport(const std::vector<ContextItem>& list, ContextImages& images) {
  ContextExport result;
  std::vector<std::pair<std::string, std::string>> sources;

  bool lastWasText = true;
  for (const auto& item : list) {
    if (const auto* path = attachmentPath(item.kind)) {
      if (!result.text.empty()) result.text += "\n";
      result.text += item.referenceTag();
      sources.emplace_back(item.referenceTag(), path->string());
      if (item.kind.asImage()) result.imageURLs.push_back(*path);
      lastWasText = false;
      continue;
    }
    const std::string* text = nonEmptyAudioText(item.kind);
    if (const auto* clip = item.kind.asClipboardText()) text = &clip->text;
    if (!text) continue;
    if (result.text.empty()) {
      result.text = *text;
    } else {
      result.text += lastWasText ? " " : "\n";
      result.text += *text;
    }
    lastWasText = true;
  }
  if (!sources.empty()) {
    result.text += "\n\n\u00A7sources:";
    for (const auto& [tag, path] : sources) result.text += "\n" + tag + ": " + path + ".";
  }

  HtmlPieces htmlParts;
  for (const auto& item : list) {
    if (const auto* text = nonEmptyAudioText(item.kind)) {
      htmlParts.add(escapeHtmlText(*text));
    } else if (const auto* clip = item.kind.asClipboardText()) {
      htmlParts.add("<span style=\"background:#f0f0f0;padding:0 2px;border-radius:2px;\">" +
                    escapeHtmlText(clip->text) + "</span>");
    } else if (const auto* image = item.kind.asImage()) {
      images.addImage(htmlParts, image->path, item.referenceTag());
    } else if (const auto* file = item.kind.asFile()) {
      htmlParts.add(fileLink(file->path));
    }
  }
  std::string sourceList;
  if (!sources.empty()) {
    sourceList = "<br><br><small>sources:<br>";
    for (const auto& [tag, path] : sources) sourceList += escapeHtmlText(tag) + ": " + escapeHtmlText(path) + "<br>";
    sourceList += "</small>";
  }
  result.html = htmlParts.join(" ", sourceList);
  return result;
}

ContextExport inlineExport(const std::vector<ContextItem>& list, ContextImages& images) {
  ContextExport result;
  std::vector<std::string> textParts;
  HtmlPieces htmlParts;
  for (const auto& item : list) {
    const std::string* text = nonEmptyAudioText(item.kind);
    if (const auto* clip = item.kind.asClipboardText()) text = &clip->text;
    if (text) {
      textParts.push_back(*text);
      htmlParts.add(escapeHtmlText(*text));
    } else if (const auto* image = item.kind.asImage()) {
      result.imageURLs.push_back(image->path);
      textParts.push_back("[img:" + std::to_string(result.imageURLs.size()) + "]");
      images.addImage(htmlParts, image->path, "");
    } else if (const auto* file = item.kind.asFile()) {
      std::optional<std::string> contents;
      if (file->isSmall) {
        // The file may have grown since it was copied: still bounded.
        if (auto read = readFileBounded(file->path, kSmallFileLimit); read.ok() && isValidUtf8(*read))
          contents = std::move(*read);
      }
      if (contents) {
        textParts.push_back(*contents);
        htmlParts.add("<pre>" + escapeHtmlText(*contents) + "</pre>");
      } else {
        textParts.push_back(file->path.string());
        htmlParts.add(fileLink(file->path));
      }
    }
  }
  result.text = collapseDoubleBlanks(join(textParts, " "));
  result.html = htmlParts.join(" ");
  return result;
}

}  // namespace

}  // namespace voxlet
