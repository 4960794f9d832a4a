#include "platform/linux/desktop/atspi_workspace.h"

#include <algorithm>
#include <cctype>

#include "platform/linux/desktop/atspi_accessibility.h"

namespace voxlet {

Result<std::unique_ptr<AtspiWorkspace>> AtspiWorkspace::create() {
  // No workspace to ask: the accessibility layer finds the application with
  // an active window itself.
  auto accessibility = AtspiAccessibility::create(nullptr);
  if (!accessibility.ok()) return accessibility.error();
  return std::unique_ptr<AtspiWorkspace>(new AtspiWorkspace(std::move(*accessibility)));
}

AtspiWorkspace::AtspiWorkspace(std::unique_ptr<AtspiAccessibility> accessibility)
    : accessibility_(std::move(accessibility)) {}

AtspiWorkspace::~AtspiWorkspace() = default;

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() const {
  auto app = accessibility_->focusedApplication();
  if (!app.ok()) return std::nullopt;
  std::string id = app->name;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return RunningApplication{id, app->name, app->processIdentifier};
}

}  // namespace voxlet
