#include "main/settings_adapters.h"

#include <QDesktopServices>
#include <QUrl>

#include "cloud/http_message.h"
#include "platform/linux/audio/pulse_audio_devices.h"
#include "platform/linux/desktop/atspi_bus_switch.h"
#include "platform/log.h"

namespace voxlet {

std::string SettingsCloudAddress::baseURL() const {
  auto stored = defaults_.stringForKey(APIService::kBaseURLDefaultsKey);
  return stored && !stored->empty() ? *stored : defaultBaseURL();
}

bool SettingsCloudAddress::isAcceptedBaseURL(const std::string& url) const {
  auto target = parseRequestURL(url);
  return target.ok() && (target->useTLS || isLoopbackHost(target->host));
}

Result<DesktopPermissionChecks::Microphones> LinuxDesktopPermissions::microphones() const {
  auto devices = queryPulseDevices();
  if (!devices.ok()) return devices.error();
  Microphones mics;
  for (const auto& source : devices->inputs) mics.devices.push_back({source.name, source.description});
  mics.defaultSource = devices->defaultSource;
  return mics;
}

Subscription LinuxDesktopPermissions::watchMicrophones(std::function<void()> onChange) {
  auto watcher = std::make_shared<PulseSourceWatcher>(std::move(onChange));
  return Subscription([watcher]() mutable { watcher.reset(); });
}

Result<std::string> LinuxDesktopPermissions::defaultSinkMonitor() const {
  auto devices = queryPulseDevices();
  if (!devices.ok()) return devices.error();
  return devices->defaultSinkMonitor;
}

bool LinuxDesktopPermissions::isAccessibilityEnabled() const { return isAccessibilityBusEnabled(); }

Status LinuxDesktopPermissions::enableAccessibility() {
  Status status = enableAccessibilityBus();
  if (status.ok()) log(LogLevel::INFO, LogCategory::Settings, "Switched on the desktop's accessibility bus");
  else log(LogLevel::ERROR, LogCategory::Settings, status.error().message);
  return status;
}

void LinuxDesktopPermissions::openPath(const std::string& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

}  // namespace voxlet
