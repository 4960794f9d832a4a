// The RemoteDesktop portal road against a portal of our own on the test
// session's bus (the real portal needs a desktop's dialogs): the requests
// and answers, the kept consent, a refusal. Runs inside
// `scripts/desktop-session.sh` (a session bus); skipped elsewhere.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/linux/desktop/portal_remote_desktop_session.h"
#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/user_defaults.h"
#include "support/desktop_target_app.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

constexpr uint32_t kShiftL = 0xffe1, kControlL = 0xffe3, kLowerV = 0x76;

// A portal that allows (or refuses) at once. Answers on the bus's own
// thread, so the code under test may call it blocking from the main thread.
class FakePortal final : public QDBusVirtualObject {
 public:
  uint version = 2;
  uint startAnswer = 0;  // 0 allowed, 1 refused by the user
  QString nextToken = QStringLiteral("token-1");
  // How the press of V is answered: at once, refused (the desktop did not
  // take it), never (the desktop took it but the answer is lost), or late:
  // handled and answered on a thread of the portal's own 1.5 s later, as a
  // busy portal's thread pool does, while the next calls are handled at once.
  enum class Answer { atOnce, refused, never, late };
  Answer vPress = Answer::atOnce;

  struct Seen {
    QVariantMap selectOptions;
    std::vector<std::pair<uint32_t, bool>> keys;
    bool closed = false;
    int sessions = 0;
    bool vPressUnanswered = false;
  };
  // The desktop ends the session (the user revoked it): its Closed signal,
  // and no keys on it any more.
  void endSession(const QDBusConnection& connection) {
    std::lock_guard lock(mutex_);
    seen_.closed = true;
    connection.send(
        QDBusMessage::createSignal(session_, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"))
            << QVariantMap());
  }
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    const auto args = message.arguments();
    std::lock_guard lock(mutex_);
    if (member == QLatin1String("Get")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(version))));
      return true;
    }
    if (member == QLatin1String("Close")) {
      seen_.closed = true;
      connection.send(message.createReply());
      return true;
    }
    if (member == QLatin1String("NotifyKeyboardKeysym")) {
      if (seen_.closed) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                                 QStringLiteral("No such session")));
        return true;
      }
      const auto key = std::make_pair(static_cast<uint32_t>(args.value(2).toInt()), args.value(3).toUInt() == 1);
      if (key == std::make_pair(kLowerV, true) && vPress == Answer::refused) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                 QStringLiteral("Not allowed")));
        return true;
      }
      if (key == std::make_pair(kLowerV, true) && vPress == Answer::late) {
        late_.emplace_back([this, key, reply = message.createReply(), connection] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          std::lock_guard lock(mutex_);
          seen_.keys.push_back(key);
          connection.send(reply);
        });
        return true;
      }
      seen_.keys.push_back(key);
      if (key == std::make_pair(kLowerV, true) && vPress == Answer::never) {
        seen_.vPressUnanswered = true;
        return true;
      }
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
      session_ = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                     .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
      results.insert(QStringLiteral("session_handle"), session_);
      seen_.closed = false;
      ++seen_.sessions;
    } else if (member == QLatin1String("SelectDevices")) {
      seen_.selectOptions = options;
    } else if (member == QLatin1String("Start")) {
      code = startAnswer;
      if (code == 0) {
        results.insert(QStringLiteral("devices"), 1u);
        if (version >= 2) results.insert(QStringLiteral("restore_token"), nextToken);
      }
    } else {
      return false;
    }
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    auto response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                               QStringLiteral("Response"));
    response.setArguments({code, results});
    connection.send(response);
    return true;
  }

  ~FakePortal() override {
    for (auto& thread : late_) thread.join();
  }

 private:
  mutable std::mutex mutex_;
  Seen seen_;
  QString session_;
  std::vector<std::thread> late_;
};

class PortalRemoteDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if ((!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs desktop-session.sh (a session bus)";
    testing::desktopTestApplication();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    thread_.start();
    portal_ = std::make_unique<FakePortal>();
    portal_->moveToThread(&thread_);
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("voxlet-fake-portal")));
    ASSERT_TRUE(bus_->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get(),
                                            QDBusConnection::SubPath));
    // The previous test's process may have gone before the bus daemon let go
    // of its name: on a busy machine that takes a moment.
    const QString name = QStringLiteral("org.freedesktop.portal.Desktop");
    EXPECT_TRUE(testing::pumpUntil([&] { return !bus_->interface()->isServiceRegistered(name).value(); }))
        << "another program holds " << name.toStdString();
    ASSERT_TRUE(bus_->registerService(name));
  }

  void TearDown() override {
    if (!bus_) return;
    bus_->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"), QDBusConnection::UnregisterTree);
    bus_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("voxlet-fake-portal"));
    thread_.quit();
    thread_.wait();
  }

  std::unique_ptr<PortalRemoteDesktopSession> started(
      UserDefaults& defaults, PortalRemoteDesktopSession::Consent consent = PortalRemoteDesktopSession::Consent::kept) {
    auto session = PortalRemoteDesktopSession::begin(defaults, consent);
    EXPECT_TRUE(pumpUntil([&] { return session->state() != PortalRemoteDesktopSession::State::starting; },
                          std::chrono::seconds(20)));
    return session;
  }

  QThread thread_;
  std::unique_ptr<FakePortal> portal_;
  std::unique_ptr<QDBusConnection> bus_;
};

TEST_F(PortalRemoteDesktopTest, TellsThePortalsVersion) {
  for (const uint version : {1u, 2u}) {
    portal_->version = version;
    EXPECT_EQ(PortalRemoteDesktopSession::offeredVersion(), version);
  }
}

// Debian 12's portal on KDE Plasma: no persist mode, no token, and the
// keyboard-only session pastes all the same.
TEST_F(PortalRemoteDesktopTest, AVersionOnePortalStartsAKeyboardOnlySessionAndPastes) {
  portal_->version = 1;
  UserDefaults defaults;
  defaults.set(PortalRemoteDesktopSession::kRestoreTokenKey, "from-a-later-portal");
  auto session = started(defaults, PortalRemoteDesktopSession::Consent::notKept);
  ASSERT_EQ(session->state(), PortalRemoteDesktopSession::State::started);
  const auto select = portal_->seen().selectOptions;
  EXPECT_EQ(select.value(QStringLiteral("types")).toUInt(), 1u);  // the keyboard alone: no dialog on Plasma
  EXPECT_FALSE(select.contains(QStringLiteral("persist_mode")));
  EXPECT_FALSE(select.contains(QStringLiteral("restore_token")));
  EXPECT_EQ(defaults.stringForKey(PortalRemoteDesktopSession::kRestoreTokenKey), "from-a-later-portal");

  RemoteDesktopKeySynthesizer keys(*session);
  keys.pressPasteChord(PasteChord::ControlV);
  ASSERT_TRUE(pumpUntil([&] { return portal_->seen().keys.size() >= 6; }, std::chrono::seconds(20)));
  const std::vector<std::pair<uint32_t, bool>> chord = {
      {kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}};
  const auto seen = portal_->seen().keys;
  const std::vector<std::pair<uint32_t, bool>> last(seen.end() - 4, seen.end());
  EXPECT_EQ(last, chord);
}

TEST_F(PortalRemoteDesktopTest, TheFirstStartAsksKeepsTheConsentAndPastes) {
  UserDefaults defaults;
  auto session = started(defaults);
  ASSERT_EQ(session->state(), PortalRemoteDesktopSession::State::started);
  const auto select = portal_->seen().selectOptions;
  EXPECT_EQ(select.value(QStringLiteral("types")).toUInt() & 1u, 1u);  // the keyboard
  EXPECT_EQ(select.value(QStringLiteral("persist_mode")).toUInt(), 2u);  // until revoked
  EXPECT_FALSE(select.contains(QStringLiteral("restore_token")));
  EXPECT_EQ(defaults.stringForKey(PortalRemoteDesktopSession::kRestoreTokenKey), "token-1");

  RemoteDesktopKeySynthesizer keys(*session);
  std::optional<ChordResult> result;
  keys.pressPasteChord(PasteChord::ControlV, {{}, [&](ChordResult r) { result = r; }});
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(result, ChordResult::delivered);
  ASSERT_TRUE(pumpUntil([&] { return portal_->seen().keys.size() >= 6; }, std::chrono::seconds(20)));
  const std::vector<std::pair<uint32_t, bool>> expected = {
      {kShiftL, true}, {kShiftL, false},  // makes the keyboard before anything counts
      {kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}};
  EXPECT_EQ(portal_->seen().keys, expected);
  session.reset();
  EXPECT_TRUE(pumpUntil([&] { return portal_->seen().closed; }, std::chrono::seconds(20)));
}

