// The pages inside the settings window and the two debug views, on Qt's
// offscreen platform with fakes: the local model block (status, controls,
// download lines, presets, switch-on loading), the transformation section
// (summary, pre-transform rule, global prompt stored when editing ends), the
// contextual prompts editor with its sheets over a prompts file in a
// temporary home, the system-audio card and the voice-activity debug card.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "support/fake_audio_devices.h"
#include "support/offscreen_application.h"
#include "support/text_contrast.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"
#include "ui/settings/contextual_prompts_editor_view.h"
#include "ui/settings/llm_settings_view.h"
#include "ui/settings/settings_fakes.h"
#include "ui/settings/system_audio_transcription_view.h"
#include "ui/settings/transformation_settings_view.h"
#include "ui/settings/vad_debug_view.h"

namespace voxlet {
namespace {

using settings_text::LanguageModelControl;
using settings_text::StatusColor;

std::filesystem::path grab(QWidget& w, const std::string& name) {
  auto folder = testing::binaryDir() / "grabs" / "settings";
  std::filesystem::create_directories(folder);
  w.adjustSize();
  w.show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const auto path = folder / (name + ".png");
  EXPECT_TRUE(w.grab().save(QString::fromStdString(path.string())));
  return path;
}

class SettingsPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::offscreenApplication();
    defaults = std::make_unique<UserDefaults>(home.path() / "defaults.json");
    settings = std::make_unique<AppSettings>(*defaults, secrets);
    prompts = std::make_unique<ContextualPromptStore>(*defaults, home.voxlet() / "prompts.json");
  }

  testing::TempHome home;
  MemorySecretStore secrets;
  testing::VirtualTimeExecutor main;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<ContextualPromptStore> prompts;
  testing::FakeLanguageModel llm;
};

// --- local language model ------------------------------------------------------------------

TEST_F(SettingsPagesTest, LocalModelStatusAndControlFollowTheService) {
  LLMSettingsView view(main, *settings, llm);
  EXPECT_TRUE(view.body()->isHidden());  // switch off: the first row only
  settings->useLocalLLM = true;
  main.runUntilIdle();
  EXPECT_FALSE(view.body()->isHidden());

  struct Case {
    bool loaded, loading, downloaded;
    std::string file;
    std::optional<std::string> error;
    StatusColor color;
    std::string text;
    LanguageModelControl control;
  };
  const Case cases[] = {
      {false, false, false, "", std::nullopt, StatusColor::gray, "Model not downloaded (~400MB)", LanguageModelControl::download},
      {false, false, true, "", std::nullopt, StatusColor::yellow, "Model downloaded, tap Load", LanguageModelControl::load},
      {false, false, false, "", "Model incomplete - 9 files missing", StatusColor::red,
       "Error: Model incomplete - 9 files missing", LanguageModelControl::download},
      {false, false, true, "", "bad weights", StatusColor::red, "Error: bad weights", LanguageModelControl::load},
      {false, true, false, "", std::nullopt, StatusColor::orange, "Loading...", LanguageModelControl::spinner},
      {false, true, false, "config.json", std::nullopt, StatusColor::orange, "Loading...", LanguageModelControl::none},
      {true, false, true, "", std::nullopt, StatusColor::green, "Model ready (~400MB)", LanguageModelControl::none},
  };
  for (const auto& c : cases) {
    llm.downloaded = c.downloaded;
    llm.failure = c.error;
    llm.fileName = c.file;
    llm.loading = c.loading;
    llm.loaded = c.loaded;
    EXPECT_EQ(view.statusColor(), c.color) << c.text;
    EXPECT_EQ(view.statusText()->text().toStdString(), c.text);
    EXPECT_EQ(view.control(), c.control) << c.text;
    EXPECT_EQ(view.progressBlock()->isHidden(), !(c.loading && !c.file.empty())) << c.text;
  }

  llm.loaded = false;
  llm.loading = false;
  llm.downloaded = false;
  llm.failure = std::nullopt;
  testing::childOf<QAbstractButton>(&view, "llmDownload")->click();
  main.runUntilIdle();
  EXPECT_EQ(llm.downloads, 1);
  llm.downloaded = true;
  llm.fileName = "";  // any publish redraws
  testing::childOf<QAbstractButton>(&view, "llmLoad")->click();
  main.runUntilIdle();
  EXPECT_EQ(llm.loads, 2);  // the switch-on above and this button
}

