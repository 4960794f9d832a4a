// The settings window on Qt's offscreen platform over an isolated settings
// file and fakes of the services: section order and the live API section,
// size, Advanced and Done; every control writing its key, read back by a
// fresh settings object; unknown stored values; model-to-view sync writing
// nothing; the transcription model rows; the silence slider; the API address
// and key; the permissions; and grabs of every section under the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <QSlider>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "models/model_layout.h"
#include "platform/files.h"
#include "support/held_executor.h"
#include "support/label_fit.h"
#include "support/log_capture.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/text_contrast.h"
#include "support/virtual_time_executor.h"
#include "ui/settings/settings_fakes.h"
#include "ui/settings/settings_view.h"

#include "app/record_key_reach.h"
#include "ui/settings/transcription_model_section.h"
#include "ui/settings/vad_settings_view.h"

namespace voxlet {
namespace {

using testing::FakeCloudAddress;
using testing::FakeDesktop;
using testing::FakeLanguageModel;
using testing::FakeTranscriptionModels;

std::filesystem::path grabFolder() {
  auto folder = testing::binaryDir() / "grabs" / "settings";
  std::filesystem::create_directories(folder);
  return folder;
}

class SettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::offscreenApplication();
    desktop.worker = &worker;
    file = home.path() / "config" / "defaults.json";
    openSettings();
    downloader = std::make_unique<ModelDownloadService>(main, UrlSessionFactory{}, *defaults);
    prompts = std::make_unique<ContextualPromptStore>(*defaults, home.voxlet() / "prompts.json");
  }

  // A fresh settings object over the same file: what a restart reads.
  void openSettings() {
    view.reset();
    prompts.reset();
    settings.reset();
    downloader.reset();
    defaults = std::make_unique<UserDefaults>(file);
    settings = std::make_unique<AppSettings>(*defaults, secrets);
  }

  // The page, built whole unless `inSteps` (then its later sections come
  // as the main executor runs).
  SettingsView& present(bool inSteps = false) {
    view.reset();
    view = std::make_unique<SettingsView>(
        SettingsViewServices{main, *settings, transcription, *downloader, llm, *prompts, api, desktop, worker,
                             lastPermissions});
    if (!inSteps) view->ensureBuilt();
    return *view;
  }
  // Lets the work handed to the worker run, and its answers land.
  void settle() {
    do worker.runAll();
    while (main.runUntilIdle() > 0 || !worker.held.empty());
  }

  template <typename T = QWidget>
  T* find(const char* name) {
    auto* w = testing::childOf<T>(view.get(), name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  SwitchControl* switchOf(const char* row) {
    auto* w = find(row);
    if (!w) return nullptr;
    if (auto* s = dynamic_cast<SwitchControl*>(w)) return s;
    return testing::childOf<SwitchControl>(w);
  }
  void choose(const char* picker, int index) { find<MenuPicker>(picker)->popup()->actions()[index]->trigger(); }

  testing::TempHome home;
  std::filesystem::path file;
  MemorySecretStore secrets;
  testing::VirtualTimeExecutor main;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<ModelDownloadService> downloader;
  std::unique_ptr<ContextualPromptStore> prompts;
  FakeTranscriptionModels transcription;
  FakeLanguageModel llm;
  FakeCloudAddress api;
  FakeDesktop desktop;
  testing::HeldExecutor worker;
  DesktopPermissionSnapshot lastPermissions;
  std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsViewTest, SectionsInOrderWithTheApiSectionFollowingTheMode) {
  SettingsView& v = present();
  const std::vector<std::string> all = {"Recording", "System Audio", "Keyboard Shortcuts", "Appearance", "Model",
                                        "API Settings", "Transformation", "Local Model", "Permissions", "Advanced"};
  EXPECT_EQ(v.visibleSections(), all);

  choose("processingMode", 1);  // Local Only
  auto without = all;
  without.erase(without.begin() + 5);
  EXPECT_EQ(v.visibleSections(), without);
  EXPECT_EQ(find<QLabel>("processingModeDescription")->text().toStdString(),
            "Offline only. Requires downloading models (~1.5GB)");

  // Typed texts stay while the section is away.
  find<QLineEdit>("apiBaseURL")->setText("https://typed.example");
  choose("processingMode", 2);  // API Only
  EXPECT_EQ(v.visibleSections(), all);
  EXPECT_EQ(find<QLineEdit>("apiBaseURL")->text(), "https://typed.example");
  choose("processingMode", 0);
  EXPECT_EQ(v.visibleSections(), all);
}

// Settings or prompts that start from their defaults, or whose changes are
// not kept, are said in the window itself, with the file, not only in the log.
TEST_F(SettingsViewTest, AStoredFileThatCouldNotBeUsedIsSaidAboveTheSections) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& settingsFile, const std::filesystem::path& promptsFile)> damage;
    std::vector<std::string> lines;  // title, text, ...; empty: no notice
  };
  const auto settingsFile = file;
  const auto promptsFile = home.voxlet() / "prompts.json";
  const std::vector<Case> cases = {
      {"both files sound", [](const auto&, const auto&) {}, {}},
      {"settings that do not parse",
       [](const auto& f, const auto&) { ASSERT_TRUE(writeFileAtomically(f, "{cut off").ok()); },
       {"Settings were reset", "They start from their defaults. The damaged file is kept as " +
                                   settingsFile.string() + ".bak (it is not valid JSON)"}},
      {"settings that cannot be read",
       [](const auto& f, const auto&) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       },
       {"Settings could not be opened", "Changes are not being kept. The file is left as it is: " +
                                            settingsFile.string() + " (Cannot read " + settingsFile.string() +
                                            ": Is a directory)"}},
      {"prompts that do not parse",
       [](const auto&, const auto& p) { ASSERT_TRUE(writeFileAtomically(p, "[]").ok()); },
       {"Transformation prompts were reset",
        "They start from their defaults. The damaged file is kept as " + promptsFile.string() +
            ".bak (The data couldn't be read because it isn't in the correct format (expected an object).)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.reset();
    prompts.reset();
    std::filesystem::remove_all(file.parent_path());
    std::filesystem::remove_all(home.voxlet());
    ASSERT_TRUE(ensureDirectory(file.parent_path()).ok());
    ASSERT_TRUE(ensureDirectory(home.voxlet()).ok());
    c.damage(settingsFile, promptsFile);
    openSettings();
    downloader = std::make_unique<ModelDownloadService>(main, UrlSessionFactory{}, *defaults);
    prompts = std::make_unique<ContextualPromptStore>(*defaults, promptsFile);
    SettingsView& v = present(/*inSteps=*/true);
    auto* notice = testing::childOf<QWidget>(&v, "storedFileNotice");
    if (c.lines.empty()) {
      EXPECT_EQ(notice, nullptr);
      continue;
    }
    ASSERT_NE(notice, nullptr);
    std::vector<std::string> shown;
    for (auto* label : notice->findChildren<QLabel*>()) shown.push_back(label->text().toStdString());
    EXPECT_EQ(shown, c.lines);
    // Above the sections: seen on opening, before any scrolling.
    EXPECT_FALSE(v.scrollArea()->isAncestorOf(notice));
  }
}

TEST_F(SettingsViewTest, FixedSizeAdvancedClosedOnEveryPresentationAndDoneCloses) {
  SettingsView& v = present();
  EXPECT_EQ(v.size(), QSize(420, 600));
  EXPECT_EQ(v.minimumWidth(), 420);
  EXPECT_GT(v.maximumWidth(), 420) << "the window can be made larger";
  EXPECT_FALSE(v.isAdvancedOpen());
  find<QAbstractButton>("advancedToggle")->click();
  EXPECT_TRUE(v.isAdvancedOpen());
  EXPECT_TRUE(find("vadSettings")->isVisibleTo(&v));

  int done = 0;
  v.onDone = [&] { ++done; };
  find<QAbstractButton>("done")->click();
  EXPECT_EQ(done, 1);

  SettingsView& again = present();
  EXPECT_FALSE(again.isAdvancedOpen());
  EXPECT_FALSE(find("vadSettings")->isVisibleTo(&again));

  // Without a presenter's handler Done closes the window itself.
  again.show();
  ASSERT_TRUE(again.isVisible());
  find<QAbstractButton>("done")->click();
  EXPECT_FALSE(again.isVisible());
}

