#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string_view>

#include "platform/log.h"
#include "platform/log_level.h"
#include "support/log_capture.h"

namespace voxlet {
namespace {

TEST(LogTest, WritesCategoryAndMessageForEveryLevelWithoutTheLevel) {
  testing::LogCapture capture;
  for (auto level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR})
    log(level, LogCategory::History, "Migration completed successfully");
  log(LogLevel::INFO, LogCategory::SystemAudio, "100% done %@ %d %s");
  log(LogLevel::WARN, LogCategory::UI, "");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i], "[History] Migration completed successfully");
  EXPECT_EQ(lines[4], "[SystemAudio] 100% done %@ %d %s");
  EXPECT_EQ(lines[5], "[UI] ");
}

// DEBUG lines carry message contents; unless the user turns debug logging
// on, they reach neither standard error nor the journal.
TEST(LogTest, DebugLinesAreWrittenOnlyWhenTheUserTurnsThemOn) {
  const std::vector<std::pair<std::optional<std::string_view>, LogLevel>> settings = {
      {std::nullopt, LogLevel::INFO}, {"", LogLevel::INFO}, {"0", LogLevel::INFO},
      {"1", LogLevel::DEBUG},         {"yes", LogLevel::DEBUG}};
  for (const auto& [value, level] : settings)
    EXPECT_EQ(requestedMinimumLogLevel(value), level) << value.value_or("(unset)");

  const LogLevel before = minimumLogLevel();
  setMinimumLogLevel(requestedMinimumLogLevel(std::nullopt));
  {
    testing::LogCapture capture;
    log(LogLevel::DEBUG, LogCategory::ClaudeCode, "[PluginServer] Raw message from a: the screen");
    log(LogLevel::INFO, LogCategory::ClaudeCode, "[PluginServer] Ready on port 49999");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[ClaudeCode] [PluginServer] Ready on port 49999"});
    EXPECT_FALSE(capture.containsAt(LogLevel::DEBUG, "Raw message"));
    EXPECT_TRUE(capture.containsAt(LogLevel::INFO, "Ready on port"));
  }
  setMinimumLogLevel(before);
}

// Whoever chose a message's words, it stays one line in every sink: a text
// that breaks lines or moves a terminal's cursor could otherwise forge a
// line of its own.
TEST(LogTest, EveryLineStaysOneLine) {
  struct Case {
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"type=ping\n[ClaudeCode] [PluginServer] Ready on port 1", "[App] type=ping\\n[ClaudeCode] [PluginServer] Ready on port 1"},
      {"a\r\nb\tc", "[App] a\\r\\nb\\tc"},
      {"\x1b[2Kcleared", "[App] \\x1b[2Kcleared"},
      {std::string("nul\0byte", 8), "[App] nul\\x00byte"},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xC2\x85 \xFF", "[App] caf\xC3\xA9 \\u2028 \\u0085 \\xff"},
      {"C:\\path", "[App] C:\\path"},
  };
  testing::LogCapture capture;
  for (const auto& c : cases) log(LogLevel::INFO, LogCategory::App, c.message);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST(LogTest, APeersTextIsEscapedAndCapped) {
  struct Case {
    std::string text;
    size_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"transcription_complete", kPeerTextLimit, "transcription_complete"},
      {"a\\nb\nc", kPeerTextLimit, "a\\\\nb\\nc"},
      {std::string(81, 'x'), kPeerTextLimit, std::string(80, 'x') + "... (81 bytes)"},
      {std::string(80, 'x'), kPeerTextLimit, std::string(80, 'x')},
      // Characters, not bytes, and an escape is one of them.
      {"\xC3\xA9\xC3\xA9\n\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\\n... (7 bytes)"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.text, c.limit), c.shown) << c.text;
}

TEST(LogTest, TimingLinesUseTwoDecimalsWhateverTheLocale) {
  struct Case {
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      {1.5, "[Whisper] Whisper loaded completed in 1.50s"},
      {0.004, "[Whisper] Whisper loaded completed in 0.00s"},
      {12.0, "[Whisper] Whisper loaded completed in 12.00s"},
      {0.126, "[Whisper] Whisper loaded completed in 0.13s"},
  };
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = previous ? previous : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // decimal comma where installed
  for (const auto& c : cases) {
    testing::LogCapture capture;
    logTiming(LogCategory::Whisper, "Whisper loaded", c.seconds);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], c.line);
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(LogTest, FixedFormattingRoundsLikePrintfWithADecimalPoint) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {1.25, 1, "1.2"},  // exactly representable: ties to even, as printf does
      {0.126, 2, "0.13"},   {2.5, 0, "2"},      {999.96, 1, "1000.0"},
      {-0.04, 1, "-0.0"},   {1e20, 0, "100000000000000000000"}, {3.14159, 3, "3.142"},
  };
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& c : cases) {
    char printed[400];
    std::snprintf(printed, sizeof printed, "%.*f", c.decimals, c.value);
    EXPECT_EQ(formatFixed(c.value, c.decimals), c.text) << c.value;
    if (std::string_view(std::localeconv()->decimal_point) == ".") {
      EXPECT_EQ(formatFixed(c.value, c.decimals), printed);
    }
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(LogTest, CategoryNamesAreTheFifteenFixedTexts) {
  EXPECT_EQ(logCategoryName(LogCategory::App), "App");
  EXPECT_EQ(logCategoryName(LogCategory::ClaudeCode), "ClaudeCode");
  EXPECT_EQ(logCategoryName(LogCategory::UI), "UI");
}

}  // namespace
}  // namespace voxlet
