// A dictation delivered with auto-copy off on a real X11 desktop: the
// user's clipboard is held by another process (xclip), the text goes into a
// line edit of a third, and the paste keys travel the remote-desktop portal
// road to a scripted portal that types each key with XTest, as late as a
// busy desktop answers. The target must receive the dictation, and the
// user's clipboard must be back afterwards; a portal that refuses types
// nothing, and the dictation then waits on the clipboard.
// Runs inside scripts/desktop-session.sh; skipped elsewhere.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/transcription_delivery.h"
#include "core/app_settings.h"
#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/portal_remote_desktop_session.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/linux/desktop/remote_desktop_pasteboard.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/desktop_target_app.h"
#include "support/fake_desktop.h"
// Last: Xlib's macros would break the headers above.
#include "platform/linux/x11_includes.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

// A RemoteDesktop portal (version 1: no dialog, no token) whose keyboard is
// XTest, answering each key only `late` after it came, one at a time.
class TypingPortal final : public QDBusVirtualObject {
 public:
  std::chrono::milliseconds late{0};
  bool refuseStart = false;

  ~TypingPortal() override {
    if (display_) XCloseDisplay(display_);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    const auto args = message.arguments();
    if (member == QLatin1String("Get")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(1u))));
      return true;
    }
    if (member == QLatin1String("Close")) {
      connection.send(message.createReply());
      return true;
    }
    if (member == QLatin1String("NotifyKeyboardKeysym")) {
      std::this_thread::sleep_for(late);
      if (!display_) display_ = XOpenDisplay(nullptr);
      const KeyCode code = XKeysymToKeycode(display_, static_cast<KeySym>(args.value(2).toInt()));
      XTestFakeKeyEvent(display_, code, args.value(3).toUInt() == 1 ? True : False, CurrentTime);
      XSync(display_, False);
      connection.send(message.createReply());
      return true;
    }
    const QVariantMap options = qdbus_cast<QVariantMap>(args.last());
    QString sender = message.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                .arg(sender, options.value(QStringLiteral("handle_token")).toString());
    uint code = 0;
    QVariantMap results;
    if (member == QLatin1String("CreateSession")) {
      results.insert(QStringLiteral("session_handle"),
                     QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                         .arg(sender, options.value(QStringLiteral("session_handle_token")).toString()));
    } else if (member == QLatin1String("Start")) {
      code = refuseStart ? 1 : 0;
      if (!refuseStart) results.insert(QStringLiteral("devices"), 1u);
    } else if (member != QLatin1String("SelectDevices")) {
      return false;
    }
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    auto response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                               QStringLiteral("Response"));
    response.setArguments({code, results});
    connection.send(response);
    return true;
  }

 private:
  Display* display_ = nullptr;
};

// What another application reads from the clipboard as plain text.
std::optional<std::string> clipboardText() {
  QProcess xclip;
  xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                                        QStringLiteral("-t"), QStringLiteral("UTF8_STRING")});
  // Our own process may own the clipboard: its event loop must serve the read.
  if (!pumpUntil([&] { return xclip.state() == QProcess::NotRunning; }, 20s)) {
    xclip.kill();
    xclip.waitForFinished();
    return std::nullopt;
  }
  if (xclip.exitCode() != 0) return std::nullopt;
  return xclip.readAllStandardOutput().toStdString();
}

class PasteDeliveryDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the X11 desktop session";
    testing::desktopTestApplication();
    portalThread_.start();
    portal_ = std::make_unique<TypingPortal>();
    portal_->moveToThread(&portalThread_);
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("voxlet-typing-portal")));
    ASSERT_TRUE(bus_->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get(),
                                            QDBusConnection::SubPath));
    const QString name = QStringLiteral("org.freedesktop.portal.Desktop");
    EXPECT_TRUE(pumpUntil([&] { return !bus_->interface()->isServiceRegistered(name).value(); }, 20s));
    ASSERT_TRUE(bus_->registerService(name));
  }

  void TearDown() override {
    if (!bus_) return;
    bus_->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"), QDBusConnection::UnregisterTree);
    bus_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("voxlet-typing-portal"));
    portalThread_.quit();
    portalThread_.wait();
  }

  // The user copies `text` in another application, which stays its owner.
  void userCopies(QtPasteboard& pasteboard, const std::string& text) {
    const auto before = pasteboard.changeCount();
    owner_.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                           QStringLiteral("-quiet"), QStringLiteral("-i")});
    ASSERT_TRUE(owner_.waitForStarted());
    owner_.write(text.data(), static_cast<qint64>(text.size()));
    owner_.closeWriteChannel();
    ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before && clipboardText() == text; }, 20s));
  }

  QThread portalThread_;
  std::unique_ptr<TypingPortal> portal_;
  std::unique_ptr<QDBusConnection> bus_;
  QProcess owner_;
};

// The delivery as the app wires it, with auto-copy off, on a keyboard road
// of the desktop's.
struct Delivery {
  QtMainExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  testing::FakeWorkspace workspace;
  std::unique_ptr<PasteService> paste;
  std::unique_ptr<StreamingTranscriptionService> noStreaming;
  std::unique_ptr<ContextStreamService> noContext;
  AppStateDependencies deps;
  std::unique_ptr<TranscriptionDelivery> delivery;

  Delivery(Pasteboard& pasteboard, KeySynthesizer& keys, qint64 targetPid) {
    settings.autoCopyToClipboard = false;
    settings.autoPasteToActiveApp = true;
    workspace.frontmost = RunningApplication{"voxlet-target", "voxlet-target", targetPid};
    paste = std::make_unique<PasteService>(main, keys, workspace);
    deps.main = &main;
    deps.settings = &settings;
    deps.workspace = &workspace;
    deps.pasteboard = &pasteboard;
    deps.pasteService = paste.get();
    delivery = std::make_unique<TranscriptionDelivery>(deps, noStreaming, noContext, [] {});
  }
};

