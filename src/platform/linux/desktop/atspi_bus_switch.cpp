#include "platform/linux/desktop/atspi_bus_switch.h"

#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

namespace voxlet {
namespace {

QDBusInterface statusProperties() {
  return QDBusInterface(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                        QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
}

}  // namespace

bool isAccessibilityBusEnabled() {
  QDBusInterface bus = statusProperties();
  if (!bus.isValid()) return false;
  QDBusReply<QDBusVariant> reply = bus.call(QStringLiteral("Get"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"));
  return reply.isValid() && reply.value().variant().toBool();
}

Status enableAccessibilityBus() {
  QDBusInterface bus = statusProperties();
  if (!bus.isValid()) return Error("The accessibility bus is not available");
  QDBusMessage reply = bus.call(QStringLiteral("Set"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
                                QVariant::fromValue(QDBusVariant(true)));
  if (reply.type() == QDBusMessage::ErrorMessage)
    return Error("Could not switch on accessibility: " + reply.errorMessage().toStdString());
  return Status::success();
}

}  // namespace voxlet
