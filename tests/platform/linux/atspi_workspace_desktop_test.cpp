// The frontmost application over the accessibility bus, with a window of our
// own on it (as Voxlet has): our own objects are answered by Qt on this very
// thread, so a question to them from here could only wait out its timeout.
// A monitor on the accessibility bus sees every method call to our process.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <unistd.h>

#include "platform/linux/desktop/atspi_workspace.h"
#include "support/desktop_target_app.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

QString accessibilityBusAddress() {
  const auto reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
      QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
      QStringLiteral("GetAddress")));
  return reply.arguments().isEmpty() ? QString() : reply.arguments().front().toString();
}

qint64 pidOf(QDBusConnection& bus, const QString& name) {
  const auto reply = bus.call(QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID")) << name);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
             ? reply.arguments().front().toLongLong()
             : 0;
}

// The unique names this process holds on `bus`.
std::set<QString> ownNames(QDBusConnection& bus) {
  const auto reply = bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                             QStringLiteral("/org/freedesktop/DBus"),
                                                             QStringLiteral("org.freedesktop.DBus"),
                                                             QStringLiteral("ListNames")));
  std::set<QString> names;
  if (reply.arguments().isEmpty()) return names;
  for (const QString& name : reply.arguments().front().toStringList())
    if (name.startsWith(':') && pidOf(bus, name) == ::getpid()) names.insert(name);
  return names;
}

TEST(AtspiWorkspaceTest, NamesTheActiveApplicationWithoutAskingOurOwnProcess) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh";
  testing::desktopTestApplication();
  const QString address = accessibilityBusAddress();
  ASSERT_FALSE(address.isEmpty()) << "no accessibility bus";
  QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("atspi-workspace-test"));
  ASSERT_TRUE(bus.isConnected());

  QWidget own;
  own.setWindowTitle(QStringLiteral("Voxlet's own window"));
  own.resize(200, 80);
  own.show();
  std::set<QString> ours;
  // Qt's bridge and this test's connection; the bridge comes up with the application.
  ASSERT_TRUE(pumpUntil([&] { return (ours = ownNames(bus)).size() >= 2; }, std::chrono::seconds(10)));

  QProcess monitor;
  QStringList rules{QStringLiteral("--address"), address};
  for (const auto& name : ours) rules << QStringLiteral("type='method_call',destination='%1'").arg(name);
  monitor.start(QStringLiteral("dbus-monitor"), rules);
  QByteArray seen;
  ASSERT_TRUE(pumpUntil([&] { return (seen += monitor.readAllStandardOutput()).contains("NameLost"); },
                        std::chrono::seconds(10)))
      << seen.toStdString();

  auto created = AtspiWorkspace::create();
  ASSERT_TRUE(created.ok()) << created.error().message;
  AtspiWorkspace& workspace = **created;
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  std::optional<RunningApplication> app;
  int reads = 0;
  qint64 longestRead = 0;
  ASSERT_TRUE(pumpUntil(
      [&] {
        ++reads;
        QElapsedTimer read;
        read.start();
        app = workspace.frontmostApplication();
        longestRead = std::max(longestRead, read.elapsed());
        return app && app->processIdentifier == target.pid();
      },
      std::chrono::seconds(20)))
      << (app ? app->bundleIdentifier + " pid " + std::to_string(app->processIdentifier) : std::string("none"));
  EXPECT_EQ(app->bundleIdentifier, "voxlet-target");

  // A call of our own to ourselves marks the end of what the monitor must have seen.
  bus.send(QDBusMessage::createMethodCall(*ours.begin(), QStringLiteral("/voxlet/test/end"),
                                          QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
  ASSERT_TRUE(pumpUntil([&] { return (seen += monitor.readAllStandardOutput()).contains("/voxlet/test/end"); },
                        std::chrono::seconds(10)));
  monitor.kill();
  monitor.waitForFinished(3000);

  // Other programs in the session may walk the bus too: only calls from this process count.
  static const QRegularExpression call(QStringLiteral("^method call .* sender=(\\S+) -> destination=\\S+ .*member=(\\S+)"));
  std::vector<std::string> fromUs;
  for (const QByteArray& line : seen.split('\n')) {
    const auto match = call.match(QString::fromUtf8(line));
    if (!match.hasMatch() || line.contains("/voxlet/test/end")) continue;
    if (pidOf(bus, match.captured(1)) == ::getpid()) fromUs.push_back(match.captured(2).toStdString());
  }
  EXPECT_TRUE(fromUs.empty()) << fromUs.size() << " calls to ourselves in " << reads << " reads (the longest took "
                              << longestRead << " ms), the first " << fromUs.front();
  QDBusConnection::disconnectFromBus(QStringLiteral("atspi-workspace-test"));
}

}  // namespace
}  // namespace voxlet
