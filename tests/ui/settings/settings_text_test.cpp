// The pure rules of the settings pages: percentages, the model row
// indicator, the language model's status and control, the byte line, the
// prompt summary, the utterance time, the segment row, the 50-character cut,
// the slider steps, the API address decision, the record key's texts and the
// model rows' icons.

#include <gtest/gtest.h>

#include "ui/settings/settings_text.h"

#include <QImage>
#include <QPainter>

#include "app/transcriber_availability.h"
#include "ui/settings/settings_symbols.h"

namespace voxlet {
namespace {

using namespace settings_text;

TEST(SettingsTextTest, PercentTruncatesTowardZero) {
  EXPECT_EQ(percent(0.999), "99%");
  EXPECT_EQ(percent(1.0), "100%");
  EXPECT_EQ(percent(0.0), "0%");
  EXPECT_EQ(percent(0.5), "50%");
}

TEST(SettingsTextTest, ModelIndicatorTable) {
  using enum ModelIndicator;
  struct Case {
    bool current, loading, loaded, downloaded, switchingTo;
    ModelIndicator expected;
  };
  const Case cases[] = {
      {true, true, false, true, false, spinner},
      {true, true, true, true, false, spinner},  // loading wins
      {true, false, true, true, false, loaded},
      {true, false, false, false, false, notLoaded},
      {false, true, true, true, false, none},  // flags of the current model only
      {false, false, false, false, false, download},
      {false, false, true, false, true, download},  // fetched first: its progress shows below
      {false, false, true, true, true, spinner},    // loaded beside the model in use
  };
  for (const auto& c : cases)
    EXPECT_EQ(modelIndicator(c.current, c.loading, c.loaded, c.downloaded, c.switchingTo), c.expected)
        << c.current << c.loading << c.loaded << c.downloaded << c.switchingTo;
}

// Every model, Parakeet included, is fetched only from its row's button.
TEST(SettingsTextTest, ModelRowActionAndTheFailedSwitch) {
  using enum ModelRowAction;
  struct Case {
    bool downloaded, downloading, saved, failed;
    ModelRowAction action;
    const char* label;
  };
  const Case cases[] = {
      {false, false, false, false, download, "Download"},
      {false, false, true, false, resume, "Resume"},
      {false, true, true, false, pause, "Pause"},
      {true, false, false, false, none, ""},
      // After a failed download the row says what the window's row says.
      {false, false, false, true, tryAgain, "Try Again"},
      {false, false, true, true, resume, "Resume"},  // what it saved is kept
      {false, true, false, true, pause, "Pause"},
      {true, false, false, true, none, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelRowAction(c.downloaded, c.downloading, c.saved, c.failed), c.action)
        << c.downloaded << c.downloading << c.saved << c.failed;
    EXPECT_EQ(modelRowActionLabel(c.action), c.label);
  }
  EXPECT_EQ(modelRow(TranscriptionModel::parakeet).description, "Fastest transcription");

  // A set-aside model's notice names the button its row shows.
  EXPECT_EQ(setAsideNotice(tryAgain),
            "The speech model file was damaged and has been set aside. Press Try Again to download it again.");
  EXPECT_EQ(setAsideNotice(resume),
            "The speech model file was damaged and has been set aside. Press Resume to download it again.");
  EXPECT_EQ(setAsideNotice(download), kSetAsideModel);

  EXPECT_EQ(switchFailedText("Cannot download parakeet-tdt-0.6b-v3.nemo: Could not connect to the server",
                             TranscriptionModel::whisperLargeV3Turbo),
            "The download server cannot be reached. Check your internet connection, then try again. "
            "Whisper Turbo is still in use.");
  EXPECT_EQ(switchFailedText("Failed to load transcription model", TranscriptionModel::parakeet),
            "Failed to load transcription model. Parakeet is still in use.");
  EXPECT_EQ(switchFailedText("Failed to load transcription model", std::nullopt), "Failed to load transcription model");
}

TEST(SettingsTextTest, LanguageModelStatusFirstRuleThatHolds) {
  struct Case {
    bool loaded, loading;
    std::string progress;
    std::optional<std::string> error;
    bool downloaded;
    StatusColor color;
    std::string text;
  };
  const Case cases[] = {
      {true, true, "x", "boom", true, StatusColor::green, "Model ready (~400MB)"},
      {false, true, "", "boom", true, StatusColor::orange, "Loading..."},
      {false, true, "Downloading model.safetensors...", std::nullopt, false, StatusColor::orange,
       "Downloading model.safetensors..."},
      {false, false, "", "Model incomplete - 9 files missing", false, StatusColor::red,
       "Error: Model incomplete - 9 files missing"},
      {false, false, "", std::nullopt, true, StatusColor::yellow, "Model downloaded, tap Load"},
      {false, false, "", std::nullopt, false, StatusColor::gray, "Model not downloaded (~400MB)"},
  };
  for (const auto& c : cases) {
    const auto s = languageModelStatus(c.loaded, c.loading, c.progress, c.error, c.downloaded);
    EXPECT_EQ(s.color, c.color) << c.text;
    EXPECT_EQ(s.text, c.text);
  }
}

TEST(SettingsTextTest, LanguageModelControlTable) {
  using enum LanguageModelControl;
  EXPECT_EQ(languageModelControl(true, "", false, false), spinner);
  EXPECT_EQ(languageModelControl(true, "config.json", false, false), none);
  EXPECT_EQ(languageModelControl(false, "", false, false), download);
  EXPECT_EQ(languageModelControl(false, "", true, false), load);
  EXPECT_EQ(languageModelControl(false, "", true, true), none);
}

TEST(SettingsTextTest, DownloadLinesHideTheByteLineAtTotalZero) {
  EXPECT_EQ(fileLine(1, 9, "config.json"), "File 1 of 9: config.json");
  EXPECT_EQ(byteLine(5, 0), "");
  EXPECT_EQ(byteLine(0, 984013244), "0 bytes / 984.0 MB");
  EXPECT_EQ(byteLine(1500000, 984013244), "1.5 MB / 984.0 MB");
  EXPECT_EQ(byteCount(2500000000), "2.50 GB");
}

ContextualPromptStore::ContextualPrompt prompt(std::string name, bool enabled) {
  return {"key." + name, name, "p", enabled};
}

TEST(SettingsTextTest, PromptSummaryCountsOnlyEnabledPrompts) {
  struct Case {
    int enabled;
    size_t shown;
    int more;
  };
  for (const Case c : {Case{0, 0, 0}, Case{4, 4, 0}, Case{5, 4, 1}, Case{7, 4, 3}}) {
    std::vector<ContextualPromptStore::ContextualPrompt> sorted;
    sorted.push_back(prompt("AAA disabled", false));  // sorts first, never shown or counted
    for (int i = 0; i < c.enabled; ++i) sorted.push_back(prompt("P" + std::to_string(i), true));
    sorted.push_back(prompt("zzz disabled", false));
    const auto summary = promptSummary(sorted);
    EXPECT_EQ(summary.shown.size(), c.shown) << c.enabled;
    EXPECT_EQ(summary.more, c.more) << c.enabled;
    for (const auto& p : summary.shown) EXPECT_TRUE(p.isEnabled);
  }
  EXPECT_EQ(moreLine(3), "+ 3 more");
}

TEST(SettingsTextTest, UtteranceTimeRoundsHalvesAwayFromZero) {
  EXPECT_EQ(utteranceTime(59.4), "Speech 00:59");
  EXPECT_EQ(utteranceTime(59.5), "Speech 01:00");
  EXPECT_EQ(utteranceTime(3725), "Speech 62:05");
  EXPECT_EQ(utteranceTime(-3), "Speech 00:00");
  EXPECT_EQ(utteranceTime(std::nan("")), "Speech 00:00");
  EXPECT_EQ(utteranceTime(std::numeric_limits<double>::infinity()), "Speech 00:00");
}

// A segment reads as the other cards show words: its position and its text,
// as said, never the record behind it (times, speaker, quotes, escapes).
TEST(SettingsTextTest, SegmentRowShowsThePositionAndTheWords) {
  const std::pair<SystemAudioSegment, const char*> rows[] = {
      {{1797542203508, 1797542204708, "Hello", -1}, "1. Hello"},
      {{5, 6, " say \"hi\" \\ <b>x</b>\n", 2}, "1. say \"hi\" \\ <b>x</b>"},
      {{0, 0, "", 0}, "1. "},
  };
  for (const auto& [segment, text] : rows) EXPECT_EQ(segmentRow(1, segment), text) << text;
  EXPECT_EQ(segmentRow(12, {0, 900, "Twelfth", 0}), "12. Twelfth");
}

TEST(SettingsTextTest, DebugTextIsCutAfterFiftyUserPerceivedCharacters) {
  const std::string fifty(50, 'a');
  EXPECT_EQ(debugTextValue(fifty), fifty);
  EXPECT_EQ(debugTextValue(fifty + "b"), fifty + "...");
  // A family emoji is one character of many bytes.
  std::string emojis;
  for (int i = 0; i < 50; ++i) emojis += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(debugTextValue(emojis), emojis);
  EXPECT_EQ(debugTextValue(emojis + "x"), emojis + "...");
}

TEST(SettingsTextTest, SliderStepsFromPointThreeToTwo) {
  EXPECT_EQ(vadSliderPosition(0.3), 0);
  EXPECT_EQ(vadSliderPosition(2.0), 34);
  EXPECT_EQ(vadSliderPosition(0.75), 9);
  EXPECT_EQ(vadSliderPosition(5.0), 34);
  EXPECT_EQ(vadSliderPosition(0.1), 0);
  EXPECT_DOUBLE_EQ(vadValueAt(0), 0.3);
  EXPECT_DOUBLE_EQ(vadValueAt(1), 0.35);
  EXPECT_DOUBLE_EQ(vadValueAt(9), 0.75);
  EXPECT_DOUBLE_EQ(vadValueAt(34), 2.0);
  EXPECT_EQ(silenceThreshold(0.3), "0.30s");
  EXPECT_EQ(silenceThreshold(2), "2.00s");
  EXPECT_EQ(silenceThreshold(7.125), "7.12s");
}

TEST(SettingsTextTest, OnlyAcceptedAddressesAreKept) {
  EXPECT_EQ(decideBaseURL("https://example.com", true).stored, "https://example.com");
  EXPECT_FALSE(decideBaseURL("https://example.com", true).rejected);
  const auto rejected = decideBaseURL("http://example.com", false);
  EXPECT_EQ(rejected.stored, "");
  EXPECT_TRUE(rejected.rejected);
  EXPECT_FALSE(decideBaseURL("", false).rejected);  // empty: the default, no note
}

TEST(SettingsTextTest, RecordKeyTextsNameTheKeyInUse) {
  EXPECT_EQ(recordKeyCap(RecordKey::rightSuper), "Right Super");
  EXPECT_EQ(recordKeyCap(RecordKey::rightCtrl), "Right Ctrl");
  EXPECT_EQ(recordKeyCap(RecordKey::menu), "Menu");
  EXPECT_EQ(transformKeyCap(), "Right Alt");
  EXPECT_NE(tapRuleText(RecordKey::rightCtrl).find("Ctrl+Arrow"), std::string::npos);
  EXPECT_NE(tapRuleText(RecordKey::rightSuper).find("Super+Arrow"), std::string::npos);
  EXPECT_EQ(tapRuleText(RecordKey::rightSuper).rfind("\"Tap\" = quick press & release (<300ms) without other keys. ", 0), 0u);
}

// Every key text is in the desktop's names: no glyph or name of another
// platform's keys is left in any of them.
TEST(SettingsTextTest, KeyTextsCarryNoForeignKeyNames) {
  for (RecordKey key : kAllRecordKeys) {
    for (const std::string& text : {recordKeyCap(key), recordKeyLabel(key), tapRuleText(key), transformKeyCap()}) {
      for (const char* foreign : {"\u2318", "\u2325", "\u2303", "CMD", "Command", "Option", "Cmd"})
        EXPECT_EQ(text.find(foreign), std::string::npos) << text;
    }
  }
}

// A default source records even when the server lists no input device of
// its own (a monitor as the default): the row says which one records.
TEST(SettingsTextTest, MicrophoneStatusFollowsWhatCanRecord) {
  using Mics = DesktopPermissionChecks::Microphones;
  struct Case {
    Result<Mics> mics;
    std::string inUse;
    bool usable;
    std::string text;
  };
  const Case cases[] = {
      {Mics{{}, "mic_feed.monitor"}, "", true, "Using mic_feed.monitor"},
      {Mics{{{"usb", "USB Mic"}}, "usb"}, "USB Mic", true, "Using USB Mic"},
      {Mics{{}, ""}, "", false, "No input device found. Connect a microphone."},
      {Error("Connection refused"), "", false, "The sound server cannot be reached: Connection refused"},
  };
  for (const auto& c : cases) {
    const auto status = microphoneStatus(c.mics, c.inUse);
    EXPECT_EQ(status.usable, c.usable) << c.text;
    EXPECT_EQ(status.text, c.text);
  }
}

// Each model row's icon is one the settings draw, and drawing it leaves a mark.
TEST(SettingsTextTest, EveryModelRowHasAnIconThatDraws) {
  for (auto model : {TranscriptionModel::parakeet, TranscriptionModel::whisperLargeV3Turbo,
                     TranscriptionModel::whisperLargeV3, TranscriptionModel::whisperMedium}) {
    const std::string icon = modelRow(model).icon;
    SCOPED_TRACE(icon);
    EXPECT_TRUE(hasSettingsSymbol(icon));
    QImage image(28, 28, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintSettingsSymbol(painter, icon, QRectF(0, 0, 28, 28), Qt::black);
    painter.end();
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 128;
    EXPECT_GT(inked, 28 * 28 / 6);
  }
}

TEST(SettingsTextTest, OptionLabelsOfTheMenus) {
  EXPECT_EQ(option(ChunkDuration::oneMinute).label, "1 minute");
  EXPECT_EQ(option(FloatingWindowPosition::topLeft).symbol, "arrow.up.left.square");
  EXPECT_EQ(option(ProcessingMode::localOnly).label, "Local Only");
  EXPECT_EQ(description(ProcessingMode::apiOnly), "Cloud processing. Works immediately, requires internet");
  EXPECT_EQ(description(ProcessingMode::apiOnly, false), "Cloud processing. Needs an API URL: set one in API Settings.");
  EXPECT_EQ(description(ProcessingMode::automatic, false), description(ProcessingMode::automatic));
}

}  // namespace
}  // namespace voxlet
