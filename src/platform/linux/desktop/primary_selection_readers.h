#pragma once
// The PRIMARY selection readers (platform/desktop/primary_selection.h).
//
// X11PrimarySelection asks PRIMARY's owner through an X11SelectionReader (an
// X connection and a thread of its own) with a short deadline and a small
// cap, so the GUI thread never waits for an owner: one that does not answer
// (a hung or stopped program) costs the reader's thread the deadline and is
// logged once, when it first fails to answer, and again only after it has
// answered in between. Create and destroy on one thread; readText() from any.
//
// Elsewhere (Wayland) Qt's clipboard reads the primary selection on the GUI
// thread, as its platform plugin allows.

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/desktop/primary_selection.h"
#include "platform/result.h"

namespace voxlet {

class X11SelectionReader;

class X11PrimarySelection final : public PrimarySelection {
 public:
  // Long enough for any owner that answers at all (a few milliseconds), short
  // enough that a selection left out goes unnoticed.
  static constexpr std::chrono::milliseconds kDeadline{400};
  // Larger selections are not text anyone collects entities from; they are
  // not fetched at all.
  static constexpr size_t kCap = size_t{16} << 10;

  // Connects to `display` (empty: $DISPLAY).
  static Result<std::unique_ptr<X11PrimarySelection>> create(const std::string& display = {},
                                                            std::chrono::milliseconds deadline = kDeadline);
  ~X11PrimarySelection() override;

  void readText(std::function<void(std::optional<std::string>)> done) override;

 private:
  X11PrimarySelection(std::unique_ptr<X11SelectionReader> reader, std::chrono::milliseconds deadline);
  std::chrono::milliseconds deadline_;
  std::atomic<bool> ownerLate_{false};  // the reader's thread only, after construction
  std::unique_ptr<X11SelectionReader> reader_;  // last: its thread ends first
};

// The reader for this session's Qt platform: X11PrimarySelection on xcb, Qt's
// own read elsewhere; nothing when neither works. GUI thread.
std::unique_ptr<PrimarySelection> makePrimarySelection();

}  // namespace voxlet
