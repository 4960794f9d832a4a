#include "platform/linux/desktop/portal_remote_desktop_session.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <algorithm>
#include <thread>

#include "platform/log.h"
#include "platform/user_defaults.h"

namespace voxlet {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
constexpr int kProbeTimeoutMs = 3000;
constexpr uint32_t kShiftL = 0xffe1;

// The portal answers on a Request object whose path it derives from our bus
// name and the token we chose; subscribing before the call means no answer
// can slip by.
QString requestPath(const QDBusConnection& bus, const QString& token) {
  QString sender = bus.baseService();
  if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

QString pathOf(const QVariant& value) {
  if (value.canConvert<QDBusObjectPath>()) {
    const QString path = qvariant_cast<QDBusObjectPath>(value).path();
    if (!path.isEmpty()) return path;
  }
  return value.toString();
}

}  // namespace

uint32_t PortalRemoteDesktopSession::offeredVersion(QDBusConnection bus) {
  auto message = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("Get"));
  message.setArguments({kInterface, QStringLiteral("version")});
  const QDBusMessage reply = bus.call(message, QDBus::Block, kProbeTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toUInt();
}

std::unique_ptr<PortalRemoteDesktopSession> PortalRemoteDesktopSession::begin(UserDefaults& defaults, Consent consent,
                                                                               QDBusConnection bus) {
  std::unique_ptr<PortalRemoteDesktopSession> session(new PortalRemoteDesktopSession(defaults, consent, bus));
  session->createSession();
  return session;
}

void PortalRemoteDesktopSession::createSession() {
  QVariantMap options;
  options.insert(QStringLiteral("session_handle_token"), QStringLiteral("voxlet_session%1").arg(tokens_ + 1));
  request(Step::createSession, QStringLiteral("CreateSession"), {}, options);
}

void PortalRemoteDesktopSession::forgetSession() {
  if (session_.isEmpty()) return;
  bus_.disconnect(kService, session_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(closed(QVariantMap)));
  session_.clear();
}

PortalRemoteDesktopSession::PortalRemoteDesktopSession(UserDefaults& defaults, Consent consent, QDBusConnection bus)
    : defaults_(defaults), consent_(consent), bus_(std::move(bus)) {}

PortalRemoteDesktopSession::~PortalRemoteDesktopSession() {
  releaseOwedKeysNow();
  if (!requestPath_.isEmpty())
    bus_.disconnect(kService, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
                    SLOT(response(uint, QVariantMap)));
  if (!session_.isEmpty()) {
    auto close = QDBusMessage::createMethodCall(kService, session_, kSessionInterface, QStringLiteral("Close"));
    forgetSession();
    bus_.send(close);
  }
}

void PortalRemoteDesktopSession::request(Step step, const QString& method, QVariantList args, QVariantMap options) {
  if (!requestPath_.isEmpty())
    bus_.disconnect(kService, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
                    SLOT(response(uint, QVariantMap)));
  step_ = step;
  const QString token = QStringLiteral("voxlet%1").arg(++tokens_);
  options.insert(QStringLiteral("handle_token"), token);
  requestPath_ = requestPath(bus_, token);
  bus_.connect(kService, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
               SLOT(response(uint, QVariantMap)));
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  args.append(options);
  message.setArguments(args);
  // Never waits: the portal may first have to start, and Start waits for
  // the user's answer in a dialog.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (call->isError()) fail(method.toStdString() + ": " + call->error().message().toStdString());
  });
}

void PortalRemoteDesktopSession::response(uint code, const QVariantMap& results) {
  if (state_ != State::starting) return;
  if (code != 0) {
    // 1: the user said no (a consent revoked since asks again, so this ends
    // it too): the kept token is of no further use. 2: the request ended
    // some other way, which says nothing of the consent.
    if (code == 1) defaults_.remove(kRestoreTokenKey);
    fail(code == 1 ? "the user did not allow it" : "the portal ended the request");
    return;
  }
  switch (step_) {
    case Step::createSession: {
      session_ = pathOf(results.value(QStringLiteral("session_handle")));
      if (session_.isEmpty()) return fail("the portal made no session");
      bus_.connect(kService, session_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(closed(QVariantMap)));
      QVariantMap options;
      options.insert(QStringLiteral("types"), kKeyboard);
      // Version 1 knows neither option; a token kept under a later version
      // stays for the day the portal is updated.
      if (consent_ == Consent::kept) {
        options.insert(QStringLiteral("persist_mode"), kUntilRevoked);
        if (auto token = defaults_.stringForKey(kRestoreTokenKey); token && !token->empty())
          options.insert(QStringLiteral("restore_token"), QString::fromStdString(*token));
      }
      request(Step::selectDevices, QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session_))},
              options);
      break;
    }
    case Step::selectDevices:
      request(Step::start, QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {});
      break;
    case Step::start: {
      const uint devices = results.value(QStringLiteral("devices")).toUInt();
      if (!(devices & kKeyboard)) return fail("the keyboard was not granted");
      // Each start hands out a new token; the last one opens the next start.
      const QString token = results.value(QStringLiteral("restore_token")).toString();
      if (!token.isEmpty()) defaults_.set(kRestoreTokenKey, token.toStdString());
      state_ = State::started;
      // Releases owed from a session the desktop ended go first. The
      // compositor makes our keyboard on the first key: a lone Shift, which
      // no application acts on, and the settle time counts from it.
      queueOwedReleases();
      sendInOrder({{kShiftL, true}, {kShiftL, false}});
      keyboardSince_ = std::chrono::steady_clock::now();
      log(LogLevel::INFO, LogCategory::App,
          token.isEmpty() ? "Remote desktop portal: keyboard allowed"
                          : "Remote desktop portal: keyboard allowed; the consent is kept for the next start");
      stateChanged.notify(state_);
      break;
    }
  }
}

void PortalRemoteDesktopSession::fail(const std::string& why) {
  if (state_ != State::starting) return;
  state_ = State::refused;
  log(LogLevel::WARN, LogCategory::App,
      "Remote desktop portal: no keyboard (" + why + "); dictated text stays on the clipboard for Ctrl+V");
  stateChanged.notify(state_);
}

void PortalRemoteDesktopSession::closed(const QVariantMap&) {
  if (state_ != State::started) return;
  log(LogLevel::WARN, LogCategory::App, "Remote desktop portal: the desktop ended the session; the next paste asks again");
  forgetSession();
  // What the ended session had pressed is let go on the next one: where
  // the desktop keeps one keyboard for every session (KDE) it is still
  // down, elsewhere the release is dropped as one of a key never pressed.
  keepOnlyOwedReleases();
  queueOwedReleases();
  state_ = State::ended;
  stateChanged.notify(state_);
}

void PortalRemoteDesktopSession::send(std::vector<RemoteKey> keys, ChordCallbacks callbacks) {
  const auto tellDone = [&callbacks](ChordResult result) {
    if (auto done = std::exchange(callbacks.done, nullptr)) done(result);
  };
  if (state_ == State::ended) {
    state_ = State::starting;
    stateChanged.notify(state_);
    createSession();
  }
  if (state_ != State::started) {
    log(LogLevel::ERROR, LogCategory::App,
        state_ == State::starting ? "Synthetic key failed: The desktop has not allowed remote control yet."
                                  : "Synthetic key failed: The desktop did not allow remote control.");
    tellDone(ChordResult::dropped);
    return;
  }
  const auto age = std::chrono::steady_clock::now() - keyboardSince_;
  if (age < kSettleTime) std::this_thread::sleep_for(kSettleTime - age);
  if (callbacks.proceed && !callbacks.proceed()) return tellDone(ChordResult::cancelled);
  std::function<void(bool)> sent;
  if (callbacks.done)
    sent = [done = std::move(callbacks.done)](bool all) { done(all ? ChordResult::delivered : ChordResult::dropped); };
  sendInOrder(std::move(keys), std::move(sent));
}

void PortalRemoteDesktopSession::tell(const std::shared_ptr<Batch>& batch, bool sent) {
  // At the end, callers that wait on a chord are going with us.
  if (!batch || ending_) return;
  if (auto done = std::exchange(batch->sent, nullptr)) done(sent && !batch->failed);
}

// NOTE: the portal may handle its calls on threads of its own, so keys sent
// back to back can reach the desktop out of order (a release before its
// press leaves the key held and repeating). Each key goes once the one
// before it was answered, without blocking this thread.
void PortalRemoteDesktopSession::sendInOrder(std::vector<RemoteKey> keys, std::function<void(bool sent)> sent) {
  std::shared_ptr<Batch> batch;
  if (sent) batch = std::make_shared<Batch>(Batch{std::move(sent)});
  for (size_t i = 0; i < keys.size(); ++i) pendingKeys_.push_back({keys[i], batch, i + 1 == keys.size()});
  if (keys.empty()) tell(batch, true);
  sendNextKey();
}

void PortalRemoteDesktopSession::sendNextKey() {
  if (keyInFlight_ || ending_ || state_ != State::started || pendingKeys_.empty()) return;
  const QueuedKey queued = pendingKeys_.front();
  pendingKeys_.pop_front();
  const RemoteKey key = queued.key;
  // Down from the moment its press leaves: an unanswered press may still
  // have been pressed.
  if (key.pressed) {
    if (std::find(down_.begin(), down_.end(), key.keysym) == down_.end()) down_.push_back(key.keysym);
  } else {
    std::erase(down_, key.keysym);
  }
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("NotifyKeyboardKeysym"));
  message.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap(), static_cast<int>(key.keysym),
                        static_cast<uint>(key.pressed ? 1 : 0)});
  keyInFlight_ = new QDBusPendingCallWatcher(bus_.asyncCall(message, static_cast<int>(kKeyTimeout.count())), this);
  connect(keyInFlight_, &QDBusPendingCallWatcher::finished, this,
          [this, queued, session = session_](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            keyInFlight_ = nullptr;
            // The queue of an ended session was cut when it ended: what is
            // queued now belongs to the next one.
            keyAnswered(queued, *call, session == session_ ? CutQueue::yes : CutQueue::no);
            sendNextKey();
          });
}

void PortalRemoteDesktopSession::keyAnswered(const QueuedKey& queued, const QDBusPendingCallWatcher& call,
                                             CutQueue cut) {
  const RemoteKey key = queued.key;
  if (!call.isError()) {
    if (queued.last) tell(queued.batch, true);
    return;
  }
  if (queued.batch) queued.batch->failed = true;
  const auto type = call.error().type();
  // No answer says nothing of what the desktop did with the key; a refusal
  // says it did nothing. Either way a release is owed again: an unanswered
  // one may not have been handled.
  const bool unanswered = type == QDBusError::NoReply || type == QDBusError::Timeout;
  if (key.pressed && !unanswered) std::erase(down_, key.keysym);
  else if (!key.pressed && std::find(down_.begin(), down_.end(), key.keysym) == down_.end())
    down_.push_back(key.keysym);
  log(LogLevel::ERROR, LogCategory::App, "Synthetic key failed: " + call.error().message().toStdString());
  if (queued.last) tell(queued.batch, false);
  if (cut == CutQueue::yes) keepOnlyOwedReleases();
}

void PortalRemoteDesktopSession::keepOnlyOwedReleases() {
  std::vector<uint32_t> owed = down_;
  // Every chord with a key queued is cut short: its caller learns it now,
  // not once the releases it owes were answered.
  std::vector<std::shared_ptr<Batch>> cut;
  for (auto& queued : pendingKeys_)
    if (queued.batch) cut.push_back(std::exchange(queued.batch, nullptr));
  std::erase_if(pendingKeys_, [&](const QueuedKey& queued) {
    if (queued.key.pressed) return true;
    const auto it = std::find(owed.begin(), owed.end(), queued.key.keysym);
    if (it == owed.end()) return true;
    owed.erase(it);
    return false;
  });
  // Told once the queue is consistent: a caller may send again at once.
  for (const auto& batch : cut) {
    batch->failed = true;
    tell(batch, false);
  }
}

void PortalRemoteDesktopSession::queueOwedReleases() {
  for (auto it = down_.rbegin(); it != down_.rend(); ++it) {
    const bool queued = std::any_of(pendingKeys_.begin(), pendingKeys_.end(), [&](const QueuedKey& pending) {
      return !pending.key.pressed && pending.key.keysym == *it;
    });
    if (!queued) pendingKeys_.push_back({{*it, false}, nullptr, false});
  }
}

void PortalRemoteDesktopSession::releaseOwedKeysNow() {
  ending_ = true;
  // Its answer (or its time-out) tells whether the key may be down; a
  // release sent before it could overtake it.
  if (keyInFlight_) keyInFlight_->waitForFinished();
  keepOnlyOwedReleases();
  queueOwedReleases();
  if (pendingKeys_.empty()) return;
  if (state_ != State::started || session_.isEmpty()) {
    log(LogLevel::WARN, LogCategory::App, "Remote desktop portal: no session left to let go of the keys it pressed");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kQuitReleaseTime;
  for (const auto& [key, batch, last] : pendingKeys_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      log(LogLevel::WARN, LogCategory::App, "Remote desktop portal: a key release was not answered in time at quit");
      break;
    }
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("NotifyKeyboardKeysym"));
    message.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap(), static_cast<int>(key.keysym),
                          0u});
    const QDBusMessage reply = bus_.call(message, QDBus::Block, static_cast<int>(left));
    if (reply.type() == QDBusMessage::ErrorMessage)
      log(LogLevel::ERROR, LogCategory::App, "Synthetic key failed: " + reply.errorMessage().toStdString());
  }
  // Callers that wait on a chord are going with us: nobody is told.
  pendingKeys_.clear();
}

}  // namespace voxlet
