#pragma once
// The settings window: a page of fixed size (420 × 600) with a header (the
// title and "Done") above a scrolling column of titled sections — Recording,
// System Audio, Keyboard Shortcuts, Appearance, Model, API Settings (only
// while the processing mode is not local-only), Transformation, Local Model,
// Permissions — ending with the collapsible Advanced block and its
// voice-activity settings.
//
// The page owns no setting: every control assigns its setting at once, which
// persists itself; published changes made elsewhere show at once, and showing
// a value writes nothing. Its own state lives as long as one presentation:
// the composition root builds a fresh page each time the window opens, so
// Advanced starts closed and the two API texts are read again. The desktop's
// permissions show the last known answer at once and are asked again on the
// worker while the window is shown (on showing and on activation); a hidden
// page asks nothing.
//
// The API address is stored when its editing ends, and only an https address
// (or http to this computer) is kept: anything else leaves the default in use
// and says so under the field. The user's API key goes only to the secret
// store (an empty field removes it), when its editing ends or the window
// hides, on the worker (a locked keyring may hold the caller behind its
// prompt); it is shown masked.
//
// The page is built in steps so it shows at once: the header and the first
// section in the constructor, then one section every other turn of the main
// executor, each appended below the others (nothing already built moves);
// the turns between leave the window's paint and layout a turn of their own. Anything that needs the whole page (moving
// the keyboard focus, opening Advanced, ensureBuilt()) builds the rest first.
//
// GUI thread only; borrows every service, which must outlive the page.

#include <QLineEdit>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/contextual_prompt_store.h"
#include "models/model_download_service.h"
#include "models/model_pipeline.h"
#include "platform/async/executor.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/settings_widgets.h"

class QVBoxLayout;

namespace voxlet {

struct SettingsViewServices {
  MainExecutor& main;
  AppSettings& settings;
  TranscriptionModelControls& transcription;
  ModelDownloadService& whisperDownloader;
  LanguageModelControls& languageModel;
  ContextualPromptStore& prompts;
  CloudApiAddress& api;
  DesktopPermissionChecks& desktop;
  // Runs the calls that may block: the desktop's permissions, the secret store.
  Executor& worker;
  DesktopPermissionSnapshot& lastPermissions;
  // The converted models' downloads (absent ones are not shown; Parakeet's
  // is in its model row): the entity model's in the Model section, the
  // speaker model's with system audio, whose meeting mode uses it.
  const Published<ModelPipelineProgress>* entityPipeline = nullptr;
  const Published<ModelPipelineProgress>* speakerPipeline = nullptr;
  // On sway the record key's row gives the config line for the chosen key.
  bool swaySession = false;
};

class SettingsView final : public QWidget {
 public:
  explicit SettingsView(SettingsViewServices services, QWidget* parent = nullptr);
  ~SettingsView() override;

  // The header's "Done": closes the window (the presenter may add to it).
  std::function<void()> onDone;

  // Builds every section not built yet, now.
  void ensureBuilt();
  bool isFullyBuilt() const { return built_ == sections_.size(); }

  // The titles of the built sections shown, top to bottom (the Advanced block as "Advanced").
  std::vector<std::string> visibleSections() const;
  bool isAdvancedOpen() const { return showAdvanced_; }
  void setAdvancedOpen(bool open);
  // Checks the desktop's permissions again (on showing and on activation).
  void refreshPermissions();
  // Commits a pending edit of the API address (also done when editing ends).
  void commitAddress();
  // The processing mode's line, which names a missing API URL.
  void renderModeDescription();
  // Stores an edited API key, on the worker (also done when editing ends).
  void commitKey();
  QScrollArea* scrollArea() const { return scroll_; }
  // Scrolls to the cloud API's address field and gives it the keyboard
  // (the main window's "set its API URL in Settings"). Call once shown.
  void showApiAddress();
  // The section widget of `title` (as in the section table), or null while not built.
  QWidget* section(const std::string& title) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  struct Section {
    const char* title;
    QWidget* (SettingsView::*build)();
    QWidget* widget = nullptr;
  };
  // Builds the next section and places it under the built ones.
  void buildNextSection();
  // Posts the next step to a later turn of the main executor.
  void scheduleNextSection();
  // Sizes the scrolling column to the page's width and its rows' heights.
  void fitColumn();
  // Scrolls the control that Tab reached into view with what names it.
  void revealControl(QWidget* control);

  // Reads the stored key on the worker and shows it when it comes.
  void loadKey();
  QWidget* buildRecording();
  QWidget* buildSystemAudio();
  QWidget* buildShortcuts();
  QWidget* buildAppearance();
  QWidget* buildModel();
  QWidget* buildApi();
  QWidget* buildTransformation();
  QWidget* buildLocalModel();
  QWidget* buildPermissions();
  QWidget* buildAdvanced();
  void renderPermissions();

  SettingsViewServices s_;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* columnLayout_ = nullptr;
  std::vector<Section> sections_;
  size_t built_ = 0;
  bool stepPosted_ = false;
  bool showAdvanced_ = false;
  QWidget* advancedBody_ = nullptr;
  SettingsSymbolView* advancedChevron_ = nullptr;

  // API fields: texts of the window, kept while the section is hidden.
  QLineEdit* address_ = nullptr;
  QLabel* addressNote_ = nullptr;
  QLabel* modeDescription_ = nullptr;
  std::string committedAddress_;
  QLineEdit* key_ = nullptr;
  std::string committedKey_;

  // Permissions.
  struct PermissionRow {
    SettingsSymbolView* icon = nullptr;
    QLabel* status = nullptr;
  };
  PermissionRow microphone_, accessibility_, systemAudio_;
  SettingsPillButton* accessibilityOpen_ = nullptr;
  MenuPicker* inputDevice_ = nullptr;
  QWidget* inputDeviceHolder_ = nullptr;
  std::vector<std::string> inputDeviceNames_;
  bool hasAccessibilityPermission_ = false;
  std::string accessibilityRefusal_;  // why the last "Open" could not switch the bus on
  bool asking_ = false;       // a look at the desktop is running on the worker
  bool askAgain_ = false;     // and another was wanted meanwhile
  void askDesktop(bool enableAccessibility);
  std::shared_ptr<SettingsView*> alive_ = std::make_shared<SettingsView*>(this);

  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