TEST_F(SettingsPagesTest, SwitchingOnLoadsOnlyWhenNotLoaded) {
  LLMSettingsView view(main, *settings, llm);
  EXPECT_EQ(llm.loads, 0);  // being shown calls nothing
  settings->useLocalLLM = true;
  main.runUntilIdle();
  EXPECT_EQ(llm.loads, 1);
  settings->useLocalLLM = false;  // switching off calls nothing
  llm.loaded = true;
  settings->useLocalLLM = true;
  main.runUntilIdle();
  EXPECT_EQ(llm.loads, 1);
  settings->useLocalLLM = true;  // the same value again is no change
  main.runUntilIdle();
  EXPECT_EQ(llm.loads, 1);
}

TEST_F(SettingsPagesTest, DownloadBlockLinesAndTheByteLineHiddenAtTotalZero) {
  settings->useLocalLLM = true;
  LLMSettingsView view(main, *settings, llm);
  llm.files = 9;
  llm.fileIndex = 1;
  llm.fileName = "config.json";
  llm.fileProgress = 0.999;
  llm.overall = 0.5;
  llm.loading = true;
  EXPECT_FALSE(view.progressBlock()->isHidden());
  EXPECT_EQ(view.fileLine()->text(), "File 1 of 9: config.json");
  EXPECT_TRUE(view.byteLine()->isHidden());
  EXPECT_EQ(view.filePercent()->text(), "99%");
  EXPECT_EQ(view.overall()->text(), "Overall: 50%");
  llm.total = 984013244;
  llm.bytes = 1500000;
  EXPECT_FALSE(view.byteLine()->isHidden());
  EXPECT_EQ(view.byteLine()->text(), "1.5 MB / 984.0 MB");
  llm.fileProgress = 1.0;
  EXPECT_EQ(view.filePercent()->text(), "100%");
  EXPECT_DOUBLE_EQ(view.fileBar()->progress(), 1.0);
  grab(view, "local_model_downloading");
}

TEST_F(SettingsPagesTest, PresetsWriteRawValuesAndAnUnknownPresetSelectsNoTile) {
  settings->useLocalLLM = true;
  LLMSettingsView view(main, *settings, llm);
  const auto& tiles = view.presetTiles();
  ASSERT_EQ(tiles.size(), 5u);
  EXPECT_TRUE(tiles[0]->isChecked());  // "cleanup", the default
  tiles[1]->click();
  EXPECT_EQ(settings->llmPromptPreset.get(), "professional");
  EXPECT_EQ(defaults->stringForKey("llmPromptPreset"), "professional");
  EXPECT_TRUE(view.customBlock()->isHidden());
  tiles[4]->click();
  EXPECT_EQ(settings->llmPromptPreset.get(), "custom");
  EXPECT_FALSE(view.customBlock()->isHidden());

  settings->llmPromptPreset = "shakespeare";
  for (auto* tile : tiles) EXPECT_FALSE(tile->isChecked());
  EXPECT_TRUE(view.customBlock()->isHidden());
}

// --- transformation ------------------------------------------------------------------------

std::map<std::string, ContextualPrompt, std::less<>> promptsNamed(std::initializer_list<std::pair<std::string, bool>> list) {
  std::map<std::string, ContextualPrompt, std::less<>> map;
  for (const auto& [name, enabled] : list) map["key." + name] = {"key." + name, name, "Prompt of " + name, enabled};
  return map;
}

