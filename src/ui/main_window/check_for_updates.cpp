#include "ui/main_window/check_for_updates.h"

namespace voxlet {

CheckForUpdatesCommand::CheckForUpdatesCommand(QAction& action, const Published<bool>& canCheck,
                                               std::function<void()> check) {
  action.setText("Check for Updates\u2026");
  action.setEnabled(canCheck.get());
  subscription_ = canCheck.subscribe([&action](bool can) { action.setEnabled(can); });
  QObject::connect(&action, &QAction::triggered, &action, [check = std::move(check)] {
    if (check) check();
  });
}

}  // namespace voxlet
