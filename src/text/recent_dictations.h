#pragma once
// RecentDictations: the in-memory history of recent dictations that gives a
// correction its context: a paste's final text is added when the next paste
// arrives, and the formatted context ("[3 mins ago]: …" lines) is read when
// correcting. The recent dictation history implements it.
//
// Threading: main thread.

#include <optional>
#include <string>

namespace voxlet {

class RecentDictations {
 public:
  virtual ~RecentDictations() = default;
  virtual void add(const std::string& text) = 0;
  virtual std::optional<std::string> formattedContext() const = 0;
};

}  // namespace voxlet
