#pragma once
// Reads the text selected in the focused application and turns a text into
// extracted entities of six kinds with GLiNER2.
//
// The selection comes from accessibility (AT-SPI); when that gives nothing,
// from the X PRIMARY selection, which holds what the user last selected in
// any X client. Both sources are main-thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/entity_types.h"
#include "platform/desktop/accessibility.h"

namespace voxlet {

class ScreenTextReader {
 public:
  using LabelledNames = std::map<std::string, std::vector<std::string>>;
  // GLiNER2 extraction at threshold 0.5 on its inference queue (the caller
  // waits); nullopt while the models are not loaded.
  using Extractor =
      std::function<std::optional<LabelledNames>(const std::string& text, const std::vector<std::string>& labels)>;
  using PrimarySelection = std::function<std::optional<std::string>()>;

  ScreenTextReader(Accessibility& accessibility, PrimarySelection primarySelection,
                   std::function<bool()> extractionEnabled, Extractor extractor);

  // Main thread. Trimmed; nullopt when nothing readable is selected.
  std::optional<std::string> selectedText() const;
  // Any thread but the inference queue.
  std::vector<ExtractedEntity> extractEntities(const std::string& text) const;

  static const std::vector<std::string>& entityLabels();

 private:
  Accessibility& accessibility_;
  PrimarySelection primarySelection_;
  std::function<bool()> enabled_;
  Extractor extractor_;
};

}  // namespace voxlet
