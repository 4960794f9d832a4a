#pragma once
// The QApplication of a widget test that needs no display: Qt's offscreen
// platform. Created once, never freed. Header-only (the support library links
// no toolkit).

#include <QApplication>
#include <QFont>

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

// The application font at `scale` times the desktops' usual 11 pt text while
// it lives (widgets built meanwhile take their text sizes from it).
class ScopedTextScale {
 public:
  explicit ScopedTextScale(double scale) : saved_(QApplication::font()) {
    QFont font = saved_;
    font.setPointSizeF(11.0 * scale);
    QApplication::setFont(font);
  }
  ~ScopedTextScale() { QApplication::setFont(saved_); }
  ScopedTextScale(const ScopedTextScale&) = delete;
  ScopedTextScale& operator=(const ScopedTextScale&) = delete;

 private:
  QFont saved_;
};

}  // namespace voxlet::testing