// Built in steps: the first section with the window, one more every other
// turn of the main executor (the turns between are left to the window's
// paint and layout), in order and under the ones before; the first stays
// where it was. The closing keys work before the rest is built, and the
// page's answers for a later section land once it is there.
TEST_F(SettingsViewTest, TheFirstSectionComesAtOnceAndTheOthersEveryOtherTurn) {
  SettingsView& v = present(true);
  v.show();
  EXPECT_EQ(v.visibleSections(), std::vector<std::string>{"Recording"});
  EXPECT_FALSE(v.isFullyBuilt());
  EXPECT_EQ(testing::childOf<QLineEdit>(&v, "apiKey"), nullptr);
  QApplication::processEvents();
  const QPoint first = v.section("Recording")->mapTo(&v, QPoint());

  // A probe that looks after each turn: it queues itself behind each step.
  std::vector<size_t> counts;
  std::function<void()> probe = [&] {
    counts.push_back(v.visibleSections().size());
    if (!v.isFullyBuilt()) main.post(probe);
  };
  main.post(probe);
  main.runUntilIdle();
  EXPECT_TRUE(v.isFullyBuilt());
  const std::vector<std::string> all = {"Recording", "System Audio", "Keyboard Shortcuts", "Appearance", "Model",
                                        "API Settings", "Transformation", "Local Model", "Permissions", "Advanced"};
  EXPECT_EQ(v.visibleSections(), all);
  EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10}))
      << "one section every other turn, none in the turn after showing";
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  EXPECT_EQ(v.section("Recording")->mapTo(&v, QPoint()), first) << "the first section stayed put";
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GT(v.section(all[i])->y(), v.section(all[i - 1])->y()) << all[i] << " under " << all[i - 1];
  settle();
  EXPECT_EQ(find("permission.microphone")->findChild<QLabel*>("permissionStatus")->text(), "Using Built-in Audio");

  // Escape closes a page still being built; its later steps do nothing.
  SettingsView& fresh = present(true);
  fresh.show();
  QApplication::setActiveWindow(&fresh);
  QKeyEvent escape(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&fresh, &escape);
  QApplication::sendEvent(&fresh, &press);
  EXPECT_FALSE(fresh.isVisible());
  view.reset();
  settle();
}

// Tab from the last control built goes on into the sections not built yet
// (building them first) rather than back to the header, and Shift+Tab from
// the header reaches the page's last control; Advanced opened early builds
// the page too.
TEST_F(SettingsViewTest, TabAndAdvancedBuildThePageFirst) {
  SettingsView& v = present(true);
  v.show();
  QApplication::setActiveWindow(&v);
  ASSERT_FALSE(v.isFullyBuilt());
  QWidget* last = nullptr;
  for (QWidget* w = find("done")->nextInFocusChain(); w && w != find("done"); w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus && w->isVisibleTo(&v)) last = w;
  ASSERT_NE(last, nullptr);
  ASSERT_FALSE(v.isFullyBuilt());
  last->setFocus(Qt::TabFocusReason);
  ASSERT_FALSE(v.isFullyBuilt());
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(last, &tab);
  EXPECT_TRUE(v.isFullyBuilt());
  QWidget* next = v.focusWidget();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->objectName(), "done") << "Tab went back to the header";
  ASSERT_NE(v.section("System Audio"), nullptr);
  EXPECT_TRUE(v.section("System Audio")->isAncestorOf(next)) << next->objectName().toStdString();

  SettingsView& back = present(true);
  back.show();
  QApplication::setActiveWindow(&back);
  find("done")->setFocus(Qt::TabFocusReason);
  QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QApplication::sendEvent(find("done"), &backtab);
  ASSERT_NE(back.focusWidget(), nullptr);
  ASSERT_NE(back.section("Advanced"), nullptr);
  EXPECT_TRUE(back.section("Advanced")->isAncestorOf(back.focusWidget())) << back.focusWidget()->objectName().toStdString();

  SettingsView& early = present(true);
  early.setAdvancedOpen(true);
  EXPECT_TRUE(early.isFullyBuilt());
  EXPECT_TRUE(find("vadSettings")->isVisibleTo(&early));
}

TEST_F(SettingsViewTest, EveryControlWritesItsKeyAndAFreshSettingsObjectReadsItBack) {
  present().show();
  settle();  // the input devices are known once the desktop answered
  switchOf("pauseAudioWhileRecording")->click();
  switchOf("autoPasteToActiveApp")->click();
  choose("chunkDurationThreshold", 2);
  switchOf("systemAudioEnabled")->click();
  choose("recordKey", 1);
  choose("floatingWindowPosition", 3);
  choose("processingMode", 2);
  switchOf("useLocalLLM")->click();
  find<QAbstractButton>("preset.concise")->click();
  switchOf("llmContextAware")->click();
  switchOf("useContextualMode")->click();
  switchOf("preTransformWithAPI")->click();
  choose("audioInputDevice", 1);
  find<QAbstractButton>("advancedToggle")->click();
  switchOf("autoCopyToClipboard")->click();
  switchOf("showDebugInfo")->click();
  find<QSlider>("silenceThreshold")->setValue(14);
  find<QAbstractButton>("preset.custom")->click();
  find<QPlainTextEdit>("llmCustomPrompt")->setPlainText("Make it short.");

  openSettings();
  EXPECT_TRUE(settings->pauseAudioWhileRecording.get());
  EXPECT_FALSE(settings->autoPasteToActiveApp.get());
  EXPECT_EQ(settings->chunkDurationThreshold.get(), ChunkDuration::oneMinute);
  EXPECT_TRUE(settings->systemAudioEnabled.get());
  EXPECT_EQ(settings->recordKey.get(), RecordKey::rightCtrl);
  EXPECT_EQ(settings->floatingWindowPosition.get(), FloatingWindowPosition::topLeft);
  EXPECT_EQ(settings->processingMode.get(), ProcessingMode::apiOnly);
  EXPECT_TRUE(settings->useLocalLLM.get());
  EXPECT_EQ(settings->llmPromptPreset.get(), "custom");
  EXPECT_EQ(settings->llmCustomPrompt.get(), "Make it short.");
  EXPECT_FALSE(settings->llmContextAware.get());
  EXPECT_TRUE(settings->preTransformWithAPI.get());
  EXPECT_EQ(settings->audioInputDevice.get(), "alsa_input.usb");
  EXPECT_FALSE(settings->autoCopyToClipboard.get());
  EXPECT_TRUE(settings->showDebugInfo.get());
  EXPECT_DOUBLE_EQ(settings->vadSilenceThreshold.get(), 1.0);
  EXPECT_FALSE(UserDefaults(file).boolForKey("useContextualMode"));

  // The reopened window shows what was stored.
  downloader = std::make_unique<ModelDownloadService>(main, UrlSessionFactory{}, *defaults);
  prompts = std::make_unique<ContextualPromptStore>(*defaults, home.voxlet() / "prompts.json");
  present();
  EXPECT_EQ(find<MenuPicker>("chunkDurationThreshold")->text(), "1 minute");
  EXPECT_EQ(find<MenuPicker>("floatingWindowPosition")->text(), "Top Left");
  EXPECT_EQ(find<MenuPicker>("recordKey")->text(), "Right Ctrl");
  EXPECT_TRUE(switchOf("pauseAudioWhileRecording")->isChecked());
  EXPECT_EQ(find<QLabel>("silenceThresholdValue")->text(), "1.00s");
}

