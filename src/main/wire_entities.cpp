// The entities' wiring: GLiNER2 extraction for the trackers, and the entity
// store with the tracker of the user's selections, opened on first need. GUI
// thread; the production graph owns what is made here.

#include <exception>

#include "main/production_graph.h"
#include "platform/linux/desktop/primary_selection_readers.h"

namespace voxlet::wiring {

// GLiNER2 entity extraction at threshold 0.5 for the trackers, run on the
// inference queue; nothing while the models are not loaded.
std::function<std::optional<std::map<std::string, std::vector<std::string>>>(const std::string&,
                                                                           const std::vector<std::string>&)>
entityExtractor(GLiNER2Service& service) {
  return [&service](const std::string& text, const std::vector<std::string>& labels)
             -> std::optional<std::map<std::string, std::vector<std::string>>> {
    if (!service.isLoaded()) return std::nullopt;
    try {
      return service.runOnInferenceQueue([&] { return service.extractEntities(text, labels, 0.5f); });
    } catch (const std::exception& error) {
      log(LogLevel::ERROR, LogCategory::App, std::string("[GLiNER2] Entity extraction failed: ") + error.what());
      return std::nullopt;
    }
  };
}

void ProductionGraph::openEntityTracking() {
  if (entityStore) return;
  entityStore = std::make_unique<EntityStore>(main, [this] { return gliner2.isLoaded(); });
  if (accessibility && workspace) {
    primarySelection = makePrimarySelection();
    screenTextReader = std::make_unique<ScreenTextReader>(
        *accessibility, primarySelection.get(), [this] { return settings.enableGLiNER2.get(); },
        entityExtractor(gliner2));
    selectionTracker = std::make_unique<EntityTracker>(main, utility, *workspace, *accessibility, *screenTextReader,
                                                       *entityStore, [this] { return settings.enableGLiNER2.get(); });
    selectionTracker->followSwitch(settings.enableGLiNER2.published());
  }
  entityTracker = std::make_unique<SheetEntityTracker>(*entityStore, selectionTracker.get(), settings.enableGLiNER2,
                                                       bootstrap ? &bootstrap->entityModel : nullptr);
}

}  // namespace voxlet::wiring
