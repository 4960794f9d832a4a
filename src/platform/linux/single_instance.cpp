#include "platform/linux/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "platform/log.h"

namespace voxlet {

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
  if (!registered_) return;
  auto bus = QDBusConnection::sessionBus();
  bus.unregisterService(kServiceName);
  bus.unregisterObject(kObjectPath);
}

SingleInstance::Claim SingleInstance::claim() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return Claim::noSessionBus;
  // The object first, so a later launch never finds the name without it.
  bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots);
  auto reply = bus.interface()->registerService(kServiceName, QDBusConnectionInterface::DontQueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    registered_ = true;
    return Claim::primary;
  }
  bus.unregisterObject(kObjectPath);
  auto call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kServiceName, "Activate");
  const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
  return answer.type() == QDBusMessage::ReplyMessage ? Claim::otherActivated : Claim::otherUnreachable;
}

void SingleInstance::Activate() {
  log(LogLevel::INFO, LogCategory::App, "A second launch asked for the main window");
  if (onActivate) onActivate();
}

}  // namespace voxlet
