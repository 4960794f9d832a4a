#pragma once
// FrontmostContext: the frontmost application's id and, for web browsers, the
// web site whose prompt applies (a key of the prompt store), as the context
// detection service reports them. Both absent when nothing is frontmost.
//
// Threading: any thread (it may wait on the display server, so callers on
// the GUI thread ask it from a queue); never fails.

#include <optional>
#include <string>
#include <utility>

namespace voxlet {

class FrontmostContext {
 public:
  virtual ~FrontmostContext() = default;
  virtual std::pair<std::optional<std::string>, std::optional<std::string>> frontmostBundleIdAndSite() = 0;
};

}  // namespace voxlet
