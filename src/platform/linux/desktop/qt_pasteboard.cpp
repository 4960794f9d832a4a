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

QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QByteArray qbytes(const std::string& bytes) { return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())); }
std::string bytes(const QByteArray& data) { return std::string(data.constData(), static_cast<size_t>(data.size())); }

// The single X11 clipboard item (see the interface), with Qt's own text and
// HTML setters so other Qt applications see the usual formats.
QMimeData* toMimeData(const std::vector<std::pair<std::string, std::string>>& merged) {
  auto* mime = new QMimeData();
  for (const auto& [type, value] : merged) {
    if (type == pasteboard_types::plainText) mime->setText(qstr(value));
    else if (type == pasteboard_types::html) mime->setHtml(qstr(value));
    else mime->setData(qstr(type), qbytes(value));
  }
  return mime;
}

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
  if (ownsClipboard() || !reader_) {
    PasteboardSnapshot snapshot;
    snapshot.items = items();
    snapshot.held = !snapshot.items.empty();
    co_return snapshot;
  }
  auto snapshot = co_await reader_->readAll();
  co_return snapshot;
}

std::vector<PasteboardItem> QtPasteboard::qtItems() const {
  const QMimeData* mime = clipboard()->mimeData(QClipboard::Clipboard);
  if (!mime) return {};
  PasteboardItem item;
  const QStringList formats = mime->formats();
  for (const QString& format : formats) {
    if (format.startsWith(QLatin1String("application/x-qt"))) continue;
    if (format == QLatin1String("text/plain") || format.startsWith(QLatin1String("text/plain;"))) {
      if (!item.hasType(pasteboard_types::plainText)) item.setString(pasteboard_types::plainText, mime->text().toStdString());
      continue;
    }
    if (format == QLatin1String("text/html")) {
      item.setString(pasteboard_types::html, mime->html().toStdString());
      continue;
    }
    item.setData(format.toStdString(), bytes(mime->data(format)));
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

void QtPasteboard::writeItems(std::vector<PasteboardItem> items) {
  if (items.empty()) {
    clearContents();
    return;
  }
  written_ = mergePasteboardItems(items);
  clipboard()->setMimeData(toMimeData(written_), QClipboard::Clipboard);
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
