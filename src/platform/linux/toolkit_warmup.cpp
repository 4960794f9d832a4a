#include "platform/linux/toolkit_warmup.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdint>
#include <optional>

#include <dlfcn.h>

#include "platform/log.h"

namespace voxlet {
namespace {

constexpr int kBusTimeoutMs = 3000;
const QString kA11yService = QStringLiteral("org.a11y.Bus");
const QString kA11yPath = QStringLiteral("/org/a11y/bus");
// Qt's bridge asks for its connection under this name, and connecting under
// a name that exists hands back the existing connection.
const QString kBridgeConnectionName = QStringLiteral("a11y");

std::optional<QVariant> callOnSessionBus(const QString& interface, const QString& method, const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(kA11yService, kA11yPath, interface, method);
  call.setArguments(args);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kBusTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first();
}

bool a11yStatus(const char* property) {
  const auto value = callOnSessionBus(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                      {QStringLiteral("org.a11y.Status"), QString::fromLatin1(property)});
  return value && value->value<QDBusVariant>().variant().toBool();
}

// The address the bridge would connect to, when it would connect at all: the
// same checks it makes, so no bus is started that the app would not use.
QString bridgeBusAddress() {
  const QString forced = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
  if (!forced.isEmpty()) return forced;
  QDBusConnection session = QDBusConnection::sessionBus();
  if (!session.isConnected() || !session.interface() || !session.interface()->isServiceRegistered(kA11yService))
    return {};
  const bool enabled = qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") || a11yStatus("IsEnabled") ||
                       a11yStatus("ScreenReaderEnabled");
  if (!enabled) return {};
  const auto address = callOnSessionBus(kA11yService, QStringLiteral("GetAddress"), {});
  return address ? address->toString() : QString();
}

void connectAccessibilityBus() {
  const QString address = bridgeBusAddress();
  if (address.isEmpty()) return;
  QDBusConnection bus = QDBusConnection::connectToBus(address, kBridgeConnectionName);
  if (!bus.isConnected()) {
    // Left registered, the failed connection would be handed to the bridge.
    QDBusConnection::disconnectFromBus(kBridgeConnectionName);
    log(LogLevel::DEBUG, LogCategory::App, "Could not connect to the accessibility bus ahead of the toolkit");
    return;
  }
  // The bridge then registers the application with the registry and waits
  // for the answer; where the bus was only just started, the registry starts
  // on that first call. Asked now, it is running by then.
  bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry"),
                                          QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
           QDBus::Block, kBusTimeoutMs);
}

// Qt asks its EGL buffer integration only when it would draw decorations
// itself; any other integration it is told to use is its own business.
bool waylandLoadsEgl() {
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return false;
  if (qEnvironmentVariableIntValue("QT_WAYLAND_DISABLE_WINDOWDECORATION") != 0) return false;
  const QString integration = qEnvironmentVariable("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION");
  return integration.isEmpty() || integration == QLatin1String("wayland-egl");
}

// Loads the system's EGL driver by initialising a display without a surface:
// the shared objects it maps stay mapped for Qt's own display. The display is
// kept, as terminating it would unload the driver again.
void loadGraphicsDriver() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return;
  using GetPlatformDisplay = void* (*)(unsigned platform, void* nativeDisplay, const intptr_t* attributes);
  using Initialize = unsigned (*)(void* display, int* major, int* minor);
  auto getPlatformDisplay = reinterpret_cast<GetPlatformDisplay>(dlsym(egl, "eglGetPlatformDisplay"));
  auto initialize = reinterpret_cast<Initialize>(dlsym(egl, "eglInitialize"));
  if (!getPlatformDisplay || !initialize) return;
  constexpr unsigned kSurfacelessPlatform = 0x31DD;  // EGL_PLATFORM_SURFACELESS_MESA
  void* display = getPlatformDisplay(kSurfacelessPlatform, nullptr, nullptr);
  if (!display || !initialize(display, nullptr, nullptr))
    log(LogLevel::DEBUG, LogCategory::App, "The graphics driver could not be loaded ahead of the first window");
}

}  // namespace

ToolkitWarmup::ToolkitWarmup() {
  const bool egl = waylandLoadsEgl();
  thread_ = std::thread([egl] {
    // The bridge connects as the event loop starts; the first window shows later.
    connectAccessibilityBus();
    if (egl) loadGraphicsDriver();
  });
}

ToolkitWarmup::~ToolkitWarmup() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace voxlet
