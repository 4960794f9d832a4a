#include "platform/linux/desktop/qt_pasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QThread>
#include <QUrl>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/desktop/pasteboard_merge.h"
#include "platform/linux/desktop/x11_selection_reader.h"
#include "platform/log.h"

namespace voxlet {

namespace {

QClipboard* clipboard() {
  assert(QGuiApplication::instance() && QThread::currentThread() == QGuiApplication::instance()->thread() &&
         "QtPasteboard is used off the GUI thread");
  return QGuiApplication::clipboard();
}

// A type's name as Qt's X11 clipboard spells atoms: Latin-1, so a name read
// from a target goes back as the same target.
QString qformat(std::string_view name) {
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}
std::string bytes(const QByteArray& data) { return std::string(data.constData(), static_cast<size_t>(data.size())); }

// Latin-1 bytes as UTF-8: every byte is the code point of the same number,
// so Qt's Latin-1 form of the result gives back the same bytes.
std::string utf8FromLatin1(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size() * 2);
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8.push_back(c);
    } else {
      utf8.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return utf8;
}

bool isQtTextFormat(std::string_view type) {
  return type == pasteboard_types::plainText || type == "UTF8_STRING" || type == "STRING" || type == "TEXT";
}

// What Qt is given for the merged item, so that each type is offered again
// under its name with its bytes. Qt serves X11's UTF8_STRING, STRING and
// TEXT from its "text/plain" alone (UTF8_STRING as those bytes, the other
// two as their Latin-1 form), so those four become one "text/plain": the
// UTF-8 text when there is one, else the Latin-1 text as UTF-8, whose
// Latin-1 form Qt serves is the bytes read. Every other type is handed over
// as its bytes, never through a QString, which would change bytes that are
// not UTF-8.
std::vector<std::pair<std::string, PasteboardBytes>> qtFormats(std::vector<std::pair<std::string, PasteboardBytes>> merged) {
  const auto bytesOf = [&](std::string_view type) -> const PasteboardBytes* {
    for (const auto& [name, value] : merged)
      if (name == type) return &value;
    return nullptr;
  };
  PasteboardBytes text;
  if (const auto* utf8 = bytesOf("UTF8_STRING")) text = *utf8;
  else if (const auto* plain = bytesOf(pasteboard_types::plainText)) text = *plain;
  else if (const auto* latin1 = bytesOf("STRING")) text = utf8FromLatin1(latin1->str());
  else if (const auto* either = bytesOf("TEXT")) text = utf8FromLatin1(either->str());
  std::vector<std::pair<std::string, PasteboardBytes>> formats;
  bool textPlaced = false;
  for (auto& [type, value] : merged) {
    if (!isQtTextFormat(type)) {
      formats.emplace_back(std::move(type), std::move(value));
    } else if (!textPlaced) {
      formats.emplace_back(std::string(pasteboard_types::plainText), std::move(text));
      textPlaced = true;
    }
  }
  return formats;
}

// The single X11 clipboard item (see the interface), holding our shared
// buffers: nothing is copied when it is written. A type's bytes become a
// QByteArray only when an application asks for that type, and only for that
// request, so no Qt copy of ours outlives the buffers it came from.
class SharedMimeData final : public QMimeData {
 public:
  explicit SharedMimeData(const std::vector<std::pair<std::string, PasteboardBytes>>& formats) {
    for (const auto& [type, bytes] : formats) formats_.emplace_back(qformat(type), bytes);
  }

  QStringList formats() const override {
    QStringList names;
    for (const auto& format : formats_) names.append(format.first);
    return names;
  }
  bool hasFormat(const QString& mimeType) const override { return find(mimeType) != nullptr; }

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType) const override {
    const PasteboardBytes* bytes = find(mimeType);
    if (!bytes) return {};
    QByteArray data(static_cast<qsizetype>(bytes->size()), Qt::Uninitialized);
    char* at = data.data();
    bytes->forEachPiece([&](const char* piece, size_t size) {
      std::memcpy(at, piece, size);
      at += size;
    });
    return data;
  }

 private:
  const PasteboardBytes* find(const QString& mimeType) const {
    for (const auto& [name, bytes] : formats_)
      if (name == mimeType) return &bytes;
    return nullptr;
  }

  std::vector<std::pair<QString, PasteboardBytes>> formats_;
};

}  // namespace

QtPasteboard::QtPasteboard() : context_(std::make_unique<QObject>()) {
  QObject::connect(clipboard(), &QClipboard::changed, context_.get(), [this](QClipboard::Mode mode) {
    if (mode != QClipboard::Clipboard) return;
    ++changeCount_;
    changed.notify();
  });
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    auto reader = X11SelectionReader::create();
    if (reader.ok()) reader_ = std::move(*reader);
    else log(LogLevel::ERROR, LogCategory::App, "Clipboard reads unavailable: " + reader.error().message);
  }
}

