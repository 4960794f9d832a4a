// Voxlet's entry point: builds the production graph and runs the event loop.

#include <QApplication>

#include "core/app_settings.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Voxlet");
  QApplication::setApplicationVersion(VOXLET_VERSION);

  voxlet::QtMainExecutor executor;
  voxlet::setMainExecutor(&executor);
  auto secrets = voxlet::makeSecretStore();
  voxlet::AppSettings::setSharedSecretStore(secrets.get());
  auto& settings = voxlet::AppSettings::shared();
  voxlet::log(voxlet::LogLevel::INFO, voxlet::LogCategory::App,
              std::string("Voxlet ") + VOXLET_VERSION + " starting (processing mode " +
                  std::string(voxlet::rawValue(settings.processingMode.get())) + ")");
  voxlet::setMainExecutor(nullptr);
  return 0;
}
