#pragma once
// The settings window: the delivery and recording switches, written back to
// the user's settings as they are toggled. GUI thread only; borrows the
// settings, which outlive it.

#include <QWidget>

#include "core/app_settings.h"

namespace voxlet {

class SettingsWindow final : public QWidget {
 public:
  explicit SettingsWindow(AppSettings& settings);

 private:
  AppSettings& settings_;
};

}  // namespace voxlet
