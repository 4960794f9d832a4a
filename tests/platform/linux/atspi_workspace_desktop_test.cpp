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
#include <limits>
#include <set>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>
#include <map>

#include "platform/linux/desktop/atspi_workspace.h"
#include "support/child_process.h"
#include "support/desktop_target_app.h"

// An object reference as AT-SPI sends it: (so).
struct AccessibleReference {
  QString bus;
  QDBusObjectPath path;
};
Q_DECLARE_METATYPE(AccessibleReference)

inline QDBusArgument& operator<<(QDBusArgument& argument, const AccessibleReference& reference) {
  argument.beginStructure();
  argument << reference.bus << reference.path;
  argument.endStructure();
  return argument;
}
inline const QDBusArgument& operator>>(const QDBusArgument& argument, AccessibleReference& reference) {
  argument.beginStructure();
  argument >> reference.bus >> reference.path;
  argument.endStructure();
  return argument;
}

namespace voxlet {
namespace {

using testing::pumpUntil;

// A scripted application on the accessibility bus, in a process of its own
// (the workspace never asks its own process): the test executable runs
// itself again with VOXLET_SCRIPTED_ATSPI set to "<windows>,<flood>". The
// application lists that many top-level windows, none of them active, and
// with <flood> 1 answers every walk of the test process with a window
// deactivation, which asks for the next walk. It prints "ready", then
// "walk:<ms>" for every walk of the test process (milliseconds on its own
// clock) and "asked:<n>" as the number of its windows asked for their state
// grows.
namespace scripted {

const QString kRoot = QStringLiteral("/org/a11y/atspi/accessible/root");

class Application final : public QDBusVirtualObject {
 public:
  Application(QDBusConnection bus, int windows, bool flood) : bus_(bus), windows_(windows), flood_(flood) {
    clock_.start();
    report_.callOnTimeout([this] {
      if (asked_.size() == reported_) return;
      reported_ = asked_.size();
      testing::target_app_detail::say("asked:" + QByteArray::number(qulonglong(reported_)));
    });
    report_.start(50);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.path() == kRoot && member == QLatin1String("GetChildren")) {
      if (fromTest(message.service())) {
        testing::target_app_detail::say("walk:" + QByteArray::number(clock_.elapsed()));
        if (flood_) {
          auto deactivate = QDBusMessage::createSignal(QStringLiteral("/org/a11y/atspi/accessible/w0"),
                                                       QStringLiteral("org.a11y.atspi.Event.Window"),
                                                       QStringLiteral("Deactivate"));
          deactivate << QString() << 0 << 0 << QVariant::fromValue(QDBusVariant(0)) << QVariantMap();
          bus_.send(deactivate);
        }
      }
      QList<AccessibleReference> children;
      for (int i = 0; i < windows_; ++i)
        children.push_back({bus_.baseService(), QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/w%1").arg(i))});
      connection.send(message.createReply(QVariant::fromValue(children)));
      return true;
    }
    if (member == QLatin1String("GetState")) {
      asked_.insert(message.path());
      connection.send(message.createReply(QVariant::fromValue(QList<uint>{0, 0})));
      return true;
    }
    if (member == QLatin1String("Get")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QStringLiteral("voxlet-scripted")))));
      return true;
    }
    return false;
  }

 private:
  // Only the walks of the process under test count.
  bool fromTest(const QString& sender) {
    auto it = senders_.find(sender);
    if (it == senders_.end()) {
      const auto reply = bus_.call(QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID")) << sender);
      const bool test = !reply.arguments().isEmpty() && reply.arguments().front().toLongLong() == ::getppid();
      it = senders_.emplace(sender, test).first;
    }
    return it->second;
  }

  QDBusConnection bus_;
  const int windows_;
  const bool flood_;
  QElapsedTimer clock_;
  QTimer report_;
  std::set<QString> asked_;
  size_t reported_ = 0;
  std::map<QString, bool> senders_;
};

QString accessibilityBusAddress();

inline int run(const QByteArray& spec) {
  static int argc = 1;
  static char name[] = "voxlet-scripted";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<AccessibleReference>();
  qDBusRegisterMetaType<QList<AccessibleReference>>();
  const auto parts = spec.split(',');
  QDBusConnection bus = QDBusConnection::connectToBus(accessibilityBusAddress(), QStringLiteral("scripted"));
  Application application(bus, parts.value(0).toInt(), parts.value(1) == "1");
  if (!bus.registerVirtualObject(QStringLiteral("/org/a11y/atspi/accessible"), &application,
                                 QDBusConnection::SubPath)) {
    testing::target_app_detail::say("error:cannot register");
    return 1;
  }
  // The registry lists an application once it is embedded.
  auto embed = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"), kRoot,
                                              QStringLiteral("org.a11y.atspi.Socket"), QStringLiteral("Embed"));
  embed << QVariant::fromValue(AccessibleReference{bus.baseService(), QDBusObjectPath(kRoot)});
  const auto embedded = bus.call(embed);
  if (embedded.type() != QDBusMessage::ReplyMessage) {
    testing::target_app_detail::say("error:" + embedded.errorMessage().toUtf8());
    return 1;
  }
  testing::target_app_detail::say("ready");
  return app.exec();
}

