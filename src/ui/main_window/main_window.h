#pragma once
// The main window: a header with the product title and the buttons that open
// the sheets, a state area whose card follows the recording state (idle with
// the model control below it, recording, processing, result, error) with
// the live system-audio transcription while it has something to show, an
// optional debug panel, and the status area (bootstrap download strip,
// shortcut and model status). Its menu holds About, the update check,
// Settings and Quit.
//
// GUI thread only. Borrows every service it shows; they outlive it. The only
// state of its own is which sheet is open and whether the processing details
// are expanded.

#include <QAction>
#include <QDialog>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "ui/main_window/check_for_updates.h"
#include "ui/components.h"
#include "ui/main_window/main_window_cards.h"
#include "ui/main_window/main_window_model.h"
#include "ui/main_window/main_window_parts.h"

class QVBoxLayout;

namespace voxlet {

// The sheets the header opens, in the order of their buttons.
enum class MainWindowSheet { claudeCode, chromeExtension, entities, history };

// Builds a sheet's content as a dialog parented to the main window.
using SheetFactory = std::function<QDialog*(QWidget* parent)>;

// A stand-in sheet: its title, a Done button, the given size.
QDialog* makePlaceholderSheet(const std::string& title, QSize size, QWidget* parent);
// Gives the focus to the first control below `root` that Tab reaches; false
// when there is none.
bool focusFirstControl(QWidget* root);
// The size each sheet asks for, and its stand-in until the real one is plugged in.
QSize sheetSize(MainWindowSheet sheet);
SheetFactory placeholderSheet(MainWindowSheet sheet);

class MainWindow final : public QWidget {
 public:
  explicit MainWindow(MainWindowServices services, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The About box's text, with the build's version.
  static QString aboutText();

  // Called when the window is about to close (the application keeps running).
  std::function<void()> onClose;
  // Called each time the window's content is shown.
  std::function<void()> onShown;
  // The application menu's commands; Settings is the header's button too.
  std::function<void()> onSettings;
  // Settings opened at the cloud API's address (the download card's hint, the
  // API-only "Not ready to record" card); without it, plain Settings.
  std::function<void()> onCloudSettings;
  std::function<void()> onQuit;
  // The cloud API's address or the processing mode changed: with a usable
  // cloud road the idle card offers recording, not a download, and the status
  // bar names no local model in API-only mode.
  void cloudRoadChanged();
  // The update command: enabled exactly while `canCheck` is true.
  void bindUpdateCommand(const Published<bool>& canCheck, std::function<void()> check);

  void setSheetFactory(MainWindowSheet sheet, SheetFactory factory);
  // The open sheet, or null.
  QDialog* presentedSheet() const;
  // The voice-activity debug panel, placed between the state area and the
  // status area; the panel hides itself while it has nothing to show.
  void setDebugPanel(QWidget* panel);

  CircleButton* headerButton(MainWindowSheet sheet) const { return headerButtons_[static_cast<size_t>(sheet)]; }
  CircleButton* settingsButton() const { return settingsButton_; }
  QWidget* stateContent() const { return content_; }
  bool showDebugInfo() const { return showDebugInfo_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct ContentKey {
    RecordingState::Kind kind = RecordingState::Kind::idle;
    std::string text;
    IdleControl control = IdleControl::startButton;
    bool comparison = false;
    bool systemAudio = false;
    bool parakeet = false;  // the download view shows Parakeet's download
    bool downloadBelowStart = false;  // a model downloads while the cloud takes the recordings
    bool canRecord = false;  // the idle card promises the record key only then
    bool cloudAddressSet = false;  // the card's way to the cloud says what is left to set
    // A refused start for want of a model: the card that gets one stays under it.
    bool setUpBelowError = false;
    bool operator==(const ContentKey&) const = default;
  };

  static constexpr int kMinimumWidth = 480;  // the width it opens at
  static constexpr int kMinimumHeight = 520;
  // NOTE: a tiling compositor (sway) sizes a tiled window to its tile and
  // ignores the minimum it asks for; what the window cannot fit is cut off.
  // The header and the cards lay out down to this width, and the cards
  // scroll sideways below it rather than be cut.
  static constexpr int kSmallestWidth = 400;
  // The least the window shrinks to on a short screen, and the frame a window
  // manager adds when it has not told yet.
  static constexpr int kSmallestHeight = 360;
  static constexpr int kAssumedFrameHeight = 32;
  void fitToScreen();
  // The bootstrap progress or the model download card, as `key.control` says.
  QWidget* makeSetUpCard(const ContentKey& key, QVBoxLayout* column);
  QWidget* makeHeader();
  void renderHeader();
  ContentKey currentKey() const;
  void renderContent();
  void subscribeSystemAudio();
  QWidget* buildContent(const ContentKey& key);
  void present(MainWindowSheet sheet);
  // Scrolls the card that needs the user (the model download, or the
  // start-up's download) wholly into view, or its top when it is taller than
  // the view; again after each change of the layout, until the user
  // scrolls, clicks or types here.
  void keepInView(QWidget* card);
  void scheduleKeepInView();
  void stopKeepingInView();

  MainWindowServices services_;
  QVBoxLayout* column_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* stateArea_ = nullptr;
  QVBoxLayout* stateColumn_ = nullptr;
  QWidget* content_ = nullptr;
  StatusArea* statusArea_ = nullptr;
  std::optional<ContentKey> shownKey_;
  // A Parakeet run was seen under way and has not ended well or been
  // forgotten since: its failure is the user's to read, whoever chose what.
  bool parakeetRunSeen_ = false;
  WaveBackground* wave_ = nullptr;
  std::array<CircleButton*, 4> headerButtons_{};
  CircleButton* settingsButton_ = nullptr;
  std::array<SheetFactory, 4> sheetFactories_;
  QPointer<QDialog> sheet_;
  QPointer<QWidget> debugPanel_;
  QPointer<QWidget> keptInView_;
  bool userScrolled_ = false;
  bool showDebugInfo_ = false;
  QAction* checkForUpdates_ = nullptr;
  std::unique_ptr<CheckForUpdatesCommand> checkForUpdatesCommand_;
  SubscriptionBag subscriptions_;
  SubscriptionBag systemAudioSubscriptions_;
  const SystemAudioTranscription* subscribedSystemAudio_ = nullptr;
};

}  // namespace voxlet
