// GNOME's remote-desktop road against a compositor of our own on the test
// session's bus, which can hang or end a session at a chosen moment (a real
// mutter does neither on cue). Runs inside `scripts/desktop-session.sh` (a
// session bus, no mutter); skipped elsewhere.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QThread>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>

#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/linux/desktop/remote_desktop_pasteboard.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"
#include "support/log_capture.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

constexpr uint32_t kShiftL = 0xffe1, kControlL = 0xffe3, kLowerV = 0x76;
}  // namespace

void PrintTo(const RemoteKey& key, std::ostream* os) {
  *os << std::hex << "0x" << key.keysym << std::dec << (key.pressed ? " down" : " up");
}

namespace {

const QString kRoot = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");

// Answers on the bus's own thread. Holds CreateSession unanswered while
// `hold` is set, ends a session after it took `endAfterKeys` keys (or at
// once, without a word), answers a chosen key as a call left unanswered,
// announces the clipboard's owner to each session that enables its
// clipboard, as mutter does, and leaves every SelectionRead unanswered.
class FakeMutter final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Answers the held CreateSession.
  void release(const QDBusConnection& connection) {
    std::lock_guard lock(mutex_);
    holding_ = false;
    if (held_) connection.send(created(*held_));
    held_.reset();
  }
  void endSessionAfterKeys(int keys) {
    std::lock_guard lock(mutex_);
    endAfterKeys_ = keys;
  }
  bool createAsked() const {
    std::lock_guard lock(mutex_);
    return held_.has_value() || sessions_ > 0;
  }
  bool createHeld() const {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }
  int sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // The session is gone: calls find nothing there, and no Closed is said.
  void endSessionSilently(int session) {
    std::lock_guard lock(mutex_);
    ended_.insert({session, true});
  }
  // The `n`th key from now gets the error of a call that was never answered.
  void leaveKeyUnanswered(int n) {
    std::lock_guard lock(mutex_);
    unansweredIn_ = n;
  }
  // Another application copies: every live session hears of it, and so does
  // each session that enables its clipboard later.
  void copyElsewhere(const QDBusConnection& connection, const QStringList& mimeTypes) {
    std::lock_guard lock(mutex_);
    owner_ = mimeTypes;
    for (int session = 1; session <= sessions_; ++session)
      if (!ended_.count(session) && enabled_.count(session)) announce(connection, session, owner_, false);
  }
  // This session takes the clipboard.
  void announceOurs(const QDBusConnection& connection, int session, const QStringList& mimeTypes) {
    std::lock_guard lock(mutex_);
    announce(connection, session, mimeTypes, true);
  }
  // Another client takes the clipboard with these types.
  void announceOwner(const QDBusConnection& connection, int session, const QStringList& mimeTypes) {
    announce(connection, session, mimeTypes, false);
  }
  static void announce(const QDBusConnection& connection, int session, const QStringList& mimeTypes, bool ours) {
    auto signal = QDBusMessage::createSignal(kRoot + QStringLiteral("/Session/%1").arg(session),
                                             QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"),
                                             QStringLiteral("SelectionOwnerChanged"));
    QVariantMap options;
    options.insert(QStringLiteral("mime-types"), mimeTypes);
    options.insert(QStringLiteral("session-is-owner"), ours);
    signal << options;
    connection.send(signal);
  }
  // The types of each SetSelection, in order (empty: the selection given up).
  std::vector<QStringList> selections() const {
    std::lock_guard lock(mutex_);
    return selections_;
  }
  bool selectionReadAsked() const {
    std::lock_guard lock(mutex_);
    return selectionReads_ > 0;
  }
  // The keys each session took, by session number (1, 2, …).
  std::map<int, std::vector<RemoteKey>> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    std::lock_guard lock(mutex_);
    const QString member = message.member();
    if (message.path() == kRoot) {
      if (member != QLatin1String("CreateSession")) return false;
      if (holding_) held_ = message;
      else connection.send(created(message));
      return true;
    }
    const int session = message.path().section(QLatin1Char('/'), -1).toInt();
    if (session <= 0 || session > sessions_ || ended_.count(session)) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                               QStringLiteral("No such session")));
      return true;
    }
    if (member == QLatin1String("NotifyKeyboardKeysym")) {
      if (unansweredIn_ > 0 && --unansweredIn_ == 0) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                                 QStringLiteral("Did not receive a reply")));
        return true;
      }
      const auto args = message.arguments();
      keys_[session].push_back({args.value(0).toUInt(), args.value(1).toBool()});
      if (endAfterKeys_ > 0 && --endAfterKeys_ == 0) ended_.insert({session, true});
    } else if (member == QLatin1String("EnableClipboard")) {
      enabled_.insert(session);
      // mutter announces the owner before it answers.
      if (!owner_.isEmpty()) announce(connection, session, owner_, false);
    } else if (member == QLatin1String("SetSelection")) {
      const auto options = qdbus_cast<QVariantMap>(message.arguments().value(0));
      selections_.push_back(qdbus_cast<QStringList>(options.value(QStringLiteral("mime-types"))));
    } else if (member == QLatin1String("Stop")) {
      ended_.insert({session, true});
    } else if (member == QLatin1String("SelectionRead")) {
      ++selectionReads_;
      return true;  // a compositor that never hands over the pipe
    }
    connection.send(message.createReply());
    return true;
  }

 private:
  QDBusMessage created(const QDBusMessage& call) {
    ++sessions_;
    return call.createReply(QVariant::fromValue(QDBusObjectPath(kRoot + QStringLiteral("/Session/%1").arg(sessions_))));
  }

  mutable std::mutex mutex_;
  bool holding_ = false;
  std::optional<QDBusMessage> held_;
  int sessions_ = 0;
  int endAfterKeys_ = 0;
  int selectionReads_ = 0;
  int unansweredIn_ = 0;
  QStringList owner_;
  std::set<int> enabled_;
  std::map<int, bool> ended_;
  std::map<int, std::vector<RemoteKey>> keys_;
  std::vector<QStringList> selections_;
};

class MutterRemoteDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if ((!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs desktop-session.sh (a session bus)";
    testing::desktopTestApplication();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    if (MutterRemoteDesktopSession::offered()) GTEST_SKIP() << "a real GNOME remote desktop owns the name";
    thread_.start();
    mutter_ = std::make_unique<FakeMutter>();
    mutter_->moveToThread(&thread_);
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("voxlet-fake-mutter")));
    ASSERT_TRUE(bus_->registerVirtualObject(kRoot, mutter_.get(), QDBusConnection::SubPath));
    ASSERT_TRUE(bus_->registerService(QString::fromLatin1(MutterRemoteDesktopSession::kServiceName)));
  }

  void TearDown() override {
    if (!bus_) return;
    bus_->unregisterService(QString::fromLatin1(MutterRemoteDesktopSession::kServiceName));
    bus_->unregisterObject(kRoot, QDBusConnection::UnregisterTree);
    bus_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("voxlet-fake-mutter"));
    thread_.quit();
    thread_.wait();
  }

  // The keys a session took after the lone Shift that makes its keyboard.
  std::vector<RemoteKey> chordOn(int session) const {
    auto keys = mutter_->keys()[session];
    const std::vector<RemoteKey> priming = {{kShiftL, true}, {kShiftL, false}};
    if (keys.size() >= 2 && std::vector<RemoteKey>(keys.begin(), keys.begin() + 2) == priming)
      keys.erase(keys.begin(), keys.begin() + 2);
    return keys;
  }

  QThread thread_;
  std::unique_ptr<FakeMutter> mutter_;
  std::unique_ptr<QDBusConnection> bus_;
};

const std::vector<RemoteKey> kControlV = {{kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}};

TEST_F(MutterRemoteDesktopTest, AHungCompositorHoldsNothingUpAndKeysGoOutOnceItAnswers) {
  mutter_->hold();
  auto session = MutterRemoteDesktopSession::start();
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(pumpUntil([&] { return mutter_->createAsked(); }));
  EXPECT_FALSE((*session)->isOpen());
  RemoteDesktopKeySynthesizer keys(**session);
  keys.pressPasteChord(PasteChord::ControlV);
  EXPECT_TRUE(mutter_->keys().empty());

  mutter_->release(*bus_);
  ASSERT_TRUE(pumpUntil([&] { return chordOn(1).size() >= kControlV.size(); }));
  EXPECT_TRUE((*session)->isOpen());
  EXPECT_EQ(chordOn(1), kControlV);
}