TEST_F(SettingsViewTest, UnknownStoredValuesShowAsTheDefaults) {
  openSettings();
  defaults->set("chunkDurationThreshold", 45);
  defaults->set("floatingWindowPosition", "center");
  defaults->set("processingMode", "cloud");
  defaults->set("recordKey", "capsLock");
  openSettings();
  downloader = std::make_unique<ModelDownloadService>(main, UrlSessionFactory{}, *defaults);
  prompts = std::make_unique<ContextualPromptStore>(*defaults, home.voxlet() / "prompts.json");
  present();
  EXPECT_EQ(find<MenuPicker>("chunkDurationThreshold")->text(), "15 seconds");
  EXPECT_EQ(find<MenuPicker>("floatingWindowPosition")->text(), "Bottom Right");
  EXPECT_EQ(find<MenuPicker>("processingMode")->text(), "Auto");
  EXPECT_EQ(find<MenuPicker>("recordKey")->text(), "Right Super");
  EXPECT_TRUE(find<MenuPicker>("processingMode")->popup()->actions()[0]->isChecked());
  EXPECT_FALSE(find<MenuPicker>("processingMode")->popup()->actions()[1]->isChecked());
}

// A menu row's menu opens with its current option highlighted: Down moves
// to the option after it, Up to the one before.
TEST(MenuPickerTest, TheMenuOpensOnTheCurrentOption) {
  testing::offscreenApplication();
  for (const auto& [key, expected] : {std::pair{Qt::Key_Down, 2}, std::pair{Qt::Key_Up, 0}}) {
    MenuPicker picker({{"Auto", ""}, {"Local", ""}, {"API", ""}, {"Both", ""}});
    picker.setCurrent(1);
    picker.show();
    picker.click();
    QMenu* menu = picker.popup();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->activeAction(), menu->actions()[1]);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(menu, &press);
    EXPECT_EQ(menu->activeAction(), menu->actions()[expected]) << "after " << (key == Qt::Key_Down ? "Down" : "Up");
    menu->hide();
  }
}

TEST_F(SettingsViewTest, ShowingAChangeMadeElsewhereWritesNothing) {
  present();
  std::vector<std::string> writes;
  auto sub = defaults->changed.connect([&](const std::string& key) { writes.push_back(key); });
  settings->autoPasteToActiveApp = false;  // as the popover does
  settings->processingMode = ProcessingMode::localOnly;
  settings->vadSilenceThreshold = 0.5;
  settings->recordKey = RecordKey::menu;
  settings->llmPromptPreset = "casual";
  EXPECT_EQ(writes, (std::vector<std::string>{"autoPasteToActiveApp", "processingMode", "vadSilenceThreshold",
                                              "recordKey", "llmPromptPreset"}));
  EXPECT_FALSE(switchOf("autoPasteToActiveApp")->isChecked());
  EXPECT_EQ(find<MenuPicker>("processingMode")->text(), "Local Only");
  EXPECT_EQ(find<QSlider>("silenceThreshold")->value(), 4);
  EXPECT_EQ(view->findChildren<QLabel*>("keyCap")[0]->text(), "Menu");
  EXPECT_TRUE(find<QAbstractButton>("preset.casual")->isChecked());
}

TEST_F(SettingsViewTest, ModelRowsFollowTheServiceAndTheSharedDownloader) {
  transcription.downloaded.insert(TranscriptionModel::whisperLargeV3Turbo);
  present();
  auto* section = find<TranscriptionModelSection>("transcriptionModels");
  using enum settings_text::ModelIndicator;
  const auto& rows = section->rows();
  EXPECT_EQ(rows[0].indicator, none);      // Parakeet, not current
  EXPECT_EQ(rows[1].indicator, notLoaded);  // Turbo, current
  EXPECT_EQ(rows[2].indicator, download);   // Large, missing
  EXPECT_EQ(rows[1].name->font().weight(), QFont::DemiBold);

  transcription.loading = true;
  EXPECT_EQ(rows[1].indicator, spinner);
  for (const auto& r : rows) EXPECT_FALSE(r.button->isEnabled());
  transcription.loading = false;
  transcription.loaded = true;
  EXPECT_EQ(rows[1].indicator, loaded);
  EXPECT_TRUE(rows[0].button->isEnabled());
  EXPECT_TRUE(rows[1].button->isEnabled());

  // The shared downloader busy: rows disabled, progress shown in its model's row with its name.
  for (const auto& r : rows) EXPECT_TRUE(r.progress->isHidden());
  downloader->currentModel = WhisperModel::largev3;
  downloader->progress = 0.999;
  downloader->isDownloading = true;
  for (const auto& r : rows) EXPECT_FALSE(r.button->isEnabled());
  EXPECT_FALSE(rows[2].progress->isHidden());
  EXPECT_EQ(rows[2].progress->findChild<QLabel*>("downloadTitle")->text(), "Downloading Whisper Large");
  EXPECT_EQ(rows[2].progress->findChild<QLabel*>("downloadPercent")->text(), "99%");
  downloader->isDownloading = false;
  EXPECT_TRUE(rows[2].progress->isHidden());
  downloader->currentModel = std::nullopt;
  downloader->isDownloading = true;
  for (const auto& r : rows) EXPECT_TRUE(r.progress->isHidden());  // busy without a model: hidden
  downloader->isDownloading = false;

  // Choosing a model switches through the service; a failure is logged and
  // said in its row, with the model that still transcribes.
  testing::LogCapture logs;
  transcription.switchResult = Error("Download failed: HTTP 404");
  EXPECT_TRUE(rows[2].failure->isHidden());
  rows[2].action->click();
  main.runUntilIdle();
  EXPECT_EQ(transcription.switches, (std::vector<TranscriptionModel>{TranscriptionModel::whisperLargeV3}));
  EXPECT_TRUE(logs.contains("[Whisper] Failed to switch model: Download failed: HTTP 404"));
  EXPECT_FALSE(rows[2].failure->isHidden());
  EXPECT_EQ(rows[2].failure->text(), "The download server answered with an error. Please try again later. "
                                     "(Download failed: HTTP 404) Whisper Turbo is still in use.");
  // A pause is no failure.
  transcription.switchResult = Error("Download was cancelled", kChunkErrorPaused);
  rows[2].action->click();
  main.runUntilIdle();
  EXPECT_TRUE(rows[2].failure->isHidden());
  transcription.switchResult = Status::success();
  rows[0].button->click();
  main.runUntilIdle();
  EXPECT_EQ(transcription.switches.back(), TranscriptionModel::parakeet);
}

