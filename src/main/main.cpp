// Voxlet's entry point: the toolkit, the production graph, the event loop.

#include <QApplication>

#include "main/composition_root.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Voxlet");
  QApplication::setApplicationVersion(VOXLET_VERSION);
  QApplication::setDesktopFileName("voxlet");
  voxlet::log(voxlet::LogLevel::INFO, voxlet::LogCategory::App, std::string("Voxlet ") + VOXLET_VERSION + " starting");
  int code = 0;
  {
    voxlet::Application application;
    code = application.run();
  }
  return code;
}
