#pragma once
// How many threads the language model's graphs run on.

#include <cstdint>

namespace voxlet {

class UserDefaults;

// A setting a user may set by hand: a positive count replaces the one chosen
// from the cores and the load.
inline constexpr const char* kLanguageModelThreadsKey = "llmThreads";
inline constexpr int64_t kMaxLanguageModelThreads = 64;

// The hand-set count, or 0 when there is none.
int languageModelThreadsSetting(const UserDefaults& defaults);

// The count for this machine now, for a model run without a hand-set count.
int defaultLanguageModelThreads();

}  // namespace voxlet
