#pragma once
// The main executor of the application: Qt's event loop on the GUI thread.
// Create it after QApplication, on the GUI thread.

#include <QObject>

#include "platform/async/executor.h"

namespace voxlet {

class QtMainExecutor final : public MainExecutor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(std::function<void()> work) override;
  bool runsTasksOnCurrentThread() const override;
  TimerHandle postAfter(Duration delay, std::function<void()> work) override;
  const Clock& clock() const override;

 private:
  QObject* context_;  // lives on the GUI thread; queued calls target it
};

}  // namespace voxlet
