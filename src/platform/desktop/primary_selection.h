#pragma once
// The text the user selected last in any application (X11's PRIMARY
// selection, or the desktop's equivalent), read without holding the caller:
// an owner that is busy or hung costs at most the read's short deadline, on
// a thread of the reader's own where the desktop allows one.

#include <functional>
#include <optional>
#include <string>

namespace voxlet {

class PrimarySelection {
 public:
  virtual ~PrimarySelection() = default;

  // Call on the main thread. `done` runs once, on any thread (possibly before
  // the call returns), with the text as the owner gave it; nothing when there
  // is none, when it is not text, larger than the reader takes, or late.
  virtual void readText(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace voxlet
