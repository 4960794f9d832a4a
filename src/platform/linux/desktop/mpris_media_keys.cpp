#include "platform/linux/desktop/mpris_media_keys.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

#include "platform/log.h"

namespace voxlet {

namespace {

constexpr int kCallTimeoutMs = 500;
const QString kPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

QStringList players() {
  auto* bus = QDBusConnection::sessionBus().interface();
  if (!bus) return {};
  QDBusReply<QStringList> names = bus->registeredServiceNames();
  QStringList result;
  if (!names.isValid()) return result;
  for (const QString& name : names.value()) {
    if (name.startsWith(kPrefix)) result << name;
  }
  return result;
}

QString playbackStatus(const QString& service) {
  QDBusInterface props(service, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
  props.setTimeout(kCallTimeoutMs);
  QDBusReply<QDBusVariant> reply = props.call(QStringLiteral("Get"), kPlayer, QStringLiteral("PlaybackStatus"));
  return reply.isValid() ? reply.value().variant().toString() : QString();
}

bool callPlayer(const QString& service, const QString& method) {
  QDBusInterface player(service, kPath, kPlayer, QDBusConnection::sessionBus());
  player.setTimeout(kCallTimeoutMs);
  const QDBusMessage reply = player.call(method);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    log(LogLevel::WARN, LogCategory::App,
        "Media player " + service.toStdString() + " refused " + method.toStdString() + ": " +
            reply.errorMessage().toStdString());
    return false;
  }
  return true;
}

}  // namespace

MediaKeyOutcome MprisMediaKeys::togglePlayPause() {
  const QStringList all = players();
  QStringList paused;
  for (const QString& service : all) {
    if (playbackStatus(service) == QLatin1String("Playing") && callPlayer(service, QStringLiteral("Pause"))) {
      paused << service;
    }
  }
  if (!paused.isEmpty()) {
    pausedByUs_ = paused;
    return MediaKeyOutcome::Paused;
  }
  bool resumed = false;
  for (const QString& service : std::as_const(pausedByUs_)) {
    // Only players that are still there and still paused: one the user
    // stopped or closed meanwhile stays as the user left it.
    if (all.contains(service) && playbackStatus(service) == QLatin1String("Paused")) {
      resumed = callPlayer(service, QStringLiteral("Play")) || resumed;
    }
  }
  pausedByUs_.clear();
  return resumed ? MediaKeyOutcome::Resumed : MediaKeyOutcome::NothingToDo;
}

}  // namespace voxlet