// A gigabytes-long download starts only from its row's own Download button,
// never from a Return that lands on the row while tabbing; its progress,
// Pause and Cancel are in that row, and the focus stays on the button.
TEST_F(SettingsViewTest, AMissingModelDownloadsFromItsOwnButtonAndShowsItsDownloadInItsRow) {
  SettingsView& page = present();
  page.resize(560, 900);
  page.show();
  QApplication::setActiveWindow(&page);
  auto* section = find<TranscriptionModelSection>("transcriptionModels");
  const auto& rows = section->rows();
  const auto& large = rows[2];
  ASSERT_EQ(large.name->text(), "Whisper Large");

  // Return and a click on the row itself start nothing.
  large.button->setFocus(Qt::TabFocusReason);
  QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(large.button, &ret);
  large.button->click();
  main.runUntilIdle();
  EXPECT_TRUE(transcription.switches.empty());

  ASSERT_NE(large.action, nullptr);
  EXPECT_TRUE(rows[0].action->isHidden()) << "Parakeet is on disk";
  EXPECT_FALSE(large.action->isHidden());
  EXPECT_EQ(large.action->text(), "Download");
  EXPECT_EQ(large.action->accessibleName(), "Download Whisper Large");
  EXPECT_TRUE(large.cancel->isHidden());
  large.action->setFocus(Qt::TabFocusReason);
  const bool focusable = large.action->hasFocus();
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(large.action, &space);
  QApplication::sendEvent(large.action, &spaceUp);
  main.runUntilIdle();
  EXPECT_EQ(transcription.switches, (std::vector<TranscriptionModel>{TranscriptionModel::whisperLargeV3}));

  // The switch downloads through the shared downloader: all in the row.
  downloader->currentModel = WhisperModel::largev3;
  downloader->totalBytes = 3'095'033'483;
  downloader->downloadedBytes = 24'900'000;
  downloader->progress = 0.008;
  downloader->isDownloading = true;
  EXPECT_FALSE(large.progress->isHidden());
  EXPECT_TRUE(rows[3].progress->isHidden()) << "not under the last row";
  EXPECT_EQ(large.progress->findChild<QLabel*>("downloadSize")->text(), "24.9 MB / 3.10 GB");
  EXPECT_EQ(large.action->text(), "Pause");
  EXPECT_TRUE(large.action->isEnabled());
  EXPECT_FALSE(large.cancel->isHidden());
  EXPECT_FALSE(rows[3].action->isEnabled()) << "one download at a time";
  if (focusable) {
    EXPECT_TRUE(large.action->hasFocus()) << "the focus stays on the row's button";
  }
  const auto grabSection = [&](const std::string& name) {
    for (const QSize size : {QSize(420, 600), QSize(900, 1000)}) {
      page.resize(size);
      QApplication::processEvents();
      section->grab().save(QString::fromStdString(
          (grabFolder() / (name + "_" + std::to_string(size.width()) + ".png")).string()));
    }
  };
  grabSection("model_row_downloading");

  // Pause keeps the chunks: the row says so and offers Resume, and Cancel to delete them.
  const auto folder = model_layout::modelsDirectory();
  std::filesystem::create_directories(folder);
  std::ofstream(model_layout::chunkFile(model_layout::whisperModelFile(WhisperModel::largev3), 0))
      << std::string(5'300'000, 'x');
  large.action->click();
  EXPECT_FALSE(downloader->isDownloading.get());
  EXPECT_EQ(large.action->text(), "Resume");
  EXPECT_FALSE(large.cancel->isHidden());
  EXPECT_EQ(large.progress->findChild<QLabel*>("downloadTitle")->text(), "Whisper Large paused");
  EXPECT_EQ(large.progress->findChild<QLabel*>("downloadSize")->text(), "Paused \u00b7 5.3 MB / 3.10 GB saved");
  if (focusable) {
    EXPECT_TRUE(large.action->hasFocus());
  }
  grabSection("model_row_paused");
  large.action->click();
  main.runUntilIdle();
  EXPECT_EQ(transcription.switches.size(), 2u);

  // Cancelled while it runs: the focus goes back to the row's Download, not down the page.
  std::filesystem::remove(model_layout::chunkFile(model_layout::whisperModelFile(WhisperModel::largev3), 0));
  downloader->isDownloading = true;
  large.cancel->setFocus(Qt::TabFocusReason);
  downloader->isDownloading = false;
  EXPECT_TRUE(large.cancel->isHidden());
  EXPECT_EQ(large.action->text(), "Download");
  if (focusable) {
    EXPECT_TRUE(large.action->hasFocus());
  }
}

// The running download shows the time left, as the main window does for
// the same download; a stopped one's Cancel deletes what it saved.
TEST_F(SettingsViewTest, ADownloadShowsItsTimeLeftAndAStoppedOneCanBeDiscarded) {
  present();
  const auto& turbo = find<TranscriptionModelSection>("transcriptionModels")->rows()[1];
  ASSERT_EQ(turbo.name->text(), "Whisper Turbo");
  downloader->currentModel = WhisperModel::largev3turbo;
  downloader->totalBytes = 1'624'238'531;
  downloader->downloadedBytes = 24'000'000;
  downloader->isDownloading = true;
  auto* timeLeft = turbo.progress->findChild<QLabel*>("downloadTimeLeft");
  ASSERT_NE(timeLeft, nullptr);
  EXPECT_TRUE(timeLeft->isHidden()) << "no speed yet";
  EXPECT_EQ(turbo.progress->findChild<QLabel*>("downloadTitle")->text(), "Downloading Whisper Turbo");
  main.advance(std::chrono::seconds(2));
  downloader->downloadedBytes = 44'000'000;  // 10 MB/s
  EXPECT_FALSE(timeLeft->isHidden());
  EXPECT_EQ(timeLeft->text(), "10.0 MB/s \u00b7 3 min left");
  downloader->isDownloading = false;

  // Stopped with bytes kept: Resume and Cancel; Cancel deletes the chunks.
  const auto target = model_layout::whisperModelFile(WhisperModel::largev3turbo);
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(model_layout::chunkFile(target, 0)) << std::string(1000, 'x');
  std::ofstream(model_layout::chunkFile(target, 2)) << std::string(1000, 'x');
  downloader->error = std::string(ModelDownloadService::kPausedText);
  EXPECT_EQ(turbo.action->text(), "Resume");
  ASSERT_FALSE(turbo.cancel->isHidden());
  EXPECT_TRUE(turbo.cancel->isEnabled());
  EXPECT_TRUE(turbo.failure->isHidden()) << "a pause is no failure";
  turbo.cancel->click();
  EXPECT_FALSE(std::filesystem::exists(model_layout::chunkFile(target, 0)));
  EXPECT_FALSE(std::filesystem::exists(model_layout::chunkFile(target, 2)));
  EXPECT_EQ(turbo.action->text(), "Download");
  EXPECT_TRUE(turbo.cancel->isHidden());
  EXPECT_TRUE(turbo.progress->isHidden());
  EXPECT_TRUE(transcription.switches.empty());
}