inline bool hook() {
  const QByteArray spec = qgetenv("VOXLET_SCRIPTED_ATSPI");
  if (spec.isEmpty()) return false;
  qunsetenv("VOXLET_SCRIPTED_ATSPI");
  std::exit(run(spec));
}

const bool hooked = hook();

// The scripted application, started and read by a test.
class Process {
 public:
  ~Process() { stop(); }

  bool start(int windows, bool flood) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VOXLET_SCRIPTED_ATSPI"), QStringLiteral("%1,%2").arg(windows).arg(flood ? 1 : 0));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    testing::dieWithParent(process_);
    process_.start(QStringLiteral("/proc/self/exe"), {});
    return process_.waitForStarted(5000) && pumpUntil([&] { return read(), ready_ || !running(); }, std::chrono::seconds(60)) && ready_;
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(3000);
  }
  bool running() const { return process_.state() != QProcess::NotRunning; }

  // What it has reported so far.
  const std::vector<qint64>& walks() {
    read();
    return walks_;
  }
  qint64 asked() {
    read();
    return asked_;
  }

 private:
  void read() {
    while (process_.canReadLine()) {
      const QByteArray line = process_.readLine().trimmed();
      if (line == "ready") ready_ = true;
      else if (line.startsWith("walk:")) walks_.push_back(line.mid(5).toLongLong());
      else if (line.startsWith("asked:")) asked_ = line.mid(6).toLongLong();
    }
  }

  QProcess process_;
  bool ready_ = false;
  std::vector<qint64> walks_;
  qint64 asked_ = 0;
};

}  // namespace scripted

QString scripted::accessibilityBusAddress() {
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
  const QString address = scripted::accessibilityBusAddress();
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

// A flood of deactivations (here: one for every walk it sees) asks for walk
// after walk; they start a while apart, however fast the events come.
TEST(AtspiWorkspaceTest, AFloodOfEventsCannotKeepWalksRunning) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh";
  testing::desktopTestApplication();
  auto created = AtspiWorkspace::create();
  ASSERT_TRUE(created.ok()) << created.error().message;
  scripted::Process application;
  ASSERT_TRUE(application.start(2, /*flood=*/true));
  ASSERT_TRUE(pumpUntil([&] { return application.walks().size() >= 6; }, std::chrono::seconds(30)))
      << application.walks().size() << " walks";
  const auto& walks = application.walks();
  qint64 closest = std::numeric_limits<qint64>::max();
  for (size_t i = 2; i < walks.size(); ++i) closest = std::min(closest, walks[i] - walks[i - 1]);
  // 200 ms apart, less what a timer may fire early and the two clocks differ.
  EXPECT_GE(closest, 150) << "walks ran back to back";
}

// An application that lists windows without end is asked about a bounded
// number of them in a walk.
TEST(AtspiWorkspaceTest, AWalkAsksAboutABoundedNumberOfWindows) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh";
  testing::desktopTestApplication();
  auto created = AtspiWorkspace::create();
  ASSERT_TRUE(created.ok()) << created.error().message;
  AtspiWorkspace& workspace = **created;
  scripted::Process application;
  ASSERT_TRUE(application.start(2000, /*flood=*/false));
  // A second walk (an answer read when older than a second asks for one)
  // starts only once the first is over.
  ASSERT_TRUE(pumpUntil(
      [&] {
        (void)workspace.frontmostApplication();
        return application.walks().size() >= 2;
      },
      std::chrono::seconds(60)))
      << application.walks().size() << " walks";
  // Each walk gives up on an answer that comes late, as one may from an
  // application on a busy machine: a later walk asks again.
  ASSERT_TRUE(pumpUntil(
      [&] {
        (void)workspace.frontmostApplication();
        return application.asked() > 0;
      },
      std::chrono::seconds(60)));
  EXPECT_LE(application.asked(), 64) << "windows asked for their state";
}

// Applications come and go all day; what was kept of one goes with it.
TEST(AtspiWorkspaceTest, ForgetsApplicationsThatLeaveTheBus) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh";
  testing::desktopTestApplication();
  auto created = AtspiWorkspace::create();
  ASSERT_TRUE(created.ok()) << created.error().message;
  AtspiWorkspace& workspace = **created;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    scripted::Process application;
    ASSERT_TRUE(application.start(1, /*flood=*/false));
    // Walked: its pid is known by then.
    ASSERT_TRUE(pumpUntil(
        [&] {
          (void)workspace.frontmostApplication();
          return !application.walks().empty();
        },
        std::chrono::seconds(20)));
    const size_t known = workspace.cachedApplications();
    EXPECT_GE(known, 1u);
    application.stop();
    EXPECT_TRUE(pumpUntil([&] { return workspace.cachedApplications() < known; }))
        << workspace.cachedApplications() << " applications kept";
  }
}

}  // namespace
}  // namespace voxlet
