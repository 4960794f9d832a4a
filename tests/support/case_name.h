#pragma once
// A parameterised case's name as gtest accepts it: letters, digits and '_'.

#include <cctype>
#include <string>

namespace voxlet::testing {

// For INSTANTIATE_TEST_SUITE_P over cases that carry a `name`.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    std::string name = info.param.name;
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
  }
};

}  // namespace voxlet::testing