// Parakeet is fetched like the Whisper models: from its row's own Download
// button, with its progress, Pause and Cancel in the row, Resume and Cancel
// once stopped, and its failure said in the row.
TEST_F(SettingsViewTest, AMissingParakeetDownloadsOnlyFromItsOwnButton) {
  transcription.downloaded = {TranscriptionModel::whisperLargeV3Turbo};
  transcription.loaded = true;
  present();
  const auto& parakeet = find<TranscriptionModelSection>("transcriptionModels")->rows()[0];
  ASSERT_EQ(parakeet.name->text(), "Parakeet");
  EXPECT_EQ(parakeet.indicator, settings_text::ModelIndicator::download);
  EXPECT_FALSE(parakeet.button->isEnabled());
  parakeet.button->click();
  main.runUntilIdle();
  EXPECT_TRUE(transcription.switches.empty()) << "the row itself starts no download";
  ASSERT_FALSE(parakeet.action->isHidden());
  EXPECT_EQ(parakeet.action->text(), "Download");
  EXPECT_EQ(parakeet.action->accessibleName(), "Download Parakeet");
  parakeet.action->click();
  main.runUntilIdle();
  EXPECT_EQ(transcription.switches, (std::vector<TranscriptionModel>{TranscriptionModel::parakeet}));

  // Its download runs: the row shows it, with Pause and Cancel.
  transcription.switching = TranscriptionModel::parakeet;
  transcription.parakeet =
      ModelPipelineProgress{ModelPipelineStage::downloading, "parakeet-tdt-0.6b-v3.nemo", 250'000'000, 2'500'000'000, -1, ""};
  auto* pipeline = parakeet.row->findChild<QWidget*>("parakeetPipeline");
  ASSERT_NE(pipeline, nullptr);
  EXPECT_FALSE(pipeline->isHidden());
  EXPECT_EQ(parakeet.action->text(), "Pause");
  EXPECT_FALSE(parakeet.cancel->isHidden());
  const auto& turbo = find<TranscriptionModelSection>("transcriptionModels")->rows()[1];
  EXPECT_FALSE(turbo.button->isEnabled()) << "one switch at a time";
  parakeet.action->click();
  EXPECT_EQ(transcription.parakeetPauses, 1);
  parakeet.cancel->click();
  EXPECT_EQ(transcription.parakeetDiscards, 1);

  // Stopped with a part saved: Resume and Cancel, and what was kept.
  transcription.parakeetSaved = ModelPipeline::SavedPart{500'000'000, 2'500'000'000};
  transcription.switching = std::nullopt;
  transcription.parakeet = ModelPipelineProgress{ModelPipelineStage::idle, "", 500'000'000, 2'500'000'000, -1, ""};
  EXPECT_TRUE(pipeline->isHidden());
  EXPECT_EQ(parakeet.action->text(), "Resume");
  EXPECT_FALSE(parakeet.cancel->isHidden());
  EXPECT_EQ(parakeet.progress->findChild<QLabel*>("downloadTitle")->text(), "Parakeet paused");
  EXPECT_EQ(parakeet.progress->findChild<QLabel*>("downloadPercent")->text(), "20%");
  parakeet.cancel->click();
  EXPECT_EQ(transcription.parakeetDiscards, 2);
  EXPECT_EQ(parakeet.action->text(), "Download");
  EXPECT_TRUE(parakeet.progress->isHidden());

  // Its failure, from wherever it was started, is said in the row; Whisper Turbo still serves.
  transcription.parakeet = ModelPipelineProgress{
      ModelPipelineStage::failed, "", 0, 0, -1, "Cannot download parakeet-tdt-0.6b-v3.nemo: Could not connect to the server"};
  EXPECT_TRUE(pipeline->isHidden());
  EXPECT_FALSE(parakeet.failure->isHidden());
  EXPECT_EQ(parakeet.failure->text(),
            "The download server cannot be reached. Check your internet connection, then try again. Whisper Turbo is "
            "still in use.");
  EXPECT_EQ(parakeet.action->text(), "Try Again");
  EXPECT_EQ(parakeet.action->accessibleName(), "Try Again Parakeet");
}

// A model row or button that does nothing now says why: a model not on disk
// is downloaded first, and a download or a load under way is waited for.
TEST_F(SettingsViewTest, AModelControlThatDoesNothingSaysWhy) {
  transcription.downloaded = {TranscriptionModel::whisperMedium};
  transcription.current = TranscriptionModel::whisperMedium;
  transcription.loaded = true;
  present();
  const auto& rows = find<TranscriptionModelSection>("transcriptionModels")->rows();
  const auto& parakeet = rows[0];
  const auto& medium = rows[3];
  const std::string turboDownload = "Wait for the Whisper Turbo download to finish.";
  const std::string parakeetDownload = "Wait for the Parakeet download to finish.";
  struct Case {
    const char* name;
    bool whisperDownload, parakeetBusy, loading;
    std::string parakeetAction, mediumRow;
  };
  const Case cases[] = {
      {"nothing under way", false, false, false, "", ""},
      {"a Whisper download", true, false, false, turboDownload, turboDownload},
      {"Parakeet's download", false, true, false, "", parakeetDownload},
      {"a load", false, false, true, settings_text::kWaitForModelLoad, settings_text::kWaitForModelLoad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    downloader->currentModel = c.whisperDownload ? std::optional(WhisperModel::largev3turbo) : std::nullopt;
    downloader->isDownloading = c.whisperDownload;
    transcription.parakeet = c.parakeetBusy ? ModelPipelineProgress{ModelPipelineStage::downloading, "parakeet.nemo",
                                                                    1'000, 2'000, -1, ""}
                                            : ModelPipelineProgress{};
    transcription.loading = c.loading;
    // Parakeet is not on disk: its row is never chosen, and says so.
    EXPECT_FALSE(parakeet.button->isEnabled());
    EXPECT_EQ(parakeet.button->toolTip().toStdString(), settings_text::kModelNotDownloaded);
    EXPECT_EQ(parakeet.button->accessibleDescription().toStdString(), settings_text::kModelNotDownloaded);
    ASSERT_FALSE(parakeet.action->isHidden());
    EXPECT_EQ(parakeet.action->isEnabled(), c.parakeetAction.empty());
    EXPECT_EQ(parakeet.action->toolTip().toStdString(), c.parakeetAction);
    EXPECT_EQ(parakeet.action->accessibleDescription().toStdString(), c.parakeetAction);
    EXPECT_EQ(medium.button->isEnabled(), c.mediumRow.empty());
    EXPECT_EQ(medium.button->toolTip().toStdString(), c.mediumRow);
  }
}

// A Medium fetched from the main window has its row; Parakeet's size is the
// checkpoint that is downloaded.
TEST_F(SettingsViewTest, TheModelListHasMediumAndParakeetsTrueSize) {
  present();
  auto* section = find<TranscriptionModelSection>("transcriptionModels");
  const auto& rows = section->rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].name->text(), "Whisper Medium");
  EXPECT_EQ(rows[3].indicator, settings_text::ModelIndicator::download);
  EXPECT_EQ(settings_text::modelRow(TranscriptionModel::parakeet).size, "~2.5 GB");
  testing::LogCapture logs;
  rows[3].action->click();
  main.runUntilIdle();
  EXPECT_EQ(transcription.switches, (std::vector<TranscriptionModel>{TranscriptionModel::whisperMedium}));
}

// The converted models' downloads show where their settings are: Parakeet
// in its model row, the entity model in the Model section, the speaker
// model beside system audio.
TEST_F(SettingsViewTest, ConvertedModelsShowTheirDownloadAndConversion) {
  Published<ModelPipelineProgress>& parakeet = transcription.parakeet;
  Published<ModelPipelineProgress> entities, speakers;
  SettingsViewServices services{main, *settings, transcription, *downloader, llm, *prompts, api, desktop, worker,
                                lastPermissions};
  services.entityPipeline = &entities;
  services.speakerPipeline = &speakers;
  view = std::make_unique<SettingsView>(services);
  view->ensureBuilt();
  auto text = [this](const char* view, const char* label) {
    auto* w = find(view);
    auto* l = w ? w->findChild<QLabel*>(label) : nullptr;
    return l ? l->text().toStdString() : "<none>";
  };
  EXPECT_TRUE(find("parakeetPipeline")->isHidden()) << "nothing runs";
  EXPECT_EQ(text("entityPipeline", "pipelineDetail"),
            "Not downloaded yet: it is downloaded and converted when it is first needed");
  ASSERT_TRUE(ensureDirectory(model_layout::speakerEmbeddingDirectory() / "SpeakerEmbedding.mlpackage").ok());
  speakers = ModelPipelineProgress{ModelPipelineStage::finished, "", 10, 10, -1, ""};
  EXPECT_EQ(text("speakerPipeline", "pipelineDetail"), "Downloaded and ready");

  parakeet = ModelPipelineProgress{ModelPipelineStage::converting, "", 10, 10, -1, ""};
  EXPECT_FALSE(find("parakeetPipeline")->isHidden());
  EXPECT_EQ(text("parakeetPipeline", "pipelineHeadline"), "Converting Parakeet");
  EXPECT_EQ(text("parakeetPipeline", "pipelinePercent"), "");
  entities = ModelPipelineProgress{ModelPipelineStage::failed, "", 0, 0, -1, "Cannot download model.safetensors: HTTP 503"};
  EXPECT_EQ(text("entityPipeline", "pipelineHeadline"), "Entity model (GLiNER2) could not be installed");
  EXPECT_EQ(text("entityPipeline", "pipelineDetail"), "Cannot download model.safetensors: HTTP 503");
  view->show();
  ASSERT_TRUE(find("entityPipeline")->isVisibleTo(view.get()));
  view->scrollArea()->ensureWidgetVisible(find("entityPipeline"));
  EXPECT_EQ(testing::faintTexts(find("entityPipeline")), std::vector<std::string>{}) << "the failure reads";
}

TEST_F(SettingsViewTest, SilenceSliderStepsAndAnOutOfRangeValueIsShownAndKept) {
  present();
  find<QAbstractButton>("advancedToggle")->click();
  auto* slider = find<QSlider>("silenceThreshold");
  auto* label = find<QLabel>("silenceThresholdValue");
  EXPECT_EQ(label->text(), "0.75s");
  EXPECT_EQ(slider->minimum(), 0);
  EXPECT_EQ(slider->maximum(), 34);
  slider->setValue(0);
  EXPECT_DOUBLE_EQ(settings->vadSilenceThreshold.get(), 0.3);
  EXPECT_EQ(label->text(), "0.30s");
  slider->setValue(1);
  EXPECT_DOUBLE_EQ(settings->vadSilenceThreshold.get(), 0.35);
  slider->setValue(34);
  EXPECT_DOUBLE_EQ(settings->vadSilenceThreshold.get(), 2.0);
  EXPECT_EQ(label->text(), "2.00s");

  defaults->set("vadSilenceThreshold", 3.5);
  openSettings();
  downloader = std::make_unique<ModelDownloadService>(main, UrlSessionFactory{}, *defaults);
  prompts = std::make_unique<ContextualPromptStore>(*defaults, home.voxlet() / "prompts.json");
  present();
  EXPECT_EQ(find<QLabel>("silenceThresholdValue")->text(), "3.50s");
  EXPECT_EQ(find<QSlider>("silenceThreshold")->value(), 34);
  EXPECT_DOUBLE_EQ(UserDefaults(file).doubleForKey("vadSilenceThreshold"), 3.5);  // kept
}

// Scrolling the page with the pointer over the slider scrolls the page and
// leaves the threshold alone; the slider takes the wheel once focused.
TEST_F(SettingsViewTest, WheelOverTheUnfocusedSliderScrollsThePageNotTheValue) {
  present();
  view->show();
  find<QAbstractButton>("advancedToggle")->click();
  auto* slider = find<QSlider>("silenceThreshold");
  EXPECT_EQ(slider->focusPolicy(), Qt::StrongFocus);
  view->scrollArea()->ensureWidgetVisible(slider);
  QApplication::processEvents();
  auto* bar = view->scrollArea()->verticalScrollBar();
  const int position = slider->value();
  const int scrolled = bar->value();
  ASSERT_GT(scrolled, 0);  // room to scroll up
  const double threshold = settings->vadSilenceThreshold.get();
  auto wheel = [&] {
    const QPointF at = QPointF(slider->rect().center());
    QWheelEvent event(at, QPointF(slider->mapToGlobal(at.toPoint())), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &event);
  };
  ASSERT_FALSE(slider->hasFocus());
  wheel();
  EXPECT_EQ(slider->value(), position);
  EXPECT_DOUBLE_EQ(settings->vadSilenceThreshold.get(), threshold);
  EXPECT_NE(bar->value(), scrolled);  // the page took it

  view->activateWindow();
  QApplication::processEvents();
  slider->setFocus(Qt::OtherFocusReason);
  if (!slider->hasFocus()) GTEST_SKIP() << "no window focus on this platform";
  wheel();
  EXPECT_NE(slider->value(), position);
}

// API Only with no address to send to says so, until one is stored.
TEST_F(SettingsViewTest, ApiOnlyWithoutAnAddressSaysOneIsNeeded) {
  api.fallback.clear();
  SettingsView& v = present();
  choose("processingMode", 2);  // API Only
  auto description = [&] { return find<QLabel>("processingModeDescription")->text().toStdString(); };
  EXPECT_EQ(description(), "Cloud processing. Needs an API URL: set one in API Settings.");
  for (const auto& [size, name] : {std::pair{v.minimumSize(), "min"}, {QSize(900, 1000), "large"}}) {
    v.resize(size);
    settle();
    find("section.Model")->grab().save(QString(VOXLET_BINARY_DIR "/settings_api_only_no_url_%1.png").arg(name));
  }
  auto* field = find<QLineEdit>("apiBaseURL");
  field->setText("https://api.example.com");
  emit field->editingFinished();
  EXPECT_EQ(description(), "Cloud processing. Works immediately, requires internet");
  choose("processingMode", 0);
  EXPECT_EQ(description(), "Uses local models when available, falls back to API");
}

// The shortcut list says what cancels a recording: three quick presses.
TEST_F(SettingsViewTest, TheEscapeLineSaysThreePresses) {
  present();
  bool found = false;
  for (QLabel* label : view->findChildren<QLabel*>())
    found |= label->text().startsWith("Cancel recording") && label->text().contains("three times");
  EXPECT_TRUE(found);
}

TEST_F(SettingsViewTest, ApiAddressIsStoredWhenEditingEndsAndOnlyWhenAccepted) {
  present();
  auto* field = find<QLineEdit>("apiBaseURL");
  auto* note = find<QLabel>("apiBaseURLNote");
  // The row says what the server must speak, and where that is written down.
  auto* protocol = find<QLabel>("apiProtocolNote");
  ASSERT_NE(protocol, nullptr);
  EXPECT_TRUE(protocol->text().contains("/api/voxlet/stt"));
  EXPECT_TRUE(protocol->text().contains("README's \"Cloud API\" section"));
  EXPECT_EQ(field->text(), "https://api.voxlet.app");  // the default as text, not as placeholder
  EXPECT_EQ(field->placeholderText(), "https://api.voxlet.app");

  field->setText("http://");  // typing stores nothing
  EXPECT_FALSE(api.stored.has_value());
  field->setText("http://evil.example");
  emit field->editingFinished();
  ASSERT_TRUE(api.stored.has_value());
  EXPECT_EQ(*api.stored, "");  // the default stays in use
  EXPECT_FALSE(note->isHidden());

  field->setText("http://127.0.0.1:8080");
  emit field->editingFinished();
  EXPECT_EQ(*api.stored, "http://127.0.0.1:8080");
  EXPECT_TRUE(note->isHidden());

  field->setText("");
  view->commitAddress();
  EXPECT_EQ(*api.stored, "");
  EXPECT_TRUE(note->isHidden());
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// An empty API field reads as a field before anything is typed: its edge
// stands out from the card around it, and its placeholder is legible.
TEST_F(SettingsViewTest, EmptyApiFieldsShowTheirEdgeAndALegiblePlaceholder) {
  SettingsView& v = present();
  v.show();
  settle();
  for (const char* name : {"apiBaseURL", "apiKey"}) {
    auto* field = find<QLineEdit>(name);
    ASSERT_NE(field, nullptr);
    field->clear();
    v.scrollArea()->ensureWidgetVisible(field, 0, 40);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const QImage shot = v.grab().toImage();
    const QRect box(field->mapTo(&v, QPoint(0, 0)), field->size());
    const QColor card = shot.pixelColor(box.center().x(), box.top() - 3);
    // The strongest edge along the field's top and left borders.
    double edge = 0;
    for (int x = box.left(); x < box.left() + box.width() / 2; ++x)
      for (int y = box.top(); y < box.top() + 2; ++y) edge = std::max(edge, contrast(shot.pixelColor(x, y), card));
    EXPECT_GT(edge, 1.3) << name << ": no visible edge";
    // The placeholder's darkest pixel against the field's own background.
    const QColor inside = shot.pixelColor(box.right() - 4, box.center().y());
    double text = 0;
    for (int y = box.top() + 2; y < box.bottom() - 2; ++y)
      for (int x = box.left() + 2; x < box.right() - 2; ++x) text = std::max(text, contrast(shot.pixelColor(x, y), inside));
    EXPECT_GE(text, 4.5) << name << ": placeholder too faint";
  }
}

// The words in sight on the page, the fields' placeholders, and the
// highlighted option of every menu picker read on their grounds.
TEST_F(SettingsViewTest, EveryTextInSightAndEveryPickersHighlightedOptionRead) {
  SettingsView& v = present();
  v.setAdvancedOpen(true);
  v.show();
  settle();
  ASSERT_GE(v.findChildren<MenuPicker*>().size(), 3);
  EXPECT_EQ(testing::faintTexts(&v), std::vector<std::string>{});
  // The API fields, empty, lower down the page.
  auto* address = find<QLineEdit>("apiBaseURL");
  address->clear();
  v.scrollArea()->ensureWidgetVisible(address, 0, 40);
  EXPECT_EQ(testing::faintTexts(&v), std::vector<std::string>{}) << "at the API fields";
}

TEST_F(SettingsViewTest, ApiKeyGoesOnlyToTheSecretStoreAndIsMasked) {
  settings->setUserApiKey("gsk_stored");
  present();
  auto* key = find<QLineEdit>("apiKey");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  // The secret store (a keyring may be locked) is read on the worker; the
  // field fills when it answers.
  EXPECT_EQ(key->text(), "");
  EXPECT_FALSE(worker.held.empty());
  settle();
  EXPECT_EQ(key->text(), "gsk_stored");
  // Typing stores nothing; the end of the editing stores on the worker.
  key->setText("gsk_new secret");
  emit key->textEdited(key->text());
  EXPECT_TRUE(worker.held.empty());
  emit key->editingFinished();
  EXPECT_EQ(settings->userApiKey(), "gsk_stored");
  settle();
  EXPECT_EQ(settings->userApiKey(), "gsk_new secret");
  emit key->editingFinished();  // unchanged: nothing to store
  EXPECT_TRUE(worker.held.empty());
  key->clear();
  emit key->textEdited("");
  view.reset();  // closing the window stores what was typed
  settle();
  EXPECT_EQ(settings->userApiKey(), std::nullopt);

  std::ifstream in(file);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find("gsk_"), std::string::npos);
}

// What the user typed before the secret store answered is kept, not
// replaced by the stored key.
TEST_F(SettingsViewTest, ALateAnswerOfTheSecretStoreDoesNotOverwriteTyping) {
  settings->setUserApiKey("gsk_stored");
  present();
  auto* key = find<QLineEdit>("apiKey");
  key->setText("gsk_typed");
  key->setModified(true);
  settle();
  EXPECT_EQ(key->text(), "gsk_typed");
  emit key->editingFinished();
  settle();
  EXPECT_EQ(settings->userApiKey(), "gsk_typed");
}

TEST_F(SettingsViewTest, PermissionsSayWhichRoadEachDesktopFacilityTakes) {
  desktop.roads = facilityRoads({SessionKind::wayland, ClipboardRoad::wlrDataControl, PasteKeysRoad::virtualKeyboard,
                                 KeyTapsRoad::none, FrontmostRoad::swayIpc});
  SettingsViewServices services{main, *settings, transcription, *downloader, llm, *prompts, api, desktop, worker,
                                lastPermissions};
  services.swaySession = true;
  view = std::make_unique<SettingsView>(services);
  view->ensureBuilt();
  auto status = [&](const std::string& facility) {
    auto* row = find(("permission.road." + facility).c_str());
    return row ? row->findChild<QLabel*>("permissionStatus")->text().toStdString() : std::string("<no row>");
  };
  for (const auto& road : desktop.roads) {
    SCOPED_TRACE(road.facility);
    const std::string text = status(road.facility);
    EXPECT_EQ(text.rfind(road.road, 0), 0u) << text;
    // What to do, where the road is missing (the record key's, for the key chosen).
    const std::string enable = road.facility == "Record key" ? recordKeyEnableText(RecordKey::rightSuper, true) : road.enable;
    EXPECT_EQ(text.find(enable) != std::string::npos, true) << text;
  }
  EXPECT_NE(status("Record key").find("bindsym --release Super_R exec voxlet --toggle"), std::string::npos);
  // Another key chosen: the line binds that one.
  settings->recordKey = RecordKey::rightCtrl;
  EXPECT_NE(status("Record key").find("bindsym --release Control_R exec voxlet --toggle"), std::string::npos);
  EXPECT_EQ(status("Record key").find("Super_R"), std::string::npos);
  EXPECT_EQ(status("Clipboard"), "wlr-data-control (the compositor confirms each write)");
}

TEST_F(SettingsViewTest, PermissionsNameTheInputAndFollowTheDesktop) {
  present().show();
  settle();
  auto status = [&](const char* row) { return find(row)->findChild<QLabel*>("permissionStatus")->text().toStdString(); };
  EXPECT_EQ(status("permission.microphone"), "Using Built-in Audio");
  EXPECT_EQ(status("permission.systemAudio"), "Captured from alsa_output.pci.monitor");
  // Pasting does not go through accessibility here (the roads below say how it goes).
  EXPECT_EQ(status("permission.accessibility"),
            "Needed to read the selected text. Open switches on the desktop's accessibility bus (AT-SPI).");
  EXPECT_EQ(find<MenuPicker>("audioInputDevice")->text(), "System Default");

  choose("audioInputDevice", 1);
  EXPECT_EQ(settings->audioInputDevice.get(), "alsa_input.usb");
  EXPECT_EQ(status("permission.microphone"), "Using USB Microphone");
  EXPECT_EQ(find<MenuPicker>("audioInputDevice")->text(), "USB Microphone");

  // The chosen device unplugged: still chosen, recordings use the default.
  desktop.mics.devices.erase(desktop.mics.devices.begin());
  view->refreshPermissions();
  settle();
  EXPECT_EQ(find<MenuPicker>("audioInputDevice")->text(), "alsa_input.usb (not connected)");
  EXPECT_EQ(status("permission.microphone"), "Using Built-in Audio");

  // A bus that refuses to be switched on says why; the button stays for another try.
  auto* open = find<QAbstractButton>("openAccessibility");
  EXPECT_TRUE(open->isVisibleTo(view.get()));
  desktop.refusal = "The accessibility bus is not available";
  open->click();
  settle();
  EXPECT_EQ(status("permission.accessibility"), "The accessibility bus is not available");
  EXPECT_TRUE(open->isVisibleTo(view.get()));
  desktop.refusal.clear();
  open->click();
  settle();
  EXPECT_EQ(desktop.enables, 2);
  EXPECT_EQ(status("permission.accessibility"), "Granted \u2014 used to read the selected text.");
  // With the bus on, "Open" would do nothing: the row offers no button.
  EXPECT_FALSE(open->isVisibleTo(view.get()));

  // No device of its own, but a default source (a monitor): that records.
  desktop.mics.devices.clear();
  desktop.mics.defaultSource = "mic_feed.monitor";
  desktop.monitor = "";
  view->refreshPermissions();
  settle();
  EXPECT_EQ(status("permission.microphone"), "Using mic_feed.monitor");
  // A device event from the server's thread asks the desktop again and
  // redraws the row, without any other refresh.
  desktop.mics.defaultSource = "";
  ASSERT_TRUE(desktop.devicesChanged);
  std::thread([&] { desktop.devicesChanged(); }).join();
  EXPECT_EQ(status("permission.microphone"), "Using mic_feed.monitor");  // on the GUI thread's next turn
  QCoreApplication::processEvents();
  settle();
  EXPECT_EQ(status("permission.microphone"), "No input device found. Connect a microphone.");
  EXPECT_EQ(status("permission.systemAudio"), "The default output has no monitor to capture.");

  // Activation re-checks what the desktop grants.
  desktop.accessibility = false;
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  settle();
  // Pasting does not go through accessibility here (the roads below say how it goes).
  EXPECT_EQ(status("permission.accessibility"),
            "Needed to read the selected text. Open switches on the desktop's accessibility bus (AT-SPI).");
  EXPECT_TRUE(open->isVisibleTo(view.get()));

  find<QAbstractButton>("advancedToggle")->click();
  find<QAbstractButton>("openVocabulary")->click();
  find<QAbstractButton>("openModels")->click();
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{(home.path() / ".voxlet/vocabulary.json").string(),
                                                      (home.path() / ".voxlet/models/").string()}));
}