TEST_F(SettingsPagesTest, SummaryShowsFourEnabledPromptsAndCountsTheRest) {
  TransformationSettingsView view(*prompts, *settings, llm, main);
  prompts->useContextualMode = true;
  struct Case {
    std::map<std::string, ContextualPrompt, std::less<>> prompts;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {}},
      {promptsNamed({{"A", true}, {"B", true}, {"C", true}, {"D", true}, {"0 off", false}}), {"A", "B", "C", "D"}},
      {promptsNamed({{"A", true}, {"B", true}, {"C", true}, {"D", true}, {"E", true}}), {"A", "B", "C", "D", "+ 1 more"}},
      {promptsNamed({{"<b>A</b>", true}, {"B", true}, {"C", true}, {"D", true}, {"E", true}, {"F", true}, {"G", true},
                     {"0 off", false}}),
       {"<b>A</b>", "B", "C", "D", "+ 3 more"}},
  };
  for (const auto& c : cases) {
    prompts->contextualPrompts = c.prompts;
    EXPECT_EQ(view.summaryLines(), c.lines);
  }
  EXPECT_FALSE(view.summaryBlock()->isHidden());
  EXPECT_TRUE(view.globalBlock()->isHidden());
}

TEST_F(SettingsPagesTest, PreTransformRowOnlyWithoutALoadedLocalModel) {
  TransformationSettingsView view(*prompts, *settings, llm, main);
  struct Case {
    bool useLocal, loaded, rowShown;
    std::string line;
  };
  const std::string none = "No model to transform with: load the local model or set an API URL";
  const Case cases[] = {{false, false, true, none},
                        {true, false, true, none},
                        {false, true, true, none},
                        {true, true, false, "Using local Qwen3 1.7B"}};
  for (const auto& c : cases) {
    settings->useLocalLLM = c.useLocal;
    llm.loaded = c.loaded;
    EXPECT_EQ(!view.preTransformRow()->isHidden(), c.rowShown) << c.useLocal << c.loaded;
    EXPECT_EQ(view.processingText()->text().toStdString(), c.line);
  }
  // An API address, once set, is what transforms without the local model.
  settings->defaults().set("apiBaseURL", std::string("https://api.example.org"));
  EXPECT_EQ(view.processingText()->text().toStdString(), "Using local Qwen3 1.7B");
  settings->useLocalLLM = false;
  EXPECT_EQ(view.processingText()->text().toStdString(), "Using the cloud API at https://api.example.org");
  EXPECT_EQ(view.preTransformSubtitle()->text(), "Saves API calls if you don't transform");
  settings->preTransformWithAPI = true;
  EXPECT_EQ(view.preTransformSubtitle()->text(), "Ready instantly when you press Shift + Right Alt");
}

TEST_F(SettingsPagesTest, GlobalPromptIsStoredWhenEditingEndsNotPerKeystroke) {
  prompts->useContextualMode = false;
  TransformationSettingsView view(*prompts, *settings, llm, main);
  EXPECT_FALSE(view.globalBlock()->isHidden());
  const auto file = home.voxlet() / "prompts.json";
  const auto before = std::filesystem::last_write_time(file);
  view.globalEditor()->setPlainText("Fix typos.");
  EXPECT_EQ(prompts->globalPrompt.get(), ContextualPromptStore::defaultGlobalPrompt());
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  QFocusEvent out(QEvent::FocusOut);
  QApplication::sendEvent(view.globalEditor(), &out);
  EXPECT_EQ(prompts->globalPrompt.get(), "Fix typos.");
  ContextualPromptStore reread(*defaults, file);
  EXPECT_EQ(reread.globalPrompt.get(), "Fix typos.");

  view.globalEditor()->setPlainText("");  // cleared: the empty prompt is stored
  prompts->useContextualMode = true;       // the editor goes away: the edit is kept
  EXPECT_EQ(prompts->globalPrompt.get(), "");
}

// --- contextual prompts editor -------------------------------------------------------------

