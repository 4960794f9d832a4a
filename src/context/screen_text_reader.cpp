#include "context/screen_text_reader.h"

#include "platform/graphemes.h"

namespace voxlet {
namespace {

std::optional<std::string> trimmedOrNone(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

ScreenTextReader::ScreenTextReader(Accessibility& accessibility, PrimarySelection primarySelection,
                                   std::function<bool()> extractionEnabled, Extractor extractor)
    : accessibility_(accessibility), primarySelection_(std::move(primarySelection)),
      enabled_(std::move(extractionEnabled)), extractor_(std::move(extractor)) {}

const std::vector<std::string>& ScreenTextReader::entityLabels() {
  static const std::vector<std::string> labels = {"person", "organization", "place", "event", "product", "tech"};
  return labels;
}

std::optional<std::string> ScreenTextReader::selectedText() const {
  if (accessibility_.isProcessTrusted()) {
    if (auto element = accessibility_.focusedElement(); element.ok() && *element) {
      if (auto text = (*element)->selectedText(); text.ok())
        if (auto trimmed = trimmedOrNone(*text)) return trimmed;
    }
  }
  if (!primarySelection_) return std::nullopt;
  const auto primary = primarySelection_();
  return primary ? trimmedOrNone(*primary) : std::nullopt;
}

std::vector<ExtractedEntity> ScreenTextReader::extractEntities(const std::string& text) const {
  if (!enabled_()) return {};
  const auto found = extractor_(text, entityLabels());
  if (!found) return {};
  std::vector<ExtractedEntity> entities;
  for (const auto& [label, names] : *found) {
    const auto type = entityTypeFromRaw(label);
    if (!type || std::find(entityLabels().begin(), entityLabels().end(), label) == entityLabels().end()) continue;
    for (const auto& name : names)
      if (graphemes::count(name) > 2) entities.push_back({name, *type, std::nullopt, text});
  }
  return entities;
}

}  // namespace voxlet
