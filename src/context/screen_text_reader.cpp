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

ScreenTextReader::ScreenTextReader(Accessibility& accessibility, PrimarySelection* primarySelection,
                                   std::function<bool()> extractionEnabled, Extractor extractor)
    : accessibility_(accessibility), primarySelection_(primarySelection),
      enabled_(std::move(extractionEnabled)), extractor_(std::move(extractor)) {}

const std::vector<std::string>& ScreenTextReader::entityLabels() {
  static const std::vector<std::string> labels = {"person", "organization", "place", "event", "product", "tech"};
  return labels;
}

void ScreenTextReader::selectedText(Answer done) const {
  if (accessibility_.isProcessTrusted()) {
    if (auto element = accessibility_.focusedElement(); element.ok() && *element) {
      if ((*element)->hidesItsText()) return done(std::nullopt);
      if (auto text = (*element)->selectedText(); text.ok())
        if (auto trimmed = trimmedOrNone(*text)) return done(std::move(trimmed));
    }
  }
  if (!primarySelection_) return done(std::nullopt);
  primarySelection_->readText([done = std::move(done)](std::optional<std::string> primary) {
    done(primary ? trimmedOrNone(*primary) : std::nullopt);
  });
}

std::vector<ExtractedEntity> ScreenTextReader::extractEntities(const std::string& text) const {
  if (!enabled_()) return {};
  const auto found = extractor_(text, entityLabels());
  if (!found) return {};
  std::vector<ExtractedEntity> entities;
  const std::string context = graphemes::prefixWithinBytes(text, kMaxContextBytes);
  for (const auto& [label, names] : *found) {
    const auto type = entityTypeFromRaw(label);
    if (!type || std::find(entityLabels().begin(), entityLabels().end(), label) == entityLabels().end()) continue;
    for (const auto& name : names)
      if (graphemes::count(name) > 2) entities.push_back({name, *type, std::nullopt, context});
  }
  return entities;
}

}  // namespace voxlet