TEST_F(SettingsPagesTest, EditorSavesInsertsOrReplacesDeletesAndResets) {
  prompts->contextualPrompts = promptsNamed({{"Mail", true}, {"Chat", false}});
  ContextualPromptsEditorView editor(*prompts, main);
  EXPECT_EQ(editor.rowKeys(), (std::vector<std::string>{"key.Chat", "key.Mail"}));

  editor.savePrompt({"notion.so", "Notion", "Tidy notes", true});
  EXPECT_EQ(editor.rowKeys().size(), 3u);
  editor.savePrompt({"key.Chat", "Chat 2", "New text", true});  // same key: replaced, enabled
  EXPECT_EQ(editor.rowKeys().size(), 3u);
  EXPECT_TRUE(prompts->contextualPrompts.get().at("key.Chat").isEnabled);
  EXPECT_EQ(prompts->contextualPrompts.get().at("key.Chat").prompt, "New text");

  editor.deletePrompt({"key.Mail", "", "", true});
  EXPECT_EQ(editor.rowKeys(), (std::vector<std::string>{"key.Chat", "notion.so"}));
  auto decoded = decodeStoredPrompts([&] {
    std::ifstream in(home.voxlet() / "prompts.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  ASSERT_TRUE(decoded.ok());
  EXPECT_FALSE(decoded->contextualPrompts.contains("key.Mail"));

  // The row's switch flips the stored flag.
  testing::childOf<SwitchControl>(editor.row("key.Chat"), "enabled")->click();
  EXPECT_FALSE(prompts->contextualPrompts.get().at("key.Chat").isEnabled);

  prompts->globalPrompt = "Custom global";
  editor.resetToDefaults();
  std::ifstream in(home.voxlet() / "prompts.json");
  auto stored = decodeStoredPrompts(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->globalPrompt, ContextualPromptStore::defaultGlobalPrompt());
  EXPECT_EQ(stored->contextualPrompts, ContextualPromptStore::defaultPrompts());
  EXPECT_EQ(editor.rowKeys().size(), ContextualPromptStore::defaultPrompts().size());
  grab(editor, "contextual_prompts_editor");
}

// A row's Delete asks nothing and offers Undo, which takes the focus: a
// second press of Space brings the prompt back as it was instead of deleting
// the next row. Ctrl+Z undoes too; once the time is up the deletion stands
// and the focus goes to the row now in its place. The file drops the prompt
// at the delete and holds it again after the undo.
TEST_F(SettingsPagesTest, ADeletedPromptComesBackWithUndoAndSpaceNeverDeletesTwo) {
  prompts->contextualPrompts = promptsNamed({{"Chat", false}, {"Mail", true}, {"Notes", true}});
  const ContextualPrompt chat = prompts->contextualPrompts.get().at("key.Chat");
  ContextualPromptsEditorView editor(*prompts, main);
  editor.show();
  QApplication::setActiveWindow(&editor);
  auto onDisk = [&] {
    std::ifstream in(home.voxlet() / "prompts.json");
    auto stored = decodeStoredPrompts(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::vector<std::string> keys;
    if (stored.ok())
      for (const auto& [key, prompt] : stored->contextualPrompts) keys.push_back(key);
    return keys;
  };
  auto deleteButton = [&](const std::string& key) {
    return testing::childOf<QAbstractButton>(editor.row(key), "delete");
  };
  auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(focus, &down);
    QApplication::sendEvent(focus, &up);
  };
  auto* undo = editor.findChild<QAbstractButton*>("undoDelete");
  ASSERT_NE(undo, nullptr) << "no Undo in the editor";
  EXPECT_FALSE(undo->isVisible());

  deleteButton("key.Chat")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(editor.rowKeys(), (std::vector<std::string>{"key.Mail", "key.Notes"}));
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"key.Mail", "key.Notes"}));
  EXPECT_TRUE(undo->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), undo);
  grab(editor, "contextual_prompts_undo");
  press(Qt::Key_Space);
  EXPECT_EQ(editor.rowKeys(), (std::vector<std::string>{"key.Chat", "key.Mail", "key.Notes"}));
  EXPECT_EQ(prompts->contextualPrompts.get().at("key.Chat"), chat) << "back as it was, still off";
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"key.Chat", "key.Mail", "key.Notes"}));
  EXPECT_FALSE(undo->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), deleteButton("key.Chat"));

  deleteButton("key.Mail")->click();
  ASSERT_TRUE(undo->isVisible());
  testing::childOf<QAbstractButton>(editor.row("key.Notes"), "enabled")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(editor.rowKeys(), (std::vector<std::string>{"key.Chat", "key.Mail", "key.Notes"})) << "Ctrl+Z";

  deleteButton("key.Mail")->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  main.advance(kPromptUndoWindow - std::chrono::milliseconds(1));
  EXPECT_TRUE(undo->isVisible());
  main.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(undo->isVisible());
  EXPECT_EQ(editor.rowKeys(), (std::vector<std::string>{"key.Chat", "key.Notes"}));
  EXPECT_EQ(QApplication::focusWidget(), testing::childOf<QAbstractButton>(editor.row("key.Notes"), "enabled"));
  editor.undoDelete();
  EXPECT_EQ(editor.rowKeys(), (std::vector<std::string>{"key.Chat", "key.Notes"})) << "the time to undo is over";

  // A prompt added meanwhile under the deleted key is not overwritten by a late undo.
  editor.deletePrompt(chat);
  editor.savePrompt({"key.Chat", "Chat again", "New", true});
  editor.undoDelete();
  EXPECT_EQ(prompts->contextualPrompts.get().at("key.Chat").name, "Chat again");
}