QtPasteboard::~QtPasteboard() = default;

bool QtPasteboard::ownsClipboard() const { return !written_.empty() && clipboard()->ownsClipboard(); }

std::vector<PasteboardItem> QtPasteboard::written() const {
  PasteboardItem item;
  for (const auto& [type, value] : written_) item.setData(type, value);
  return {std::move(item)};
}

std::vector<PasteboardItem> QtPasteboard::items() const {
  if (ownsClipboard()) return written();
  if (!reader_) return qtItems();
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::vector<PasteboardItem>> items;
  };
  auto answer = std::make_shared<Answer>();
  reader_->read({}, [answer](std::vector<PasteboardItem> items) {
    std::lock_guard lock(answer->mutex);
    answer->items = std::move(items);
    answer->ready.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  if (!answer->ready.wait_for(lock, kItemsWait, [&] { return answer->items.has_value(); })) {
    log(LogLevel::WARN, LogCategory::App, "Clipboard read did not finish at once: left out");
    return {};
  }
  return std::move(*answer->items);
}

Task<std::vector<PasteboardItem>> QtPasteboard::readItems(std::vector<std::string> types) {
  if (ownsClipboard() || !reader_) co_return onlyTypes(items(), types);
  auto items = co_await reader_->read(std::move(types));
  co_return items;
}

Task<PasteboardSnapshot> QtPasteboard::readAll() {
  if (!ownsClipboard() && reader_) {
    auto snapshot = co_await reader_->readAll();
    co_return snapshot;
  }
  PasteboardSnapshot snapshot;
  snapshot.items = items();
  // Qt's own reads cannot tell an owner that did not answer from one that
  // offered nothing: anything offered counts as held.
  const QMimeData* mime = ownsClipboard() ? nullptr : clipboard()->mimeData(QClipboard::Clipboard);
  snapshot.held = !snapshot.items.empty() || (mime && !mime->formats().isEmpty());
  co_return snapshot;
}

std::vector<PasteboardItem> QtPasteboard::qtItems() const {
  const QMimeData* mime = clipboard()->mimeData(QClipboard::Clipboard);
  if (!mime) return {};
  PasteboardItem item;
  const QStringList formats = mime->formats();
  for (const QString& format : formats) {
    if (format.startsWith(QLatin1String("application/x-qt"))) continue;
    // Qt's "text/plain" is UTF-8; other charsets keep their own names.
    const bool utf8Text = format == QLatin1String("text/plain") ||
                          format.compare(QLatin1String("text/plain;charset=utf-8"), Qt::CaseInsensitive) == 0;
    const std::string type = utf8Text ? std::string(pasteboard_types::plainText) : format.toStdString();
    if (!item.hasType(type)) item.setData(type, bytes(mime->data(format)));
  }
  if (!item.hasType(pasteboard_types::png) && mime->hasImage()) {
    // Another application offered an image in some other format.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (qvariant_cast<QImage>(mime->imageData()).save(&buffer, "PNG")) item.setData(pasteboard_types::png, bytes(png));
  }
  if (item.empty()) return {};
  return {std::move(item)};
}

void QtPasteboard::clearContents() {
  written_.clear();
  clipboard()->clear(QClipboard::Clipboard);
}

PasteboardWrite QtPasteboard::writeItems(std::vector<PasteboardItem> items) {
  if (items.empty()) {
    clearContents();
    return PasteboardWrite::took;
  }
  written_ = qtFormats(mergePasteboardItems(items));
  QMimeData* mime = new SharedMimeData(written_);
  clipboard()->setMimeData(mime, QClipboard::Clipboard);
  // On X11 Qt answers with our data only while the server names our window
  // the selection's owner: a refused XSetSelectionOwner shows here.
  if (clipboard()->mimeData(QClipboard::Clipboard) != mime) {
    written_.clear();
    log(LogLevel::ERROR, LogCategory::App, "Clipboard write failed: the X server did not make us the clipboard's owner");
    return PasteboardWrite::failed;
  }
  return PasteboardWrite::took;
}

std::optional<std::string> qtImageToPng(const std::string& pathOrUrl) {
  const QString text = QString::fromStdString(pathOrUrl);
  const QString path = text.startsWith(QLatin1String("file://")) ? QUrl(text).toLocalFile() : text;
  QImage image;
  if (path.isEmpty() || !image.load(path)) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return bytes(png);
}

}  // namespace voxlet