// The sound server and the session bus are asked on the worker only, while
// the window is shown; opening shows the last answer at once, a hidden
// window asks nothing when the application becomes active.
TEST_F(SettingsViewTest, DesktopIsAskedOnTheWorkerAndOnlyWhileShown) {
  auto status = [&](const char* row) { return find(row)->findChild<QLabel*>("permissionStatus")->text().toStdString(); };
  present().show();
  EXPECT_EQ(status("permission.microphone"), "Checking the sound server\u2026");
  EXPECT_TRUE(desktop.calledOnWorker.empty());
  settle();
  EXPECT_EQ(status("permission.microphone"), "Using Built-in Audio");
  ASSERT_FALSE(desktop.calledOnWorker.empty());
  for (bool onWorker : desktop.calledOnWorker) EXPECT_TRUE(onWorker);

  // Activations while a look is running ask once more, not once each.
  const size_t asked = desktop.calledOnWorker.size();
  for (int i = 0; i < 3; ++i) emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(worker.held.size(), 1u);
  settle();
  EXPECT_EQ(desktop.calledOnWorker.size(), asked * 3);

  // Closed: activation asks nothing.
  view->hide();
  const size_t closed = desktop.calledOnWorker.size();
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  settle();
  EXPECT_EQ(desktop.calledOnWorker.size(), closed);

  // Opened anew: the last answer at once, the fresh one after.
  desktop.mics.devices.clear();
  desktop.mics.defaultSource.clear();
  present().show();
  EXPECT_EQ(status("permission.microphone"), "Using Built-in Audio");
  EXPECT_EQ(desktop.calledOnWorker.size(), closed);
  settle();
  EXPECT_EQ(status("permission.microphone"), "No input device found. Connect a microphone.");
  for (bool onWorker : desktop.calledOnWorker) EXPECT_TRUE(onWorker);

  // A page closed before its answer comes back is left alone.
  present().show();
  view.reset();
  settle();
}

