#pragma once
// Whether a file name is one the context capture gives its scratch copies:
// prefix + eight upper-case hexadecimal digits + ".png".

#include <cctype>
#include <string>

namespace voxlet::testing {

inline bool isScratchName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(prefix.size() + 8, 4, ".png") != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && !(name[i] >= 'A' && name[i] <= 'F')) return false;
  }
  return true;
}

}  // namespace voxlet::testing
