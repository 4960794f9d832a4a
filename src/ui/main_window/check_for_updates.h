#pragma once
// The application menu's update command: enabled exactly while the updater
// may start a check (its current value at once, then every change); choosing
// it starts one. GUI thread; the action and the flag outlive the command.

#include <QAction>
#include <functional>

#include "platform/observable.h"

namespace voxlet {

class CheckForUpdatesCommand {
 public:
  CheckForUpdatesCommand(QAction& action, const Published<bool>& canCheck, std::function<void()> check);

 private:
  Subscription subscription_;
};

}  // namespace voxlet