TEST_F(MutterRemoteDesktopTest, AChordTheCompositorCutShortGoesOutWholeOnTheNextSession) {
  auto session = MutterRemoteDesktopSession::start();
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(pumpUntil([&] { return mutter_->keys()[1].size() == 2; }));
  // Session 1 takes the chord's Control, then ends.
  mutter_->endSessionAfterKeys(1);
  RemoteDesktopKeySynthesizer keys(**session);
  keys.pressPasteChord(PasteChord::ControlV);
  ASSERT_TRUE(pumpUntil([&] { return chordOn(2).size() >= kControlV.size(); }))
      << "keys on session 2: " << chordOn(2).size();
  EXPECT_EQ(chordOn(2), kControlV);
  EXPECT_EQ(chordOn(1), std::vector<RemoteKey>{kControlV.front()});
}

// A session that ends under a chord (or a key it leaves unanswered) after
// the V went out: the target pasted, or may have, so the chord never goes
// again on a new session; only what is known to have pasted counts as
// delivered, and a key left pressed is let go of.
TEST_F(MutterRemoteDesktopTest, AChordWhoseVWentOutIsNeverSentAgain) {
  struct Case {
    const char* name;
    int endAfterKeys;   // of the chord; 0: the session stays
    int unansweredKey;  // the chord's nth key; 0: all answered
    std::vector<RemoteKey> first;
    ChordResult result;
  };
  const RemoteKey ctrlDown{kControlL, true}, vDown{kLowerV, true}, vUp{kLowerV, false}, ctrlUp{kControlL, false};
  const Case cases[] = {
      {"the session ends after the V's press", 2, 0, {ctrlDown, vDown}, ChordResult::delivered},
      {"the session ends after the V's release", 3, 0, {ctrlDown, vDown, vUp}, ChordResult::delivered},
      {"the V's press is left unanswered: whether it pasted is not known", 0, 2, {ctrlDown, vUp, ctrlUp},
       ChordResult::dropped},
      {"Control's release is left unanswered: it is let go of again", 0, 4, {ctrlDown, vDown, vUp, ctrlUp},
       ChordResult::delivered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the start: the compositor may answer it at once.
    const int first = mutter_->sessions() + 1;
    auto session = MutterRemoteDesktopSession::start();
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE(pumpUntil([&] { return mutter_->keys()[first].size() == 2; }));
    if (c.endAfterKeys > 0) mutter_->endSessionAfterKeys(c.endAfterKeys);
    if (c.unansweredKey > 0) mutter_->leaveKeyUnanswered(c.unansweredKey);
    RemoteDesktopKeySynthesizer keys(**session);
    std::optional<ChordResult> result;
    keys.pressPasteChord(PasteChord::ControlV, {{}, [&](ChordResult r) { result = r; }});
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.result);
    if (c.endAfterKeys == 0) {
      // The release sent again comes after the chord's own answers.
      pumpUntil([&] { return chordOn(first).size() >= c.first.size(); });
    }
    EXPECT_EQ(chordOn(first), c.first);
    EXPECT_TRUE(chordOn(first + 1).empty()) << "sent again on a new session: " << chordOn(first + 1).size() << " keys";
  }
}

