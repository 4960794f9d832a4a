#pragma once
// The desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop):
// the keyboard road of Wayland desktops whose compositor offers no virtual
// keyboard to us directly (KDE Plasma; GNOME through its portal backend).
//
// Version 2 of the portal keeps consents: it asks the user once, in its own
// dialog, whether Voxlet may control the keyboard; the answer is kept with
// the restore token the portal hands back (persist mode "until revoked"),
// stored in the user defaults under kRestoreTokenKey, so later starts ask
// nothing. Version 1 (Debian 12's portal on KDE Plasma) has neither persist
// mode nor token: each start asks anew where the desktop asks at all (Plasma
// 5.27 grants a keyboard-only session without a dialog). Starting never
// blocks: the session is set up by the portal's answers, which come as
// signals; keys sent before the user allowed it are dropped with a log line.
//
// The desktop may end the session (the user revoked it): the next keys start
// a new one, which asks the user again where the consent is gone. A refusal
// by the user forgets the kept consent; a request the portal ended otherwise
// keeps it for the next start.
//
// This portal version has no clipboard: the clipboard stays on its own road.
//
// Every key that may have been pressed gets its release: after a key the
// portal refused or left unanswered, the keys not yet sent are dropped but
// the releases of the keys already pressed still go (a chord cut short types
// nothing and holds nothing down); releases left when the desktop ended the
// session go first on the next one, and the destructor sends the ones still
// owed before it closes the session. A key goes only once the one before it
// was answered (or its answer timed out): the portal may handle calls on
// threads of its own, and a release that overtook its press would leave the
// key held. A release left unanswered stays owed.
//
// Main thread only.

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/observable.h"

namespace voxlet {

class UserDefaults;

class PortalRemoteDesktopSession final : public QObject, public RemoteDesktopKeyboard {
  Q_OBJECT

 public:
  static constexpr const char* kRestoreTokenKey = "remoteDesktopRestoreToken";
  static constexpr uint32_t kKeyboard = 1;      // device types
  static constexpr uint32_t kUntilRevoked = 2;  // persist modes
  // Keys sent right after the compositor made our keyboard are lost.
  static constexpr std::chrono::milliseconds kSettleTime{150};
  // A key the portal has not answered by then is taken as lost (and, if it
  // was a press, as possibly pressed all the same). Long, as the portal may
  // still be handling it, and nothing may overtake it meanwhile.
  static constexpr std::chrono::milliseconds kKeyTimeout{5000};
  // At quit, what is still owed goes within this.
  static constexpr std::chrono::milliseconds kQuitReleaseTime{1000};

  // The first version whose sessions can be restored without asking again.
  static constexpr uint32_t kKeepsConsentsSince = 2;

  enum class State { starting, started, refused, ended };
  // Whether the session asks the portal to keep the user's answer.
  enum class Consent { kept, notKept };

  // The version of the RemoteDesktop portal on the bus, 0 when there is
  // none. May start the portal service (D-Bus activation).
  static uint32_t offeredVersion(QDBusConnection bus = QDBusConnection::sessionBus());

  // Creates the session, selects the keyboard and starts it; returns at once.
  static std::unique_ptr<PortalRemoteDesktopSession> begin(UserDefaults& defaults, Consent consent,
                                                           QDBusConnection bus = QDBusConnection::sessionBus());
  ~PortalRemoteDesktopSession() override;

  State state() const { return state_; }
  // Notified on the main thread when the state changes.
  Signal<State> stateChanged;

  // Waits out kSettleTime after the start first. `done` learns whether the
  // portal took every key (dropped at once while there is no session).
  void send(std::vector<RemoteKey> keys, ChordCallbacks callbacks = {}) override;

 private slots:
  void response(uint code, const QVariantMap& results);
  void closed(const QVariantMap& details);

 private:
  enum class Step { createSession, selectDevices, start };

  PortalRemoteDesktopSession(UserDefaults& defaults, Consent consent, QDBusConnection bus);
  void createSession();
  void forgetSession();
  // Calls `method` with a fresh request token and waits for its Response.
  void request(Step step, const QString& method, QVariantList args, QVariantMap options);
  void fail(const std::string& why);
  // The keys of one send(), and whom to tell how it went.
  struct Batch {
    std::function<void(bool sent)> sent;
    bool failed = false;
  };
  struct QueuedKey {
    RemoteKey key;
    std::shared_ptr<Batch> batch;  // none for keys of our own (the lone Shift, owed releases)
    bool last = false;             // the batch is told once this one is answered or dropped
  };
  void sendInOrder(std::vector<RemoteKey> keys, std::function<void(bool sent)> sent = {});
  void sendNextKey();
  // After a key failed, the keys queued behind it go too (but releases
  // owed) when `cut` says so.
  enum class CutQueue { no, yes };
  void keyAnswered(const QueuedKey& key, const QDBusPendingCallWatcher& call, CutQueue cut);
  void tell(const std::shared_ptr<Batch>& batch, bool sent);
  // Drops every key not yet sent but the releases of keys that may be down.
  void keepOnlyOwedReleases();
  // Queues the release of each key that may be down and has none queued.
  void queueOwedReleases();
  // At the end: waits for the key in flight, then sends the releases owed,
  // one after another, within kQuitReleaseTime.
  void releaseOwedKeysNow();

  UserDefaults& defaults_;
  const Consent consent_;
  QDBusConnection bus_;
  QString session_;
  // Keys waiting for the one in flight to be answered (GUI thread).
  std::deque<QueuedKey> pendingKeys_;
  QPointer<QDBusPendingCallWatcher> keyInFlight_;
  // Keys whose press was sent (answered or not) and whose release has not
  // gone out or was refused, in the order they were pressed.
  std::vector<uint32_t> down_;
  bool ending_ = false;  // in the destructor: answers send nothing further
  QString requestPath_;
  Step step_ = Step::createSession;
  State state_ = State::starting;
  int tokens_ = 0;
  std::chrono::steady_clock::time_point keyboardSince_{};
};

}  // namespace voxlet
