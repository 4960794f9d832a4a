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

  // From now on, each piece of posted work (a posted function, a timer's
  // work, a coroutine's next step) that keeps the GUI thread longer than
  // `limit` is logged with the type of the function that ran: a diagnosis
  // for the stall probe, off unless asked for.
  static void reportWorkOver(std::chrono::milliseconds limit);

 private:
  void run(const std::function<void()>& work);

  QObject* context_;  // lives on the GUI thread; queued calls target it
};

}  // namespace voxlet
