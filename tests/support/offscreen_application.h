#pragma once
// The QApplication of a widget test that needs no display: Qt's offscreen
// platform. Created once, never freed. Header-only (the support library links
// no toolkit).

#include <QApplication>

namespace voxlet::testing {

inline QApplication& offscreenApplication() {
  static int argc = 3;
  static char name[] = "ui-tests";
  static char flag[] = "-platform";
  static char platform[] = "offscreen";
  static char* argv[] = {name, flag, platform, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace voxlet::testing
