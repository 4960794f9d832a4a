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

namespace {
const char* methodName(RemoteAction action) {
  switch (action) {
    case RemoteAction::toggle: return "Toggle";
    case RemoteAction::cancel: return "Cancel";
    case RemoteAction::correct: return "Correct";
    case RemoteAction::transform: return "Transform";
  }
  return "Toggle";
}
}  // namespace

std::optional<RemoteAction> remoteActionFromFlag(std::string_view flag) {
  if (flag == "--toggle") return RemoteAction::toggle;
  if (flag == "--cancel") return RemoteAction::cancel;
  if (flag == "--correct") return RemoteAction::correct;
  if (flag == "--transform") return RemoteAction::transform;
  return std::nullopt;
}

SingleInstance::Delivery SingleInstance::sendAction(RemoteAction action) {
  auto bus = QDBusConnection::sessionBus();
  return sendAction(action, bus);
}

SingleInstance::Delivery SingleInstance::sendAction(RemoteAction action, QDBusConnection& bus) {
  if (!bus.isConnected()) return Delivery::noSessionBus;
  // Asked first, so that no bus activation or auto-start can launch one.
  const auto owner = bus.interface()->isServiceRegistered(kServiceName);
  if (!owner.isValid()) return Delivery::failed;
  if (!owner.value()) return Delivery::noInstance;
  auto call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kServiceName, methodName(action));
  call.setAutoStartService(false);
  const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
  if (answer.type() == QDBusMessage::ReplyMessage) return Delivery::delivered;
  if (answer.errorName() == "org.freedesktop.DBus.Error.ServiceUnknown") return Delivery::noInstance;
  return Delivery::failed;
}

void SingleInstance::perform(RemoteAction action) {
  log(LogLevel::INFO, LogCategory::Shortcut, std::string("Command line asked to ") + methodName(action));
  if (onAction) onAction(action);
}

void SingleInstance::Toggle() { perform(RemoteAction::toggle); }
void SingleInstance::Cancel() { perform(RemoteAction::cancel); }
void SingleInstance::Correct() { perform(RemoteAction::correct); }
void SingleInstance::Transform() { perform(RemoteAction::transform); }

void SingleInstance::Activate() {
  log(LogLevel::INFO, LogCategory::App, "A second launch asked for the main window");
  if (onActivate) onActivate();
}

}  // namespace voxlet
