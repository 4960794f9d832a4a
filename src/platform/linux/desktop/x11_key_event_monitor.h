#pragma once
// KeyEventMonitor over XInput2 raw key events on the root window: every key
// of every client, without grabbing anything, so keys still reach the focused
// application unchanged. A reader thread owns its own X connection and hands
// events to the main executor. Raw events carry no auto-repeats, so the reader
// makes a held key's repeats itself at the keyboard's delay and rate.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/async/executor.h"
#include "platform/desktop/key_event_monitor.h"
#include "platform/result.h"

namespace voxlet {

class X11KeyEventMonitor final : public KeyEventMonitor {
 public:
  // Fails when there is no X display or it lacks XInput 2.2.
  static Result<std::unique_ptr<X11KeyEventMonitor>> create(MainExecutor& main);
  ~X11KeyEventMonitor() override;

  std::optional<Token> addMonitor(Scope scope, Mask mask, Handler handler) override;
  void removeMonitor(Token token) override;

 private:
  struct Display;
  X11KeyEventMonitor(MainExecutor& main, std::unique_ptr<Display> display);
  void readLoop();
  void deliver(const KeyEvent& event);

  MainExecutor& main_;
  std::unique_ptr<Display> display_;
  std::mutex mutex_;
  struct Entry {
    Mask mask;
    Handler handler;
  };
  std::map<Token, Entry> monitors_;  // global monitors only; guarded by mutex_
  Token nextToken_ = 1;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  int wakePipe_[2] = {-1, -1};
  std::thread reader_;  // declared last: uses everything above
};

}  // namespace voxlet
