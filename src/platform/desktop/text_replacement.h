#pragma once
// The in-place replacement of a range of an editable text as two edits of
// the element (an insertion and a deletion, as the accessibility bus offers
// them), ordered so that no failure leaves the range emptied: the new text
// goes in after the old one first, and the old one is deleted only once the
// new one is in. Pure; the caller supplies the element's edits.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace voxlet {

struct TextEdits {
  // Inserts `text` at the offset (the element's own unit).
  std::function<Status(std::int64_t at, const std::string& text)> insert;
  // Deletes [start, end).
  std::function<Status(std::int64_t start, std::int64_t end)> remove;
  // How many offsets `text` takes in the element, once it is in.
  std::function<std::int64_t(const std::string& text)> length;
};

// Replaces [start, end) by `text`. Refuses a text that is not valid UTF-8 or
// holds a NUL before any edit. An insertion that fails leaves the element as
// it was; a deletion that fails takes the new text out again, so the old text
// stays. Answers the first failure.
Status replaceTextRange(const TextEdits& edits, std::int64_t start, std::int64_t end, const std::string& text);

}  // namespace voxlet
