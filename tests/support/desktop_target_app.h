#pragma once
// A second process for desktop tests: the test executable runs itself again
// with VOXLET_TARGET_APP set, and a static initializer turns that copy into
// a small Qt application before main() runs:
//   "lineedit": a focused QLineEdit (accessible name "target") holding
//               $VOXLET_TARGET_TEXT with $VOXLET_TARGET_SELECTION ("start,len")
//               selected, at most $VOXLET_TARGET_MAX_LENGTH characters when
//               set; prints "text:<percent-encoded text>" on every change.
//   "password": the same line edit in Password echo mode (what is typed is
//               shown as dots, and accessibility gives it the password role).
//   "button":   a focused QPushButton (accessible name "target"): a control
//               that takes no text.
//   "mpris":    an MPRIS player "org.mpris.MediaPlayer2.voxlettest" that starts
//               Playing and prints "status:<PlaybackStatus>" on every change.
// Both print "ready" once they are up. DesktopTargetApp starts and reads one.
//
// Header-only so every test or benchmark executable that includes it gets the
// hook. Main thread of a QApplication only.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace voxlet::testing {

namespace target_app_detail {

inline void say(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class MprisPlayer final : public QDBusVirtualObject {
 public:
  QString status = QStringLiteral("Playing");

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
      const auto args = message.arguments();
      if (args.size() == 2 && args[1].toString() == QLatin1String("PlaybackStatus")) {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(status))));
        return true;
      }
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"), member));
      return true;
    }
    if (member == QLatin1String("Play")) status = QStringLiteral("Playing");
    else if (member == QLatin1String("Pause")) status = QStringLiteral("Paused");
    else if (member == QLatin1String("PlayPause"))
      status = status == QLatin1String("Playing") ? QStringLiteral("Paused") : QStringLiteral("Playing");
    else return false;
    connection.send(message.createReply());
    say("status:" + status.toUtf8());
    return true;
  }
};

// Shows `widget` as the focused window; says "ready" once it has the focus.
inline int showFocused(QApplication& app, QWidget& widget) {
  widget.show();
  widget.raise();
  widget.activateWindow();
  widget.setFocus();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (widget.hasFocus() && QGuiApplication::focusWindow()) {
      poll.stop();
      say("ready");
    }
  });
  poll.start(20);
  return app.exec();
}

inline int runTarget(const QByteArray& mode) {
  static int argc = 1;
  static char name[] = "voxlet-target";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("voxlet-target"));
  if (mode == "mpris") {
    MprisPlayer player;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(QStringLiteral("/org/mpris/MediaPlayer2"), &player) ||
        !bus.registerService(QStringLiteral("org.mpris.MediaPlayer2.voxlettest"))) {
      say("error:cannot register");
      return 1;
    }
    say("ready");
    return app.exec();
  }
  if (mode == "button") {
    QPushButton button(QStringLiteral("Send"));
    button.setAccessibleName(QStringLiteral("target"));
    button.setWindowTitle(QStringLiteral("Voxlet target"));
    button.resize(400, 40);
    return showFocused(app, button);
  }
  QLineEdit edit;
  if (mode == "password") edit.setEchoMode(QLineEdit::Password);
  edit.setAccessibleName(QStringLiteral("target"));
  edit.setWindowTitle(QStringLiteral("Voxlet target"));
  if (const auto maxLength = qgetenv("VOXLET_TARGET_MAX_LENGTH"); !maxLength.isEmpty())
    edit.setMaxLength(maxLength.toInt());
  edit.setText(QString::fromUtf8(qgetenv("VOXLET_TARGET_TEXT")));
  const auto selection = qgetenv("VOXLET_TARGET_SELECTION").split(',');
  if (selection.size() == 2) edit.setSelection(selection[0].toInt(), selection[1].toInt());
  edit.resize(400, 40);
  QObject::connect(&edit, &QLineEdit::textChanged,
                   [](const QString& text) { say("text:" + text.toUtf8().toPercentEncoding()); });
  return showFocused(app, edit);
}

inline bool hook() {
  const QByteArray mode = qgetenv("VOXLET_TARGET_APP");
  if (mode.isEmpty()) return false;
  qunsetenv("VOXLET_TARGET_APP");
  std::exit(runTarget(mode));
}

inline const bool hooked = hook();

}  // namespace target_app_detail

// The QApplication of the test process itself (created once, never freed).
// Every desktop test takes this one and makes no application object of its
// own: one made and destroyed beside it leaves this one's event dispatcher
// on the GLib main context, and the next test's timers are then delivered
// through a dispatcher whose objects are gone.
inline QApplication& desktopTestApplication() {
  static int argc = 1;
  static char name[] = "voxlet-desktop-test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Runs the Qt event loop until `done()` or `timeout`; returns done().
template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

struct TargetAppOptions {
  std::string text;
  int selectionStart = -1;
  int selectionLength = 0;
  int maxLength = -1;  // the line edit's maximum length; -1: Qt's own
};

class DesktopTargetApp {
 public:
  using Options = TargetAppOptions;

  ~DesktopTargetApp() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }

  bool start(const QByteArray& mode, const Options& options = {}) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VOXLET_TARGET_APP"), QString::fromLatin1(mode));
    env.insert(QStringLiteral("VOXLET_TARGET_TEXT"), QString::fromStdString(options.text));
    if (options.selectionStart >= 0) {
      env.insert(QStringLiteral("VOXLET_TARGET_SELECTION"),
                 QStringLiteral("%1,%2").arg(options.selectionStart).arg(options.selectionLength));
    }
    if (options.maxLength >= 0) env.insert(QStringLiteral("VOXLET_TARGET_MAX_LENGTH"), QString::number(options.maxLength));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(process_);
    process_.start(QStringLiteral("/proc/self/exe"), {});
    if (!process_.waitForStarted(5000)) return false;
    // A sanitised copy of a large test binary, its toolkit and its
    // accessibility set-up take many seconds to come up and be focused when
    // every core is busy.
    return waitForLine("ready", std::chrono::seconds(60));
  }

  qint64 pid() const { return process_.processId(); }

  // Waits for the line-edit text to become `text`.
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitForLine("text:" + QByteArray::fromStdString(text).toPercentEncoding(), timeout) ;
  }
  bool waitForStatus(const char* status) { return waitForLine(QByteArray("status:") + status); }

  // The last text the line edit reported (nullopt before any change).
  std::optional<std::string> lastText() {
    drain();
    return lastText_;
  }

 private:
  void drain() {
    while (process_.canReadLine()) {
      QByteArray line = process_.readLine().trimmed();
      if (line.startsWith("text:")) lastText_ = QByteArray::fromPercentEncoding(line.mid(5)).toStdString();
      lines_.append(line);
    }
  }

  bool waitForLine(const QByteArray& wanted, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return pumpUntil(
        [&] {
          drain();
          for (qsizetype i = 0; i < lines_.size(); ++i) {
            if (lines_[i] == wanted) {
              lines_.remove(0, i + 1);
              return true;
            }
          }
          return process_.state() == QProcess::NotRunning && !process_.canReadLine();
        },
        timeout) &&
           process_.state() != QProcess::NotRunning;
  }

  QProcess process_;
  QList<QByteArray> lines_;
  std::optional<std::string> lastText_;
};

}  // namespace voxlet::testing