std::unique_ptr<PortalRemoteDesktopSession> portalSession(UserDefaults& defaults) {
  auto session = PortalRemoteDesktopSession::begin(defaults, PortalRemoteDesktopSession::Consent::notKept);
  pumpUntil([&] { return session->state() != PortalRemoteDesktopSession::State::starting; }, 20s);
  return session;
}

class LatePortalPasteDesktopTest : public PasteDeliveryDesktopTest,
                                   public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(LatePortalPasteDesktopTest, TheTargetGetsTheDictationAndTheUserTheirClipboardBack) {
  portal_->late = GetParam();
  QtPasteboard pasteboard;
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  userCopies(pasteboard, "what the user copied");

  UserDefaults defaults;
  auto session = portalSession(defaults);
  ASSERT_EQ(session->state(), PortalRemoteDesktopSession::State::started);
  RemoteDesktopKeySynthesizer keys(*session);
  Delivery road(pasteboard, keys, target.pid());
  road.delivery->deliverTranscription("the dictated words", 1.5);
  EXPECT_TRUE(target.waitForText("the dictated words", 30s))
      << "the target pasted: " << target.lastText().value_or("<nothing>");
  ASSERT_TRUE(pumpUntil([&] { return road.delivery->outcome.get() != DeliveryOutcome::none; }, 30s));
  EXPECT_EQ(road.delivery->outcome.get(), DeliveryOutcome::pasted);
  EXPECT_TRUE(pumpUntil([&] { return clipboardText() == "what the user copied"; }, 20s))
      << "the clipboard holds: " << clipboardText().value_or("<nothing>");
}

INSTANTIATE_TEST_SUITE_P(PortalAnswers, LatePortalPasteDesktopTest, ::testing::Values(0ms, 250ms, 350ms),
                         [](const auto& info) { return "EachKeyLateBy" + std::to_string(info.param.count()) + "ms"; });

// The user did not allow remote control: nothing is typed, the outcome says
// so, and the dictation waits on the clipboard instead of the user's copy.
TEST_F(PasteDeliveryDesktopTest, ARefusedKeyboardTypesNothingAndLeavesTheDictationOnTheClipboard) {
  portal_->refuseStart = true;
  QtPasteboard pasteboard;
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  userCopies(pasteboard, "what the user copied");

  UserDefaults defaults;
  auto session = portalSession(defaults);
  ASSERT_EQ(session->state(), PortalRemoteDesktopSession::State::refused);
  RemoteDesktopKeySynthesizer keys(*session);
  Delivery road(pasteboard, keys, target.pid());
  road.delivery->deliverTranscription("the dictated words", 1.5);
  ASSERT_TRUE(pumpUntil([&] { return road.delivery->outcome.get() != DeliveryOutcome::none; }, 30s));
  EXPECT_EQ(road.delivery->outcome.get(), DeliveryOutcome::pressPaste);
  pumpUntil([] { return false; }, 2s);  // past the time a put-back would have come
  EXPECT_EQ(clipboardText(), "the dictated words");
  EXPECT_EQ(target.lastText(), std::nullopt);
}

std::unique_ptr<MutterRemoteDesktopSession> openMutterSession() {
  auto session = MutterRemoteDesktopSession::start();
  EXPECT_TRUE(session.ok()) << session.error().message;
  if (!session.ok()) return nullptr;
  auto open = std::move(*session);
  EXPECT_TRUE(pumpUntil([&] { return open->isOpen(); }, 20s));
  return open;
}

// GNOME's road: the clipboard and the keys of a remote-desktop session of
// mutter's own, whose answers come when the compositor handled each key; a
// second session is the other application the user copied in.
TEST(GnomePasteDeliveryDesktopTest, TheTargetGetsTheDictationAndTheUserTheirClipboardBack) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --mutter";
  testing::desktopTestApplication();
  if (!MutterRemoteDesktopSession::offered()) GTEST_SKIP() << "needs desktop-session.sh --mutter";
  auto ours = openMutterSession();
  auto theirs = openMutterSession();
  ASSERT_TRUE(ours && theirs);
  RemoteDesktopPasteboard pasteboard(*ours);
  RemoteDesktopPasteboard other(*theirs);
  const auto userText = [&]() -> std::optional<std::string> {
    const auto items = other.items();
    if (items.empty()) return std::nullopt;
    return items.front().data("text/plain");
  };
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  PasteboardItem copied;
  copied.setData("text/plain", "what the user copied");
  EXPECT_EQ(other.writeItems({copied}), PasteboardWrite::took);
  ASSERT_TRUE(pumpUntil([&] { return pasteboard.string() == "what the user copied"; }, 20s));

  RemoteDesktopKeySynthesizer keys(*ours);
  Delivery road(pasteboard, keys, target.pid());
  road.delivery->deliverTranscription("the dictated words", 1.5);
  EXPECT_TRUE(target.waitForText("the dictated words", 30s))
      << "the target pasted: " << target.lastText().value_or("<nothing>");
  ASSERT_TRUE(pumpUntil([&] { return road.delivery->outcome.get() != DeliveryOutcome::none; }, 30s));
  EXPECT_EQ(road.delivery->outcome.get(), DeliveryOutcome::pasted);
  EXPECT_TRUE(pumpUntil([&] { return userText() == "what the user copied"; }, 20s))
      << "the clipboard holds: " << userText().value_or("<nothing>");
}

}  // namespace
}  // namespace voxlet