// The keys wait for a session to be set up (again, when GNOME ended ours
// unseen) and for the keyboard to settle: a copy the user makes meanwhile
// is what they would paste, so they go only if the caller's content is
// still on the clipboard when they are about to go out.
TEST_F(MutterRemoteDesktopTest, ACopyMadeWhileTheKeysWaitForASessionStopsThem) {
  QtMainExecutor main;
  setMainExecutor(&main);
  struct Case {
    const char* name;
    bool endedUnseen;  // else: the first session is still being set up
    bool copy;
    ChordResult result;
  };
  const Case cases[] = {
      {"GNOME ended our session unseen; a copy while the next one starts", true, true, ChordResult::cancelled},
      {"a copy while the session is being set up", false, true, ChordResult::cancelled},
      {"nothing copied while the session is being set up", false, false, ChordResult::delivered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mutter_->copyElsewhere(*bus_, {});
    const int before = mutter_->sessions();
    if (!c.endedUnseen) mutter_->hold();
    auto session = MutterRemoteDesktopSession::start();
    ASSERT_TRUE(session.ok()) << session.error().message;
    RemoteDesktopPasteboard pasteboard(**session);
    int keysOn = before + 1;
    if (c.endedUnseen) {
      ASSERT_TRUE(pumpUntil([&] { return mutter_->keys()[before + 1].size() == 2; }));
      // Our text is on the clipboard; then the session goes without a word.
      mutter_->announceOurs(*bus_, before + 1, {QStringLiteral("text/plain;charset=utf-8")});
      ASSERT_TRUE(pumpUntil([&] { return (*session)->owner().ours; }));
      mutter_->endSessionSilently(before + 1);
      mutter_->hold();
      keysOn = before + 2;
    } else {
      ASSERT_TRUE(pumpUntil([&] { return mutter_->createHeld(); }));
    }
    const auto ours = pasteboard.changeCount();
    RemoteDesktopKeySynthesizer keys(**session);
    std::optional<ChordResult> result;
    keys.pressPasteChord(PasteChord::ControlV, {[&] { return pasteboard.changeCount() == ours; },
                                                [&](ChordResult r) { result = r; }});
    ASSERT_TRUE(pumpUntil([&] { return mutter_->createHeld(); }));
    if (c.copy) mutter_->copyElsewhere(*bus_, {QStringLiteral("text/plain;charset=utf-8")});
    mutter_->release(*bus_);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.result);
    if (c.result == ChordResult::delivered) EXPECT_EQ(chordOn(keysOn), kControlV);
    else EXPECT_TRUE(chordOn(keysOn).empty()) << "the chord went out over the user's copy";
  }
  setMainExecutor(nullptr);
}

// A write the compositor did not confirm within its limit is withdrawn: the
// selection is given up after the offer, and should the compositor take the
// offer late, nothing of it is ours to show, so it cannot land after the
// caller was told it did not.
TEST_F(MutterRemoteDesktopTest, AWriteNotConfirmedInTimeIsWithdrawn) {
  QtMainExecutor main;
  setMainExecutor(&main);
  {
    auto session = MutterRemoteDesktopSession::start();
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE(pumpUntil([&] { return (*session)->isOpen(); }));
    RemoteDesktopPasteboard pasteboard(**session);
    // This compositor answers the call but never announces the new owner.
    EXPECT_EQ(pasteboard.setString("too late"), PasteboardWrite::failed);
    ASSERT_TRUE(pumpUntil([&] { return mutter_->selections().size() >= 2; }))
        << mutter_->selections().size() << " selections set";
    const auto selections = mutter_->selections();
    EXPECT_FALSE(selections.front().isEmpty());
    EXPECT_TRUE(selections.back().isEmpty()) << "the offer was not given up";
    mutter_->announceOurs(*bus_, 1, selections.front());
    ASSERT_TRUE(pumpUntil([&] { return (*session)->owner().ours; }));
    EXPECT_TRUE(pasteboard.items().empty());
  }
  setMainExecutor(nullptr);
}

// A read of another client's clipboard keeps to the one budget of a read,
// however long the compositor takes to hand over the pipe.
TEST_F(MutterRemoteDesktopTest, AClipboardReadTheCompositorNeverAnswersEndsWithinTheReadsBudget) {
  QtMainExecutor main;
  setMainExecutor(&main);
  {
    auto session = MutterRemoteDesktopSession::start();
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE(pumpUntil([&] { return (*session)->isOpen(); }));
    RemoteDesktopPasteboard pasteboard(**session);
    mutter_->announceOwner(*bus_, 1, {QStringLiteral("text/plain;charset=utf-8")});
    ASSERT_TRUE(pumpUntil([&] { return !(*session)->owner().mimeTypes.empty(); }));

    std::optional<std::vector<PasteboardItem>> read;
    spawn(main, pasteboard.readItems({std::string(pasteboard_types::plainText)}),
          [&](std::vector<PasteboardItem> items) { read = std::move(items); });
    EXPECT_TRUE(pumpUntil([&] { return read.has_value(); }, kClipboardReadLimit + std::chrono::milliseconds(1500)))
        << "the read outlasted its budget";
    EXPECT_TRUE(mutter_->selectionReadAsked());
    pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(20));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->empty());
  }
  setMainExecutor(nullptr);
}

