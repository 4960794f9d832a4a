#pragma once
// Accessibility over AT-SPI2 (libatspi). The focused element is found in the
// application that owns the active X11 window (matched by process id through
// the Workspace), as the element whose state set holds FOCUSED; without a pid
// the first application with an ACTIVE window is searched. Our own process is
// never asked (Qt answers for it on the GUI thread, which may be the one
// waiting): with one of our windows in front there is no focused element
// here. Positions are
// converted between grapheme clusters and AT-SPI's character offsets.
//
// isProcessTrusted() is the session's org.a11y.Status.IsEnabled switch: with
// it off, applications do not expose their trees, and this class reports no
// focused application.
//
// Threading: create, call and destroy on the main thread. Selection
// observers are dispatched by GLib's default main context, which Qt's event
// loop runs on Linux.

#include <memory>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/workspace.h"

namespace voxlet {

class AtspiAccessibility final : public Accessibility {
 public:
  // `workspace` (may be null) tells which process owns the active window.
  static Result<std::unique_ptr<AtspiAccessibility>> create(const Workspace* workspace);
  ~AtspiAccessibility() override;

  bool isProcessTrusted() const override;
  Result<AccessibleApplication> focusedApplication() const override;
  Result<std::shared_ptr<AccessibleElement>> focusedElement() const override;
  Subscription observeSelectionChanges(std::function<void()> onChange) override;

 private:
  struct Impl;
  explicit AtspiAccessibility(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