TEST_F(PortalRemoteDesktopTest, TheNextStartHandsBackTheKeptConsent) {
  UserDefaults defaults;
  defaults.set(PortalRemoteDesktopSession::kRestoreTokenKey, "token-1");
  portal_->nextToken = QStringLiteral("token-2");
  auto session = started(defaults);
  ASSERT_EQ(session->state(), PortalRemoteDesktopSession::State::started);
  EXPECT_EQ(portal_->seen().selectOptions.value(QStringLiteral("restore_token")).toString(),
            QStringLiteral("token-1"));
  EXPECT_EQ(defaults.stringForKey(PortalRemoteDesktopSession::kRestoreTokenKey), "token-2");
}

TEST_F(PortalRemoteDesktopTest, ARefusalSendsNoKeysAndForgetsTheConsent) {
  UserDefaults defaults;
  defaults.set(PortalRemoteDesktopSession::kRestoreTokenKey, "revoked");
  portal_->startAnswer = 1;
  auto session = started(defaults);
  EXPECT_EQ(session->state(), PortalRemoteDesktopSession::State::refused);
  session->send({{kLowerV, true}});
  RemoteDesktopKeySynthesizer keys(*session);
  std::optional<ChordResult> result;
  keys.pressPasteChord(PasteChord::ControlV, {{}, [&](ChordResult r) { result = r; }});
  EXPECT_EQ(result, ChordResult::dropped) << "a paste that never went out must not count as pasted";
  EXPECT_TRUE(portal_->seen().keys.empty());
  EXPECT_FALSE(defaults.stringForKey(PortalRemoteDesktopSession::kRestoreTokenKey).has_value());
}

TEST_F(PortalRemoteDesktopTest, ARequestEndedOtherwiseKeepsTheConsent) {
  UserDefaults defaults;
  defaults.set(PortalRemoteDesktopSession::kRestoreTokenKey, "kept");
  portal_->startAnswer = 2;  // neither allowed nor refused by the user
  auto session = started(defaults);
  EXPECT_EQ(session->state(), PortalRemoteDesktopSession::State::refused);
  EXPECT_EQ(defaults.stringForKey(PortalRemoteDesktopSession::kRestoreTokenKey), "kept");
}

TEST_F(PortalRemoteDesktopTest, AfterTheDesktopEndedTheSessionTheNextPasteStartsANewOne) {
  UserDefaults defaults;
  auto session = started(defaults);
  ASSERT_EQ(session->state(), PortalRemoteDesktopSession::State::started);
  RemoteDesktopKeySynthesizer keys(*session);
  ASSERT_TRUE(pumpUntil([&] { return portal_->seen().keys.size() == 2; }, std::chrono::seconds(20)));
  portal_->endSession(*bus_);
  ASSERT_TRUE(pumpUntil([&] { return session->state() != PortalRemoteDesktopSession::State::started; },
                        std::chrono::seconds(20)));
  // This paste finds no session: it starts one, and says it pasted nothing
  // (the text stays on the clipboard).
  std::optional<ChordResult> result;
  keys.pressPasteChord(PasteChord::ControlV, {{}, [&](ChordResult r) { result = r; }});
  EXPECT_EQ(result, ChordResult::dropped);
  ASSERT_TRUE(pumpUntil([&] { return session->state() == PortalRemoteDesktopSession::State::started; },
                        std::chrono::seconds(20)));
  EXPECT_EQ(portal_->seen().sessions, 2);
  keys.pressPasteChord(PasteChord::ControlV);
  // Each session's lone Shift, then the chord.
  ASSERT_TRUE(pumpUntil([&] { return portal_->seen().keys.size() >= 8; }, std::chrono::seconds(20)))
      << ::testing::PrintToString(portal_->seen().keys);
  const std::vector<std::pair<uint32_t, bool>> chord = {
      {kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}};
  const auto seen = portal_->seen().keys;
  const std::vector<std::pair<uint32_t, bool>> last(seen.end() - 4, seen.end());
  EXPECT_EQ(last, chord);
}

