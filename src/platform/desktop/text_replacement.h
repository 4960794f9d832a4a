#pragma once
// The in-place replacement of a range of an editable text as two edits of
// the element (a deletion and an insertion, as the accessibility bus offers
// them), ordered so that the field never has to hold more than the result:
// a field with a maximum length cuts whatever does not fit, so the old text
// goes first and the new one comes in after. No failure leaves the range
// emptied: an insertion that fails puts the old text back. Pure; the caller
// supplies the element's edits.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace voxlet {

struct TextEdits {
  // The text of [start, end) (the element's own unit).
  std::function<Result<std::string>(std::int64_t start, std::int64_t end)> read;
  // Inserts `text` at the offset.
  std::function<Status(std::int64_t at, const std::string& text)> insert;
  // Deletes [start, end).
  std::function<Status(std::int64_t start, std::int64_t end)> remove;
};

// Replaces [start, end) by `text`. Refuses a text that is not valid UTF-8 or
// holds a NUL before any edit, and so a range whose text cannot be read (it
// could not be put back). A deletion that fails leaves the element as it
// was; an insertion that fails puts the old text back. Answers the first
// failure. Whether the element kept all of it is for the caller to read back.
Status replaceTextRange(const TextEdits& edits, std::int64_t start, std::int64_t end, const std::string& text);

}  // namespace voxlet
