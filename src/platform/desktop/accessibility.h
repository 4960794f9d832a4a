#pragma once
// Accessibility: the focused application and text element of the desktop,
// read and edited the way a screen reader does.
//
// Text positions here are counted in user-perceived characters (grapheme
// clusters), the unit the rest of the system counts text in; implementations
// convert to and from their own offsets (AT-SPI counts Unicode characters).
//
// Threading: call on the main thread. Elements are shared handles that stay
// safe to use after the element went away (calls then fail with an error).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/observable.h"
#include "platform/result.h"

namespace voxlet {

struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// A focused element: mostly text (a line edit, a text area, a terminal),
// though the focus may as well be on a button or a menu item.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;

  // The element's role name ("text", "entry", "terminal", …); empty if unknown.
  virtual std::string role() const = 0;
  // True when the element says it takes typed text (AT-SPI's EDITABLE state).
  virtual bool isEditable() const = 0;
  // True for a field that hides what is typed in it (a password entry, role
  // "password text" on every toolkit): nothing of it is read for collection.
  virtual bool hidesItsText() const { return role() == "password text"; }
  // The whole text of the element.
  virtual Result<std::string> text() const = 0;
  // The current selection; length 0 is the caret.
  virtual Result<TextRange> selectedTextRange() const = 0;
  virtual Result<std::string> selectedText() const = 0;
  virtual Status setSelectedTextRange(TextRange range) = 0;
  // Replaces the selected text (inserts at the caret when nothing is selected).
  virtual Status setSelectedText(const std::string& text) = 0;
  // Whether `other` is this very element rather than another one; nothing
  // when this element cannot tell.
  virtual std::optional<bool> isSameElement(const AccessibleElement& other) const {
    (void)other;
    return std::nullopt;
  }
};

struct AccessibleApplication {
  std::string name;
  std::int64_t processIdentifier = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // True when the desktop's accessibility layer is on, so applications expose
  // their trees and accept edits (the counterpart of a trust check).
  virtual bool isProcessTrusted() const = 0;

  virtual Result<AccessibleApplication> focusedApplication() const = 0;
  virtual Result<std::shared_ptr<AccessibleElement>> focusedElement() const = 0;

  // Notified on the main thread when the text selection changes in any
  // application (only while at least one subscription is live).
  virtual Subscription observeSelectionChanges(std::function<void()> onChange) = 0;
};

}  // namespace voxlet
