#include "llm/llm_output_cleaner.h"

#include <array>
#include <vector>

#include "core/text_rules.h"
#include "platform/graphemes.h"
#include "platform/log.h"

namespace voxlet {

namespace {

void removeAll(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, from)) {
    pieces.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

std::string withoutReasoning(std::string_view raw) {
  constexpr std::string_view open = "<think>";
  constexpr std::string_view close = "</think>";
  const size_t openAt = raw.find(open);
  const size_t closeAt = raw.find(close);
  if (openAt != std::string_view::npos && closeAt != std::string_view::npos)
    return std::string(raw.substr(0, openAt)) + std::string(raw.substr(closeAt + close.size()));
  if (closeAt != std::string_view::npos) return std::string(raw.substr(closeAt + close.size()));
  if (openAt != std::string_view::npos) return std::string(raw.substr(0, openAt));
  return std::string(raw);
}

constexpr std::array<std::string_view, 9> kAnswerPrefixes = {
    "corrected:", "corrected text:", "here is the corrected text:", "here's the corrected text:",
    "the corrected text is:", "fixed:", "fixed text:", "output:", "result:"};

constexpr std::array<std::string_view, 12> kNoteOpenings = {
    "this correction", "this maintains", "this preserves", "this fixes", "i have corrected", "i have fixed",
    "i've corrected", "i've fixed", "note:", "note that", "(note:", "the above"};

}  // namespace

CleanedOutput cleanOutputChecked(std::string_view raw, std::string_view input) {
  std::string text = withoutReasoning(raw);

  for (std::string_view marker : {"<|im_end|>", "<|im_start|>", "<think>", "</think>", "/no_think", "**"})
    removeAll(text, marker);

  constexpr std::string_view fence = "```";
  if (startsWith(text, fence)) {
    const size_t lineEnd = text.find('\n');
    text.erase(0, lineEnd == std::string::npos ? fence.size() : lineEnd + 1);
  }
  if (endsWith(text, fence)) text.erase(text.size() - fence.size());
  removeAll(text, fence);

  for (std::string_view separator : {"\n---", "\n***", "\n___"})
    if (const size_t at = text.find(separator); at != std::string::npos) text.erase(at);

  text = std::string(trimmingWhitespaceAndNewlines(text));

  const std::string lower = lowercased(text);
  for (std::string_view prefix : kAnswerPrefixes) {
    if (!startsWith(lower, prefix)) continue;
    // Drop as many characters as the prefix has, counted in the original.
    text = std::string(trimmingWhitespaceAndNewlines(
        std::string_view(text).substr(graphemes::byteOffset(text, graphemes::count(prefix)))));
    break;
  }

  const auto pieces = split(text, "\n\n");
  if (pieces.size() >= 2) {
    const std::string last = lowercased(trimmingBlanks(pieces.back()));
    for (std::string_view opening : kNoteOpenings) {
      if (!startsWith(last, opening)) continue;
      std::string kept;
      for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i > 0) kept += "\n\n";
        kept += pieces[i];
      }
      text = std::move(kept);
      break;
    }
  }

  text = std::string(trimmingWhitespaceAndNewlines(text));

  const size_t n = graphemes::count(text);
  const size_t m = graphemes::count(input);
  if (!text.empty() && n >= 5 && (n >= m / 3 || n > 19)) return {std::move(text), std::nullopt};
  log(LogLevel::WARN, LogCategory::LLM, "Suspicious output, returning original");
  // A reasoning block alone, or only markers, cleans to nothing at all.
  return {std::string(input), std::string(trimmingWhitespaceAndNewlines(text).empty() ? "empty" : "too short")};
}

std::string cleanOutput(std::string_view raw, std::string_view input) { return cleanOutputChecked(raw, input).text; }

}  // namespace voxlet
