#pragma once
// FrontmostContext: the frontmost application's id and, for web browsers, the
// web site whose prompt applies (a key of the prompt store), as the context
// detection service reports them. Both absent when nothing is frontmost.
//
// Threading: main thread; never fails.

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
