#include "platform/linux/desktop/primary_selection_readers.h"

#include <QClipboard>
#include <QGuiApplication>

#include "platform/linux/desktop/x11_selection_reader.h"
#include "platform/log.h"

namespace voxlet {

namespace {

class QtPrimarySelection final : public PrimarySelection {
 public:
  void readText(std::function<void(std::optional<std::string>)> done) override {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->supportsSelection()) return done(std::nullopt);
    const QString text = clipboard->text(QClipboard::Selection);
    if (text.isEmpty()) return done(std::nullopt);
    done(text.toStdString());
  }
};

}  // namespace

Result<std::unique_ptr<X11PrimarySelection>> X11PrimarySelection::create(const std::string& display,
                                                                         std::chrono::milliseconds deadline) {
  auto reader = VOXLET_TRY(X11SelectionReader::create(display, deadline, kCap, "PRIMARY"));
  return std::unique_ptr<X11PrimarySelection>(new X11PrimarySelection(std::move(reader), deadline));
}

X11PrimarySelection::X11PrimarySelection(std::unique_ptr<X11SelectionReader> reader,
                                         std::chrono::milliseconds deadline)
    : deadline_(deadline), reader_(std::move(reader)) {}

X11PrimarySelection::~X11PrimarySelection() = default;

void X11PrimarySelection::readText(std::function<void(std::optional<std::string>)> done) {
  reader_->readText([this, done = std::move(done)](X11SelectionReader::Text answer) {
    if (!answer.late) {
      ownerLate_ = false;
    } else if (!ownerLate_.exchange(true)) {
      log(LogLevel::WARN, LogCategory::App,
          "The selected text's owner did not answer within " + std::to_string(deadline_.count()) +
              " ms: selections are left out while it does not");
    }
    done(std::move(answer.text));
  });
}

std::unique_ptr<PrimarySelection> makePrimarySelection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::make_unique<QtPrimarySelection>();
  auto reader = X11PrimarySelection::create();
  if (reader.ok()) return std::move(*reader);
  log(LogLevel::ERROR, LogCategory::App, "Selected text unreadable: " + reader.error().message);
  return nullptr;
}

}  // namespace voxlet