// Add Prompt is named as it reads (its plus is an icon); once a prompt is
// added the focus is on the new row, where the user goes on. Reset to
// Defaults is the settings' secondary button, not a bare one.
TEST_F(SettingsPagesTest, AnAddedPromptsRowTakesTheFocus) {
  prompts->contextualPrompts = promptsNamed({{"Mail", true}});
  ContextualPromptsEditorView editor(*prompts, main);
  editor.show();
  QApplication::setActiveWindow(&editor);
  auto* add = editor.findChild<QPushButton*>("addPrompt");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->text().toStdString(), "Add Prompt") << "the name a screen reader reads";
  EXPECT_FALSE(add->icon().isNull());
  auto* reset = testing::childOf<SettingsPillButton>(&editor, "resetToDefaults");
  ASSERT_NE(reset, nullptr) << "Reset to Defaults is a bare button";
  EXPECT_EQ(reset->fill(), Theme::surfaceSecondary());

  add->setFocus(Qt::TabFocusReason);
  add->click();
  AddPromptSheet* sheet = editor.addSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->keyField()->accessibleName().toStdString(), "Key (Application or Domain)");
  sheet->keyField()->setText("notion.so");
  sheet->nameField()->setText("Notion");
  sheet->promptField()->setPlainText("Tidy notes");
  sheet->addButton()->click();
  QApplication::processEvents();
  QApplication::setActiveWindow(&editor);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), testing::childOf<QAbstractButton>(editor.row("notion.so"), "enabled"))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
}

TEST_F(SettingsPagesTest, SheetsEnableTheirButtonAndCancelSavesNothing) {
  std::vector<ContextualPrompt> saved;
  auto onSave = [&](const ContextualPrompt& p) { saved.push_back(p); };

  PromptEditorSheet edit({"org.gnome.Evolution", "Mail", "Be brief", false}, onSave);
  EXPECT_EQ(edit.nameField()->text(), "Mail");
  EXPECT_EQ(edit.findChild<QLabel*>("keyLine")->text(), "Key: org.gnome.Evolution");
  EXPECT_TRUE(edit.saveButton()->isEnabled());
  edit.nameField()->setText("");
  EXPECT_FALSE(edit.saveButton()->isEnabled());
  edit.nameField()->setText(" ");  // blanks count as text
  EXPECT_TRUE(edit.saveButton()->isEnabled());
  edit.promptField()->setPlainText("");
  EXPECT_FALSE(edit.saveButton()->isEnabled());
  edit.promptField()->setPlainText("Shorter");
  edit.cancelButton()->click();
  EXPECT_TRUE(saved.empty());
  edit.saveButton()->click();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (ContextualPrompt{"org.gnome.Evolution", " ", "Shorter", false}));  // still disabled

  AddPromptSheet add(onSave);
  EXPECT_FALSE(add.addButton()->isEnabled());
  add.keyField()->setText("github.com");
  add.nameField()->setText("GitHub");
  EXPECT_FALSE(add.addButton()->isEnabled());
  add.promptField()->setPlainText("Markdown");
  EXPECT_TRUE(add.addButton()->isEnabled());
  add.addButton()->click();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1], (ContextualPrompt{"github.com", "GitHub", "Markdown", true}));
  grab(add, "add_prompt_sheet");
}