// Every word shows whole at the smallest window and at a large one, with
// Advanced open, at the usual text size and at 1.5 times it; grabs of both
// sizes go under the build folder.
class SettingsViewFitTest : public SettingsViewTest, public ::testing::WithParamInterface<double> {};

TEST_P(SettingsViewFitTest, EveryLabelFitsAtTheSmallestAndALargeSize) {
  testing::ScopedTextScale text(GetParam());
  const std::string scale = GetParam() > 1 ? "_large_text" : "";
  transcription.loaded = true;
  SettingsView& v = present();
  v.setAdvancedOpen(true);
  v.show();
  settle();
  for (const auto& [size, name] : {std::pair{v.minimumSize(), "window_min"}, {QSize(900, 1000), "window_large"}}) {
    v.resize(size);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const auto cut = testing::cutLabels(&v);
    EXPECT_TRUE(cut.empty()) << size.width() << "x" << size.height() << ": " << ::testing::PrintToString(cut);
    // The page's end, where Advanced opened.
    v.scrollArea()->verticalScrollBar()->setValue(v.scrollArea()->verticalScrollBar()->maximum());
    v.grab().save(QString::fromStdString((grabFolder() / (name + scale + ".png")).string()));
  }
}

INSTANTIATE_TEST_SUITE_P(TextScales, SettingsViewFitTest, ::testing::Values(1.0, 1.5));

