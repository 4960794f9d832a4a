#pragma once
// How far a whole output moved from its reference, as one figure.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace voxlet::testing {

// The root of the summed squared differences over the root of the summed
// squared reference values.
template <typename Reference>
double relativeError(const std::vector<float>& actual, const std::vector<Reference>& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  double error = 0, norm = 0;
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    error += (double(actual[i]) - double(expected[i])) * (double(actual[i]) - double(expected[i]));
    norm += double(expected[i]) * double(expected[i]);
  }
  return std::sqrt(error / norm);
}

// The largest difference as a fraction of the largest reference value.
template <typename Reference>
double largestRelativeError(const std::vector<float>& actual, const std::vector<Reference>& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  double worst = 0, largest = 0;
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    worst = std::max(worst, std::abs(double(actual[i]) - double(expected[i])));
    largest = std::max(largest, std::abs(double(expected[i])));
  }
  return worst / largest;
}

}  // namespace voxlet::testing
