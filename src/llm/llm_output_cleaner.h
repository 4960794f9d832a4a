#pragma once
// Turns a raw answer of the local language model into usable text: drops
// reasoning blocks, chat markers, code fences, separators, answer prefixes and
// a trailing note, and falls back to the request's own text when what is left
// is implausibly short. Pure apart from one WARN line on that fallback.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace voxlet {

struct CleanedOutput {
  std::string text;  // the request's own text when the answer is unusable
  // Why the answer is unusable ("empty", "too short"); nothing when usable.
  std::optional<std::string> unusable;
};

// `input` is the text the request asked the model to rewrite. Lengths are
// counted in user-perceived characters.
CleanedOutput cleanOutputChecked(std::string_view raw, std::string_view input);
// The cleaned text alone (the input when the answer is unusable).
std::string cleanOutput(std::string_view raw, std::string_view input);

}  // namespace voxlet