// The prompt sheets' labels and the placeholders of their empty fields read
// on their grounds.
TEST_F(SettingsPagesTest, ThePromptSheetsWordsReadOnTheirGround) {
  AddPromptSheet add({});
  PromptEditorSheet edit({"org.gnome.Evolution", "Mail", "Be brief", false}, {});
  edit.nameField()->clear();
  for (QDialog* sheet : std::initializer_list<QDialog*>{&add, &edit}) {
    sheet->show();
    EXPECT_EQ(testing::faintTexts(sheet), std::vector<std::string>{}) << sheet->objectName().toStdString();
    sheet->hide();
  }
}

// --- system-audio card -----------------------------------------------------------------------

TEST_F(SettingsPagesTest, SystemAudioCardFollowsTheService) {
  testing::FakeSystemAudio service;
  SystemAudioTranscriptionView view(service);
  EXPECT_TRUE(view.captureBadge()->isHidden());
  EXPECT_TRUE(view.utteranceTime()->isHidden());
  EXPECT_TRUE(view.countBadge()->isHidden());
  EXPECT_TRUE(view.clearButton()->isHidden());
  EXPECT_TRUE(view.waitingText()->isHidden());

  service.capturing = true;
  EXPECT_EQ(view.badgeText()->text(), "Listening");
  EXPECT_EQ(view.utteranceTime()->text(), "Speech 00:00");
  EXPECT_FALSE(view.waitingText()->isHidden());
  service.speech = true;
  EXPECT_EQ(view.badgeText()->text(), "VAD Active");
  for (auto [seconds, text] : {std::pair{59.4, "Speech 00:59"}, {59.5, "Speech 01:00"}, {3725.0, "Speech 62:05"}}) {
    service.duration = seconds;
    EXPECT_EQ(view.utteranceTime()->text(), text);
  }

  service.segments = std::vector<SystemAudioSegment>{{0, 1200, "<i>Hello</i> \"there\"", -1}, {1300, 2000, "Second", 1}};
  EXPECT_EQ(view.rowTexts(), (std::vector<std::string>{"1. <i>Hello</i> \"there\"", "2. Second"}));
  EXPECT_TRUE(view.transcript()->isReadOnly());
  EXPECT_TRUE(view.waitingText()->isHidden());
  EXPECT_FALSE(view.clearButton()->isHidden());
  EXPECT_TRUE(view.countBadge()->isHidden());  // the count is its own property
  service.count = 2;
  EXPECT_EQ(view.countBadge()->text(), "2");
  service.progress = "Transcribing segment 3...";
  EXPECT_FALSE(view.progressLine()->isHidden());
  service.failure = "";
  EXPECT_FALSE(view.errorLine()->isHidden());  // an empty error still shows its symbol
  grab(view, "system_audio_card");

  view.clearButton()->click();
  EXPECT_EQ(service.clears, 1);
  EXPECT_TRUE(view.rowTexts().empty());
  EXPECT_TRUE(view.clearButton()->isHidden());
  EXPECT_TRUE(view.countBadge()->isHidden());
}