// Every key pressed gets its release, however the chord was cut short; a
// chord whose V never went down types nothing but lets Control go.
struct CutChord {
  const char* name;
  FakePortal::Answer vPress;
  enum class Then { waitOutTheAnswer, quit, endTheSession } then;
  std::vector<std::pair<uint32_t, bool>> expected;  // after the session's lone Shift
  std::optional<ChordResult> result;                // what the chord's caller hears (none: nothing)

  friend void PrintTo(const CutChord& chord, std::ostream* out) { *out << chord.name; }
};

class PortalChordCutShortTest : public PortalRemoteDesktopTest, public ::testing::WithParamInterface<CutChord> {};

TEST_P(PortalChordCutShortTest, LeavesNoKeyDown) {
  const auto& chordCase = GetParam();
  portal_->vPress = chordCase.vPress;
  UserDefaults defaults;
  auto session = started(defaults);
  ASSERT_EQ(session->state(), PortalRemoteDesktopSession::State::started);
  ASSERT_TRUE(pumpUntil([&] { return portal_->seen().keys.size() == 2; }, std::chrono::seconds(20)));
  RemoteDesktopKeySynthesizer keys(*session);
  std::optional<ChordResult> result;
  keys.pressPasteChord(PasteChord::ControlV, {{}, [&](ChordResult r) { result = r; }});
  switch (chordCase.then) {
    case CutChord::Then::waitOutTheAnswer:
      break;
    case CutChord::Then::quit:
      ASSERT_TRUE(pumpUntil([&] { return portal_->seen().vPressUnanswered; }, std::chrono::seconds(20)));
      session.reset();
      break;
    case CutChord::Then::endTheSession:
      ASSERT_TRUE(pumpUntil([&] { return portal_->seen().vPressUnanswered; }, std::chrono::seconds(20)));
      portal_->endSession(*bus_);
      ASSERT_TRUE(pumpUntil([&] { return session->state() != PortalRemoteDesktopSession::State::started; },
                            std::chrono::seconds(20)));
      // The next paste starts a new session (and stays on the clipboard).
      keys.pressPasteChord(PasteChord::ControlV);
      break;
  }
  std::vector<std::pair<uint32_t, bool>> expected = {{kShiftL, true}, {kShiftL, false}};
  expected.insert(expected.end(), chordCase.expected.begin(), chordCase.expected.end());
  pumpUntil([&] { return portal_->seen().keys.size() >= expected.size() && result == chordCase.result; },
            std::chrono::seconds(20));
  EXPECT_EQ(portal_->seen().keys, expected);
  EXPECT_EQ(result, chordCase.result);
}

INSTANTIATE_TEST_SUITE_P(
    PortalRemoteDesktop, PortalChordCutShortTest,
    ::testing::Values(
        CutChord{"VRefused", FakePortal::Answer::refused, CutChord::Then::waitOutTheAnswer,
                 {{kControlL, true}, {kControlL, false}}, ChordResult::dropped},
        CutChord{"VUnanswered", FakePortal::Answer::never, CutChord::Then::waitOutTheAnswer,
                 {{kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}}, ChordResult::dropped},
        // A press handled late on another of the portal's threads: its
        // release waits for its answer, and the chord went whole.
        CutChord{"VAnsweredLate", FakePortal::Answer::late, CutChord::Then::waitOutTheAnswer,
                 {{kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}}, ChordResult::delivered},
        CutChord{"QuitWhileVUnanswered", FakePortal::Answer::never, CutChord::Then::quit,
                 {{kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}}, std::nullopt},
        // The releases go first on the next session, before its own Shift.
        CutChord{"SessionEndedWhileVUnanswered",
                 FakePortal::Answer::never,
                 CutChord::Then::endTheSession,
                 {{kControlL, true},
                  {kLowerV, true},
                  {kLowerV, false},
                  {kControlL, false},
                  {kShiftL, true},
                  {kShiftL, false}},
                 ChordResult::dropped}),
    [](const ::testing::TestParamInfo<CutChord>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxlet
