#include "platform/linux/desktop/mutter_remote_desktop_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/linux/desktop/clipboard_offers.h"
#include "platform/log.h"

namespace voxlet {

using namespace std::chrono_literals;

namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr auto kWriteLimit = std::chrono::seconds(10);
const QString kService = QString::fromLatin1(MutterRemoteDesktopSession::kServiceName);
const QString kPath = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString kInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString kSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
constexpr uint32_t kShiftL = 0xffe1;

Status failure(const QDBusMessage& reply, const std::string& what) {
  if (reply.type() != QDBusMessage::ErrorMessage) return Status::success();
  return Error("GNOME's remote desktop refused " + what + ": " + reply.errorMessage().toStdString());
}

// A file descriptor out of a reply, ours to close.
Result<int> takeDescriptor(const QDBusMessage& reply, const std::string& what) {
  if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty())
    return Error("GNOME's remote desktop refused " + what + ": " + reply.errorMessage().toStdString());
  const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
  if (!descriptor.isValid()) return Error("GNOME's remote desktop answered " + what + " without a file.");
  const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error("Cannot take the file of " + what + ".");
  return fd;
}

// A call that found no session at its path: the compositor ended it.
bool sessionGone(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ErrorMessage) return false;
  const QString error = reply.errorName();
  return error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
         error == QLatin1String("org.freedesktop.DBus.Error.UnknownObject");
}

// The list is read one name at a time, and only the first names are kept,
// however long the owner made it.
OfferedTypes typesOf(const QVariant& value) {
  OfferedTypes types;
  if (value.canConvert<QDBusArgument>()) {
    const auto argument = value.value<QDBusArgument>();
    const bool wrapped = argument.currentType() == QDBusArgument::StructureType;
    if (wrapped) argument.beginStructure();
    // Qt counts a list of strings among the basic types.
    if (argument.currentSignature() == QLatin1String("as")) {
      argument.beginArray();
      while (!argument.atEnd()) {
        QString name;
        argument >> name;
        types.add(name.toStdString());
      }
      argument.endArray();
    }
    if (wrapped) argument.endStructure();
  } else {
    for (const auto& name : value.toStringList()) types.add(name.toStdString());
  }
  return types;
}

}  // namespace

SelectionOwner selectionOwnerOf(const QVariantMap& options) {
  SelectionOwner owner;
  const auto byUs = options.find(QStringLiteral("session-is-owner"));
  const bool ours = byUs != options.end() && byUs->toBool();
  if (auto it = options.find(QStringLiteral("mime-types")); it != options.end()) {
    OfferedTypes types = typesOf(*it);
    if (auto line = types.leftOutLine(); line && !ours) log(LogLevel::WARN, LogCategory::App, *line);
    owner.mimeTypes = std::move(types.kept);
  }
  owner.ours = ours && !owner.mimeTypes.empty();
  return owner;
}

bool MutterRemoteDesktopSession::offered() {
  auto* bus = QDBusConnection::sessionBus().interface();
  if (!bus) return false;
  const auto reply = bus->isServiceRegistered(kService);
  return reply.isValid() && reply.value();
}

Result<std::unique_ptr<MutterRemoteDesktopSession>> MutterRemoteDesktopSession::start() {
  if (!QDBusConnection::sessionBus().isConnected()) return Error("No session bus: GNOME's remote desktop is out of reach.");
  std::unique_ptr<MutterRemoteDesktopSession> session(new MutterRemoteDesktopSession());
  session->open();
  return session;
}

MutterRemoteDesktopSession::~MutterRemoteDesktopSession() {
  // Owner lists still being read are not told to this session any more.
  ownerLists_.reset();
  close(StopSession::yes);
  // Whatever waits hears no more of this session.
  waiting_.clear();
}

void MutterRemoteDesktopSession::callAsync(const QString& path, const QString& interface, const QString& method,
                                           const QVariantList& args, std::function<void(const QDBusMessage&)> then) {
  auto message = QDBusMessage::createMethodCall(kService, path, interface, method);
  message.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [then = std::move(then)](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (then) then(call->reply());
  });
}

void MutterRemoteDesktopSession::open() {
  close(StopSession::yes);
  state_ = State::opening;
  const uint64_t attempt = ++attempt_;
  callAsync(kPath, kInterface, QStringLiteral("CreateSession"), {}, [this, attempt](const QDBusMessage& created) {
    if (attempt != attempt_) return;
    if (auto status = failure(created, "a session"); !status.ok()) return opened(status);
    if (created.arguments().isEmpty()) return opened(Error("GNOME's remote desktop answered without a session."));
    path_ = qvariant_cast<QDBusObjectPath>(created.arguments().first()).path();
    auto bus = QDBusConnection::sessionBus();
    // Subscribed before the clipboard is enabled: enabling announces the
    // current owner.
    bus.connect(kService, path_, kSessionInterface, QStringLiteral("SelectionOwnerChanged"), this,
                SLOT(ownerChangedSignal(QVariantMap)));
    bus.connect(kService, path_, kSessionInterface, QStringLiteral("SelectionTransfer"), this,
                SLOT(transferSignal(QString, uint)));
    bus.connect(kService, path_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(closedSignal()));
    callAsync(path_, kSessionInterface, QStringLiteral("EnableClipboard"), {QVariantMap()},
              [this, attempt](const QDBusMessage& enabled) {
                if (attempt != attempt_) return;
                if (auto status = failure(enabled, "the clipboard"); !status.ok()) return opened(status);
                callAsync(path_, kSessionInterface, QStringLiteral("Start"), {},
                          [this, attempt](const QDBusMessage& started) {
                            if (attempt != attempt_) return;
                            opened(failure(started, "to start"));
                          });
              });
  });
}

void MutterRemoteDesktopSession::opened(const Status& status) {
  if (status.ok()) {
    state_ = State::open;
    // The compositor makes our keyboard on the first key: a lone Shift,
    // which no application acts on, and the settle time counts from it.
    callAsync(path_, kSessionInterface, QStringLiteral("NotifyKeyboardKeysym"), {kShiftL, true}, {});
    callAsync(path_, kSessionInterface, QStringLiteral("NotifyKeyboardKeysym"), {kShiftL, false}, {});
    keyboardSince_ = std::chrono::steady_clock::now();
  } else {
    log(LogLevel::ERROR, LogCategory::App, "GNOME remote desktop unavailable: " + status.error().message);
    close(StopSession::yes);
  }
  auto waiting = std::exchange(waiting_, {});
  for (auto& then : waiting) then(status.ok());
}

void MutterRemoteDesktopSession::whenOpen(std::function<void(bool opened)> then) {
  if (state_ == State::open) return then(true);
  waiting_.push_back(std::move(then));
  if (state_ == State::closed) {
    log(LogLevel::INFO, LogCategory::App, "Starting a new GNOME remote-desktop session");
    open();
  }
}

void MutterRemoteDesktopSession::close(StopSession stop) {
  ++attempt_;
  if (!path_.isEmpty()) {
    auto bus = QDBusConnection::sessionBus();
    bus.disconnect(kService, path_, kSessionInterface, QStringLiteral("SelectionOwnerChanged"), this,
                   SLOT(ownerChangedSignal(QVariantMap)));
    bus.disconnect(kService, path_, kSessionInterface, QStringLiteral("SelectionTransfer"), this,
                   SLOT(transferSignal(QString, uint)));
    bus.disconnect(kService, path_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(closedSignal()));
    if (stop == StopSession::yes && state_ != State::closed) {
      // Not awaited: the compositor also ends it when we leave the bus.
      bus.send(QDBusMessage::createMethodCall(kService, path_, kSessionInterface, QStringLiteral("Stop")));
    }
  }
  state_ = State::closed;
  path_.clear();
}

void MutterRemoteDesktopSession::ended(const QString& path) {
  if (path != path_ || state_ != State::open) return;
  log(LogLevel::WARN, LogCategory::App, "GNOME ended our remote-desktop session; the next paste starts a new one");
  close(StopSession::no);
  if (!owner_.mimeTypes.empty()) {
    owner_ = {};
    if (ownerChanged_) ownerChanged_(owner_);
  }
}

void MutterRemoteDesktopSession::callSession(const QString& method, const QVariantList& args,
                                             std::function<void(const QDBusMessage&)> then, bool retried) {
  whenOpen([this, method, args, then = std::move(then), retried](bool opened) mutable {
    if (!opened) {
      then(QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                     QStringLiteral("no session could be started")));
      return;
    }
    const QString path = path_;
    callAsync(path, kSessionInterface, method, args,
              [this, path, method, args, then = std::move(then), retried](const QDBusMessage& reply) mutable {
                // The compositor ended the session (its Closed signal may
                // still be on its way): once more, on a new one.
                if (sessionGone(reply) && !retried) {
                  ended(path);
                  return callSession(method, args, std::move(then), true);
                }
                then(reply);
              });
  });
}

bool MutterRemoteDesktopSession::fromCurrentSession() const {
  return !calledFromDBus() || message().path() == path_;
}

void MutterRemoteDesktopSession::ownerChangedSignal(const QVariantMap& options) {
  if (!fromCurrentSession()) return;
  // Read off the main thread, in the order announced; an answer for a session
  // that ended meanwhile is dropped.
  ownerLists_->post([this, options, path = path_] {
    SelectionOwner owner = selectionOwnerOf(options);
    QMetaObject::invokeMethod(
        this,
        [this, path, owner = std::move(owner)]() mutable {
          if (path != path_) return;
          owner_ = std::move(owner);
          if (ownerChanged_) ownerChanged_(owner_);
        },
        Qt::QueuedConnection);
  });
}

void MutterRemoteDesktopSession::transferSignal(const QString& mimeType, uint serial) {
  if (!fromCurrentSession()) return;
  if (transfer_) transfer_(mimeType.toStdString(), serial);
  else serveTransfer(serial, std::nullopt);
}

void MutterRemoteDesktopSession::closedSignal() {
  if (!fromCurrentSession()) return;
  ended(path_);
}

void MutterRemoteDesktopSession::setSelection(const std::vector<std::string>& mimeTypes,
                                              std::function<void(Status)> done) {
  QVariantMap options;
  if (!mimeTypes.empty()) {
    QStringList list;
    for (const auto& type : mimeTypes) list << QString::fromStdString(type);
    options.insert(QStringLiteral("mime-types"), list);
  }
  callSession(QStringLiteral("SetSelection"), {options}, [done = std::move(done)](const QDBusMessage& reply) {
    if (done) done(failure(reply, "the clipboard write"));
  });
}

void MutterRemoteDesktopSession::serveTransfer(uint32_t serial, std::optional<PasteboardBytes> bytes) {
  const QString path = path_;
  callAsync(path, kSessionInterface, QStringLiteral("SelectionWrite"), {serial},
            [this, path, serial, bytes = std::move(bytes)](const QDBusMessage& reply) mutable {
              auto written = takeDescriptor(reply, "a clipboard transfer");
              if (!written.ok()) {
                log(LogLevel::WARN, LogCategory::App, written.error().message);
                return;
              }
              const bool offered = bytes.has_value();
              auto done = [path, serial, offered](bool ok) {
                auto message = QDBusMessage::createMethodCall(kService, path, kSessionInterface,
                                                              QStringLiteral("SelectionWriteDone"));
                message.setArguments({serial, offered && ok});
                QDBusConnection::sessionBus().send(message);  // thread-safe; the answer does not matter
              };
              pipes_.write(*written, std::move(bytes).value_or(PasteboardBytes()), kWriteLimit, std::move(done));
            });
}

void MutterRemoteDesktopSession::selectionRead(const std::string& mimeType,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::function<void(Result<int>)> done) {
  // Whichever comes first answers: the pipe, or the deadline of the read
  // (a pipe that comes after it is closed).
  auto pending = std::make_shared<std::function<void(Result<int>)>>(std::move(done));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  QTimer::singleShot(std::max(left, 0ms), this, [pending, mimeType] {
    if (auto done = std::exchange(*pending, nullptr))
      done(Error("GNOME's remote desktop did not hand the clipboard over in time."));
  });
  callSession(QStringLiteral("SelectionRead"), {QString::fromStdString(mimeType)},
              [pending](const QDBusMessage& reply) {
                auto fd = takeDescriptor(reply, "a clipboard read");
                if (auto done = std::exchange(*pending, nullptr)) done(std::move(fd));
                else if (fd.ok()) ::close(*fd);
              });
}

void MutterRemoteDesktopSession::whenOwnerKnown(std::chrono::steady_clock::time_point deadline,
                                                std::function<void(bool known)> then) {
  // Whichever comes first answers: the owner, or the deadline.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(then));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  QTimer::singleShot(std::max(left, 0ms), this, [pending] {
    if (auto then = std::exchange(*pending, nullptr)) then(false);
  });
  whenOpen([this, pending](bool opened) {
    if (!opened) {
      if (auto then = std::exchange(*pending, nullptr)) then(false);
      return;
    }
    afterAnnouncedOwners([this, pending] {
      if (auto then = std::exchange(*pending, nullptr)) then(isOpen());
    });
  });
}

void MutterRemoteDesktopSession::afterAnnouncedOwners(std::function<void()> then) {
  // Owner lists are read on this queue in the order announced, and each
  // hands its owner back with a queued call: this one comes after them.
  ownerLists_->post([this, then = std::move(then)] { QMetaObject::invokeMethod(this, then, Qt::QueuedConnection); });
}

namespace {

void tell(ChordCallbacks& callbacks, ChordResult result) {
  if (auto done = std::exchange(callbacks.done, nullptr)) done(result);
}

// Shift, Control, Caps Lock, Meta, Alt, Super and Hyper (X11/keysymdef.h):
// pressing one alone makes an application do nothing.
bool isModifier(uint32_t keysym) { return keysym >= 0xffe1 && keysym <= 0xffee; }

}  // namespace

void MutterRemoteDesktopSession::send(std::vector<RemoteKey> keys, ChordCallbacks callbacks) {
  keys_.push_back({std::move(keys), false, std::move(callbacks)});
  flushKeys();
}

void MutterRemoteDesktopSession::flushKeys() {
  if (keys_.empty() || keysWaiting_) return;
  if (state_ != State::open) {
    keysWaiting_ = true;
    whenOpen([this](bool opened) {
      keysWaiting_ = false;
      if (!opened) {
        log(LogLevel::ERROR, LogCategory::App, "Synthetic key failed: GNOME's remote desktop did not start");
        for (auto& batch : std::exchange(keys_, {})) tell(batch.callbacks, ChordResult::dropped);
        return;
      }
      flushKeys();
    });
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kSettleTime -
                                                                 (std::chrono::steady_clock::now() - keyboardSince_));
  if (wait.count() > 0) {
    keysWaiting_ = true;
    QTimer::singleShot(wait, this, [this] {
      keysWaiting_ = false;
      flushKeys();
    });
    return;
  }
  while (!keys_.empty()) {
    if (keys_.front().callbacks.proceed) {
      // A copy announced while the keys waited is taken in before `proceed`
      // is asked: the keys must not paste it in place of what the caller wrote.
      keysWaiting_ = true;
      afterAnnouncedOwners([this, path = path_] {
        keysWaiting_ = false;
        if (path != path_ || state_ != State::open || keys_.empty()) return flushKeys();
        KeyBatch batch = std::move(keys_.front());
        keys_.pop_front();
        if (batch.callbacks.proceed()) sendBatch(std::move(batch));
        else tell(batch.callbacks, ChordResult::cancelled);
        flushKeys();
      });
      return;
    }
    // Sent at once, as the caller may pace its keys.
    KeyBatch batch = std::move(keys_.front());
    keys_.pop_front();
    sendBatch(std::move(batch));
  }
}

void MutterRemoteDesktopSession::sendBatch(KeyBatch batch) {
  if (batch.keys.empty()) return tell(batch.callbacks, ChordResult::delivered);
  struct Answers {
    std::vector<KeyFate> fates;
    size_t left = 0;
  };
  auto answers = std::make_shared<Answers>();
  answers->fates.assign(batch.keys.size(), KeyFate::unknown);
  answers->left = batch.keys.size();
  auto shared = std::make_shared<KeyBatch>(std::move(batch));
  const QString path = path_;
  // All at once: the compositor takes a session's calls in order.
  for (size_t i = 0; i < shared->keys.size(); ++i) {
    const RemoteKey key = shared->keys[i];
    callAsync(path, kSessionInterface, QStringLiteral("NotifyKeyboardKeysym"), {key.keysym, key.pressed},
              [this, path, shared, answers, i](const QDBusMessage& reply) {
                KeyFate fate = KeyFate::taken;
                if (sessionGone(reply)) fate = KeyFate::gone;
                else if (reply.type() == QDBusMessage::ErrorMessage) {
                  const QString error = reply.errorName();
                  // No answer says nothing of what the compositor did with the key.
                  const bool unanswered = error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                                          error == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
                                          error == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
                  fate = unanswered ? KeyFate::unknown : KeyFate::refused;
                  log(LogLevel::ERROR, LogCategory::App,
                      unanswered ? "Synthetic key unanswered: " + reply.errorMessage().toStdString()
                                 : "Synthetic key failed: " + failure(reply, "a key").error().message);
                }
                answers->fates[i] = fate;
                if (--answers->left > 0) return;
                batchAnswered(std::move(*shared), path, answers->fates);
              });
  }
}

void MutterRemoteDesktopSession::batchAnswered(KeyBatch batch, const QString& path, const std::vector<KeyFate>& fates) {
  bool allTaken = true, pressesTaken = true, gone = false, acted = false, unsure = false;
  std::vector<uint32_t> down;  // pressed (or maybe pressed) and not let go of
  for (size_t i = 0; i < batch.keys.size(); ++i) {
    const RemoteKey key = batch.keys[i];
    const KeyFate fate = fates[i];
    allTaken &= fate == KeyFate::taken;
    gone |= fate == KeyFate::gone;
    if (key.pressed) {
      pressesTaken &= fate == KeyFate::taken;
      if (!isModifier(key.keysym)) {
        acted |= fate == KeyFate::taken;
        unsure |= fate == KeyFate::unknown;
      }
      if ((fate == KeyFate::taken || fate == KeyFate::unknown) &&
          std::find(down.begin(), down.end(), key.keysym) == down.end())
        down.push_back(key.keysym);
    } else if (fate == KeyFate::taken) {
      std::erase(down, key.keysym);
    }
  }
  if (allTaken) return tell(batch.callbacks, ChordResult::delivered);
  if (gone) {
    // The compositor let go of what the ended session's keyboard held.
    ended(path);
  } else {
    for (auto it = down.rbegin(); it != down.rend(); ++it)
      callAsync(path, kSessionInterface, QStringLiteral("NotifyKeyboardKeysym"), {*it, false}, {});
  }
  if (pressesTaken) {
    // Every press went out: only releases were lost, which changes nothing the target did.
    log(LogLevel::WARN, LogCategory::App,
        "GNOME's remote desktop took the keys' presses but not every release; they are not sent again");
    return tell(batch.callbacks, ChordResult::delivered);
  }
  if (!acted && !unsure) {
    // Nothing but modifiers went out, which the target does nothing with:
    // all of it again, on a new session, so no chord is split between two
    // keyboards.
    if (gone && !batch.retried) {
      batch.retried = true;
      keys_.push_back(std::move(batch));
      return flushKeys();
    }
    log(LogLevel::ERROR, LogCategory::App,
        gone ? "Synthetic key failed: GNOME ended the remote-desktop session" : "Synthetic key failed: GNOME refused it");
    return tell(batch.callbacks, ChordResult::dropped);
  }
  // A key went out, or may have, and another did not: sending the keys again
  // could act twice, and what they did is not known.
  log(LogLevel::ERROR, LogCategory::App,
      "Synthetic keys cut short: GNOME may have taken some of them; they are not sent again");
  tell(batch.callbacks, ChordResult::dropped);
}

}  // namespace voxlet