// Until a session is open nothing says who owns the clipboard: a whole read
// waits for one within its budget, and answers held with nothing read when
// none opened by then, never empty (which the put-back after a paste would
// clear); once open, the compositor's word counts.
TEST_F(MutterRemoteDesktopTest, TheClipboardIsUnknownNotEmptyUntilASessionIsOpen) {
  QtMainExecutor main;
  setMainExecutor(&main);
  {
    mutter_->hold();
    auto session = MutterRemoteDesktopSession::start();
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE(pumpUntil([&] { return mutter_->createAsked(); }));
    RemoteDesktopPasteboard pasteboard(**session);
    const auto readWhole = [&] {
      std::optional<PasteboardSnapshot> snapshot;
      spawn(main, pasteboard.readAll(), [&](PasteboardSnapshot read) { snapshot = std::move(read); });
      EXPECT_TRUE(pumpUntil([&] { return snapshot.has_value(); }));
      return snapshot.value_or(PasteboardSnapshot{});
    };

    const auto opening = readWhole();
    EXPECT_TRUE(opening.held) << "read as an empty clipboard";
    EXPECT_TRUE(opening.items.empty());

    // A read begun while the session is being set up answers once it is.
    std::optional<PasteboardSnapshot> waiting;
    spawn(main, pasteboard.readAll(), [&](PasteboardSnapshot read) { waiting = std::move(read); });
    mutter_->release(*bus_);
    ASSERT_TRUE(pumpUntil([&] { return waiting.has_value(); }));
    EXPECT_TRUE((*session)->isOpen());
    EXPECT_FALSE(waiting->held) << "the compositor announced no owner";
    EXPECT_FALSE(readWhole().held) << "the compositor announced no owner";
  }
  setMainExecutor(nullptr);
}

// An owner of a great many types, announced as a bare list: the session
// keeps the first 1024 and a read asks for no more; what both left out is
// told in one line each, not one per type.
TEST_F(MutterRemoteDesktopTest, AnOwnerOfManyTypesCostsOneLogLineNotOnePerType) {
  QtMainExecutor main;
  setMainExecutor(&main);
  {
    auto session = MutterRemoteDesktopSession::start();
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE(pumpUntil([&] { return (*session)->isOpen(); }));
    RemoteDesktopPasteboard pasteboard(**session);
    QStringList types = {QStringLiteral("text/plain;charset=utf-8")};
    for (int i = 1; i < 5000; ++i) types << QStringLiteral("application/x-many-%1").arg(i, 4, 10, QLatin1Char('0'));
    testing::LogCapture logs;
    mutter_->announceOwner(*bus_, 1, types);
    ASSERT_TRUE(pumpUntil([&] { return !(*session)->owner().mimeTypes.empty(); }));
    EXPECT_EQ((*session)->owner().mimeTypes.size(), 1024u);
    EXPECT_EQ((*session)->owner().mimeTypes.back(), "application/x-many-1023");

    // The compositor answers no read: the first type takes the read's whole
    // budget, and every later one is left out.
    std::optional<PasteboardSnapshot> read;
    spawn(main, pasteboard.readAll(), [&](PasteboardSnapshot snapshot) { read = std::move(snapshot); });
    ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(read->held);
    EXPECT_TRUE(read->items.empty());
    size_t naming = 0;
    std::string named;
    for (const auto& line : logs.lines()) {
      if (line.find("application/x-many-") == std::string::npos) continue;
      ++naming;
      named += line + "\n";
    }
    EXPECT_EQ(naming, 2u);
    EXPECT_TRUE(logs.contains("The clipboard's owner offers 5000 types: only the first 1024 are read; left out: 3976 types "
                              "(\"application/x-many-1024\", \"application/x-many-1025\", \"application/x-many-1026\" "
                              "and 3973 more)"));
    // Each with its own reason: the first were not handed over (how many
    // depends on when the budget ran out), the rest found the budget spent.
    EXPECT_TRUE(logs.contains("Clipboard read left out 1024 types: ")) << named;
    EXPECT_TRUE(logs.contains("(\"text/plain;charset=utf-8\"")) << named;
    EXPECT_TRUE(logs.contains("did not hand the clipboard over in time")) << named;
    EXPECT_TRUE(logs.contains(" more): the read's limit is spent")) << named;
  }
  setMainExecutor(nullptr);
}

}  // namespace
}  // namespace voxlet