TEST_F(SettingsViewTest, GrabsOfEverySection) {
  transcription.loaded = true;
  settings->useLocalLLM = true;
  llm.fileName = "model.safetensors";
  llm.loading = true;
  llm.progressText = "Downloading model.safetensors...";
  llm.fileIndex = 3;
  llm.files = 9;
  llm.total = 984013244;
  llm.bytes = 120000000;
  llm.fileProgress = 0.42;
  llm.overall = 0.12;
  SettingsView& v = present();
  v.setAdvancedOpen(true);
  v.show();
  settle();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();  // nested layouts settle
  const auto folder = grabFolder();
  v.scrollArea()->verticalScrollBar()->setValue(v.scrollArea()->verticalScrollBar()->maximum());
  ASSERT_TRUE(v.grab().save(QString::fromStdString((folder / "window.png").string())));
  for (const std::string& title : v.visibleSections()) {
    QWidget* section = v.section(title);
    ASSERT_NE(section, nullptr);
    std::string name = title;
    std::replace(name.begin(), name.end(), ' ', '_');
    const QImage image = section->grab().toImage();
    EXPECT_GT(image.height(), 20) << title;
    EXPECT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string()))) << title;
  }
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// "Set its API URL in Settings" lands on the field, in view, ready to type.
TEST_F(SettingsViewTest, ShowApiAddressScrollsToTheFieldAndFocusesIt) {
  SettingsView& v = present(true);
  v.resize(560, 600);
  v.show();
  QApplication::setActiveWindow(&v);
  v.showApiAddress();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  auto* field = find<QLineEdit>("apiBaseURL");
  ASSERT_NE(field, nullptr);
  QWidget* viewport = v.scrollArea()->viewport();
  const QRect shown(field->mapTo(viewport, QPoint(0, 0)), field->size());
  EXPECT_TRUE(viewport->rect().contains(shown)) << shown.y() << " in " << viewport->height();
  EXPECT_GT(v.scrollArea()->verticalScrollBar()->value(), 0);
  EXPECT_EQ(v.focusWidget(), field);
}

// Tab brings in what names the control it reaches: the row's title and
// description, and the section's title where that fits too, forwards and
// backwards, at the smallest height.
TEST_F(SettingsViewTest, TabScrollsTheControlInWithItsRowAndSectionTitle) {
  struct Case {
    const char* from;
    bool forward;
    const char* to;
    const char* section;  // its title must show too
  };
  const Case cases[] = {
      {"floatingWindowPosition", true, "processingMode", "section.Model"},
      {"audioInputDevice", true, "openAccessibility", nullptr},
      {"processingMode", false, "floatingWindowPosition", "section.Appearance"},
  };
  SettingsView& v = present();
  v.resize(v.minimumSize());
  v.show();
  QApplication::setActiveWindow(&v);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  QWidget* viewport = v.scrollArea()->viewport();
  const auto shown = [viewport](QWidget* w) {
    const QRect box(w->mapTo(viewport, QPoint(0, 0)), w->size());
    return viewport->rect().contains(box);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    QWidget* from = find(c.from);
    // Scrolled away, so the step has to bring the control in.
    v.scrollArea()->verticalScrollBar()->setValue(c.forward ? 0 : v.scrollArea()->verticalScrollBar()->maximum());
    from->setFocus(Qt::TabFocusReason);
    if (!from->hasFocus()) GTEST_SKIP() << "no window focus on this platform";
    QKeyEvent tab(QEvent::KeyPress, c.forward ? Qt::Key_Tab : Qt::Key_Backtab, Qt::NoModifier);
    QApplication::sendEvent(from, &tab);
    QWidget* to = find(c.to);
    ASSERT_EQ(v.focusWidget(), to) << (v.focusWidget() ? v.focusWidget()->objectName().toStdString() : "");
    EXPECT_TRUE(shown(to));
    // The row: the control's parent, whose labels are its title and description.
    for (QLabel* text : to->parentWidget()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
      EXPECT_TRUE(!text->isVisibleTo(&v) || shown(text)) << text->text().toStdString();
    if (c.section) {
      QWidget* section = find(c.section);
      const int top = section->mapTo(viewport, QPoint(0, 0)).y();
      EXPECT_GE(top, 0) << c.section;
    }
  }
}

// Every control Tab reaches draws the focus ring once the keyboard moved
// there; around a text the ring keeps off the letters.
TEST_F(SettingsViewTest, EveryTabStopDrawsARingThatKeepsOffItsText) {
  prompts->useContextualMode = true;
  SettingsView& v = present();
  v.resize(560, 700);
  v.show();
  v.setAdvancedOpen(true);
  settle();
  QApplication::setActiveWindow(&v);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  v.setAttribute(Qt::WA_KeyboardFocusChange);
  int checked = 0;
  for (QWidget* control : v.findChildren<QWidget*>()) {
    if (!(control->focusPolicy() & Qt::TabFocus) || !control->isVisibleTo(&v) || control == v.scrollArea()) continue;
    if (qobject_cast<QLineEdit*>(control) || qobject_cast<QAbstractScrollArea*>(control->parentWidget())) continue;
    v.scrollArea()->ensureWidgetVisible(control, 0, 40);
    v.setFocus(Qt::OtherFocusReason);
    const QImage plain = control->grab().toImage();
    control->setFocus(Qt::TabFocusReason);
    if (!control->hasFocus()) GTEST_SKIP() << "no window focus on this platform";
    const QImage ringed = control->grab().toImage();
    const std::string name =
        control->objectName().toStdString() + " \"" + control->accessibleName().toStdString() + "\"";
    ASSERT_EQ(plain.size(), ringed.size());
    int changed = 0, onText = 0;
    const QColor ground = plain.pixelColor(plain.width() / 2, 0);
    for (int y = 0; y < plain.height(); ++y)
      for (int x = 0; x < plain.width(); ++x) {
        if (plain.pixel(x, y) == ringed.pixel(x, y)) continue;
        ++changed;
        if (contrast(plain.pixelColor(x, y), ground) > 1.5) ++onText;
      }
    EXPECT_GT(changed, 2 * (plain.width() + plain.height()) / 2) << name << ": no ring";
    const bool text = control->objectName() == "advancedToggle" || control->objectName() == "editPrompts" ||
                      control->objectName().startsWith("model.");
    if (text) {
      EXPECT_EQ(onText, 0) << name << ": the ring covers the text";
    }
    ++checked;
  }
  EXPECT_GE(checked, 10);
  v.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/settings_rings.png"));
}

}  // namespace
}  // namespace voxlet
