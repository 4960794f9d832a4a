#pragma once
// Reads the text selected in the focused application and turns a text into
// extracted entities of six kinds with GLiNER2.
//
// The selection comes from accessibility (AT-SPI), on the main thread; when
// that gives nothing, from the PRIMARY selection, which holds what the user
// last selected in any X client, read off the main thread with a short
// deadline. A field that hides its text (a password entry) is never read,
// by either road: the PRIMARY selection may hold what was selected in it.
//
// Entities carry the text they were found in as their context, cut to
// kMaxContextBytes on a character boundary.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/entity_types.h"
#include "platform/desktop/accessibility.h"
#include "platform/desktop/primary_selection.h"

namespace voxlet {

class ScreenTextReader {
 public:
  using LabelledNames = std::map<std::string, std::vector<std::string>>;
  // GLiNER2 extraction at threshold 0.5 on its inference queue (the caller
  // waits); nullopt while the models are not loaded.
  using Extractor =
      std::function<std::optional<LabelledNames>(const std::string& text, const std::vector<std::string>& labels)>;
  using Answer = std::function<void(std::optional<std::string>)>;
  static constexpr size_t kMaxContextBytes = 2048;

  // `primarySelection` may be null (no fallback); it must outlive the reader.
  ScreenTextReader(Accessibility& accessibility, PrimarySelection* primarySelection,
                   std::function<bool()> extractionEnabled, Extractor extractor);

  // Main thread. `done` runs once, on any thread (at once when accessibility
  // answers), with the trimmed selection; nullopt when nothing readable is
  // selected.
  void selectedText(Answer done) const;
  // Any thread but the inference queue.
  std::vector<ExtractedEntity> extractEntities(const std::string& text) const;

  static const std::vector<std::string>& entityLabels();

 private:
  Accessibility& accessibility_;
  PrimarySelection* primarySelection_;
  std::function<bool()> enabled_;
  Extractor extractor_;
};

}  // namespace voxlet