TEST_F(SettingsPagesTest, SystemAudioRowsFollowTheListWithoutRebuildingIt) {
  testing::FakeSystemAudio service;
  SystemAudioTranscriptionView view(service);
  service.capturing = true;
  service.segments = std::vector<SystemAudioSegment>{{0, 900, "First words", -1}, {1000, 2000, "Second", 0}};
  QTextEdit* transcript = view.transcript();
  QTextDocument* document = transcript->document();
  const auto select = [&](int from, int to) {
    QTextCursor cursor(document);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    transcript->setTextCursor(cursor);
  };
  select(0, 5);
  struct Change {
    int position, removed, added;
  };
  std::vector<Change> changes;
  QObject::connect(document, &QTextDocument::contentsChange,
                   [&](int position, int removed, int added) { changes.push_back({position, removed, added}); });

  // The utterance clock ticks, a segment is added, then one is corrected:
  // each touches only its own row, and the user's selection survives.
  for (double seconds : {0.25, 0.5, 0.75}) service.duration = seconds;
  EXPECT_TRUE(changes.empty());
  const int end = document->characterCount() - 1;
  service.segments = std::vector<SystemAudioSegment>{
      {0, 900, "First words", -1}, {1000, 2000, "Second", 0}, {2100, 3000, "Third", 1}};
  ASSERT_FALSE(changes.empty());
  for (const Change& c : changes) {
    EXPECT_GE(c.position, end) << "an earlier row was touched";
    EXPECT_EQ(c.removed, 0);
  }
  EXPECT_EQ(transcript->textCursor().selectedText(), "1. Fi");
  changes.clear();
  service.segments = std::vector<SystemAudioSegment>{
      {0, 900, "First words", -1}, {1000, 2000, "Second, corrected", 0}, {2100, 3000, "Third", 1}};
  ASSERT_EQ(changes.size(), 1u);
  const QTextBlock second = document->findBlockByNumber(1);
  EXPECT_EQ(changes[0].position, second.position() + second.text().indexOf(", corrected"));
  EXPECT_EQ(changes[0].removed, 0);
  EXPECT_EQ(changes[0].added, QString(", corrected").size());
  EXPECT_EQ(transcript->textCursor().selectedText(), "1. Fi");
  EXPECT_EQ(view.rowTexts(), (std::vector<std::string>{"1. First words", "2. Second, corrected", "3. Third"}));

  // The last row grows while the user selects in its unchanged head; a
  // paragraph separator or a line feed in the text keeps the row one block.
  const int third = document->findBlockByNumber(2).position();
  select(third, third + 7);
  service.segments = std::vector<SystemAudioSegment>{{0, 900, "First words", -1},
                                                     {1000, 2000, "Second, corrected", 0},
                                                     {2100, 3000, "Third and more\u2029words\nand\r\nlines", 1}};
  EXPECT_EQ(transcript->textCursor().selectedText(), "3. Thir");
  EXPECT_EQ(document->blockCount(), 3);
  EXPECT_EQ(view.rowTexts()[2], "3. Third and more\u2028words\u2028and\u2028lines");

  // A shorter list (after Clear, segments numbered again from 1) drops the rest.
  service.segments = std::vector<SystemAudioSegment>{{5000, 5600, "After clear", -1}};
  EXPECT_EQ(view.rowTexts(), (std::vector<std::string>{"1. After clear"}));
  service.segments = std::vector<SystemAudioSegment>{{5000, 5600, "After clear", -1}, {5700, 6000, "Next", 0}};
  EXPECT_EQ(view.rowTexts().size(), 2u);
  EXPECT_TRUE(transcript->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(transcript->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_FALSE(transcript->accessibleName().isEmpty());
}

TEST_F(SettingsPagesTest, SystemAudioCardReadsTheRealService) {
  testing::VirtualTimeExecutor main;
  testing::FakeSystemAudioCapture capture;
  SystemAudioTranscriptionService service{main, std::make_unique<SystemAudioRecorder>(capture, main, main),
                                          [] { return std::pair{0.75, 15.0}; },
                                          [](double, double) { return std::unique_ptr<StreamingTranscriptionService>(); }};
  service.transcribedSegments = std::vector<SystemAudioTranscriptionService::Segment>{{0, 900, "Earlier", -1}};
  SystemAudioServiceAdapter adapter(service);
  SystemAudioTranscriptionView view(adapter);
  EXPECT_EQ(view.rowTexts(), (std::vector<std::string>{"1. Earlier"}));

  service.isCapturing = true;
  service.isSpeechDetected = true;
  service.speechDetectedDuration = 61.0;
  service.transcribedSegments = std::vector<SystemAudioTranscriptionService::Segment>{
      {0, 900, "Earlier", -1}, {1000, 2400, "Can you hear me?", 1}};
  service.segmentCount = 2;
  service.currentSegmentProgress = "Transcribing segment 3...";
  service.error = "Failed to start system audio capture";
  EXPECT_EQ(view.badgeText()->text(), "VAD Active");
  EXPECT_EQ(view.utteranceTime()->text(), "Speech 01:01");
  EXPECT_EQ(view.countBadge()->text(), "2");
  EXPECT_EQ(view.rowTexts()[1], "2. Can you hear me?");
  EXPECT_FALSE(view.progressLine()->isHidden());
  EXPECT_FALSE(view.errorLine()->isHidden());
  grab(view, "system_audio_card_service");

  service.transcribedText = "Earlier Can you hear me?";
  view.clearButton()->click();  // reaches the service itself
  EXPECT_EQ(service.transcribedText.get(), "");
  EXPECT_TRUE(service.transcribedSegments.get().empty());
  EXPECT_TRUE(view.rowTexts().empty());
  EXPECT_TRUE(view.countBadge()->isHidden());
  EXPECT_TRUE(service.isCapturing.get());  // capture goes on
}

// --- voice-activity debug card ---------------------------------------------------------------

TEST_F(SettingsPagesTest, DebugCardTakesNoSpaceWhenOffAndListsItsRows) {
  testing::FakeDebugSource source;
  QWidget column;
  auto* layout = new QVBoxLayout(&column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* above = new QWidget(&column);
  above->setFixedHeight(40);
  layout->addWidget(above);
  auto* debug = new VADDebugView(source, *settings, &column);
  layout->addWidget(debug);
  VADDebugView& view = *debug;
  EXPECT_TRUE(view.isHidden());
  EXPECT_EQ(column.sizeHint().height(), 40);  // off: no card, no padding

  settings->showDebugInfo = true;
  EXPECT_FALSE(view.isHidden());
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(view.rows(), (Rows{{"VAD Status", "Not initialized"}, {"Streaming", "Inactive"}}));
  source.recordingState = RecordingState::recording();
  EXPECT_TRUE(view.speechIndicator()->isHidden());  // no service: no indicator even while recording

  const std::string fifty(50, 'x');
  source.stream = VADDebugSource::Streaming{true, 3, "Transcribing segment 2...", fifty + "y"};
  source.progress = "Transcribing segment 2...";
  EXPECT_FALSE(view.speechIndicator()->isHidden());
  EXPECT_EQ(view.speechText()->text(), "Speaking");
  EXPECT_EQ(view.rows(), (Rows{{"VAD Status", "Ready"},
                               {"Streaming", "Active"},
                               {"Segments", "3"},
                               {"Progress", "Transcribing segment 2..."},
                               {"Text", fifty + "..."},
                               {"Status", "Transcribing segment 2..."}}));
  source.stream->accumulatedText = fifty;
  source.stream->processingProgress = "";
  source.stream->isSpeechDetected = false;
  source.recordingState = RecordingState::transcribing();
  EXPECT_TRUE(view.speechIndicator()->isHidden());
  EXPECT_EQ(view.rows()[1], (std::pair<std::string, std::string>{"Streaming", "Inactive"}));
  EXPECT_EQ(view.rows()[3], (std::pair<std::string, std::string>{"Text", fifty}));
  grab(view, "vad_debug_card");
}

}  // namespace
}  // namespace voxlet
