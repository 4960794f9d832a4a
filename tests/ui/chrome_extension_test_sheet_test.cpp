// The browser-extension test sheet on the offscreen platform with a stand-in
// for the plugin server's extension routing, on virtual time: the live
// connection status, answers and errors under each pane's caption, the two
// time-outs, and a stale time-out that must not end a later wait.

#include <gtest/gtest.h>

#include <thread>

#include "support/offscreen_application.h"
#include "support/virtual_time_executor.h"
#include "ui/chrome_extension_test_sheet.h"

namespace voxlet {
namespace {

using Pane = ChromeExtensionTestModel::PaneKind;

class StandInServer final : public BrowserExtensionRequests {
 public:
  const Published<bool>& isChromeExtensionConnected() const override { return connected; }
  void sendGoogleSearch(const std::string& query) override { searches.push_back(query); }
  void askChatGPT(const std::string& question) override { questions.push_back(question); }
  void setOnSearchResult(SearchResultHandler h) override { handler = std::move(h); }
  Published<bool> connected{true};
  std::vector<std::string> searches;
  std::vector<std::string> questions;
  SearchResultHandler handler;
};

struct SheetFixture {
  SheetFixture() { testing::offscreenApplication(); }
  void answer(const std::string& type, const std::string& text) {
    // The server may answer on any thread.
    std::thread([&] { server.handler(type, text); }).join();
    main.runUntilIdle();
  }
  testing::VirtualTimeExecutor main;
  StandInServer server;
};

TEST(ChromeExtensionTestSheetTest, AnswersShowUnderTheCaptionAndReenableTheButton) {
  SheetFixture f;
  ChromeExtensionTestSheet sheet(f.main, f.server);
  EXPECT_EQ(sheet.statusText(), "Connected");
  EXPECT_FALSE(sheet.isBannerShown());
  EXPECT_FALSE(sheet.isButtonEnabled(Pane::search));  // empty field
  sheet.typeInput(Pane::search, "  ");
  EXPECT_TRUE(sheet.isButtonEnabled(Pane::search));  // blanks count and are sent
  sheet.pressButton(Pane::search);
  EXPECT_EQ(f.server.searches, std::vector<std::string>{"  "});
  EXPECT_TRUE(sheet.isSpinnerShown(Pane::search));
  EXPECT_FALSE(sheet.isButtonEnabled(Pane::search));
  EXPECT_FALSE(sheet.isResultShown(Pane::search));

  sheet.typeInput(Pane::chat, "Why is the sky blue?");
  EXPECT_TRUE(sheet.isButtonEnabled(Pane::chat));  // the other pane stays usable
  sheet.pressButton(Pane::chat);
  EXPECT_EQ(f.server.questions, std::vector<std::string>{"Why is the sky blue?"});

  f.answer("something_else", "ignored");
  EXPECT_FALSE(sheet.isResultShown(Pane::search));
  f.answer("google_search", "Top hit: example.org");
  EXPECT_TRUE(sheet.isResultShown(Pane::search));
  EXPECT_EQ(sheet.resultCaption(Pane::search), "Result:");
  EXPECT_EQ(sheet.resultText(Pane::search), "Top hit: example.org");
  EXPECT_TRUE(sheet.isButtonEnabled(Pane::search));
  f.answer("ask_chatgpt", "Error: tab closed");
  EXPECT_EQ(sheet.resultCaption(Pane::chat), "Response:");
  EXPECT_EQ(sheet.resultText(Pane::chat), "Error: tab closed");

  f.main.advance(std::chrono::seconds(61));  // both time-outs find their panes idle
  EXPECT_EQ(sheet.resultText(Pane::search), "Top hit: example.org");
  EXPECT_EQ(sheet.resultText(Pane::chat), "Error: tab closed");

  sheet.resize(500, 600);
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/extension_sheet_answers.png"));
}

TEST(ChromeExtensionTestSheetTest, TimeOutsAfterThirtyAndSixtySecondsAndLateAnswersReplaceThem) {
  SheetFixture f;
  ChromeExtensionTestSheet sheet(f.main, f.server);
  sheet.typeInput(Pane::search, "weather");
  sheet.typeInput(Pane::chat, "hello");
  sheet.pressButton(Pane::search);
  sheet.pressButton(Pane::chat);
  f.main.advance(std::chrono::milliseconds(29'999));
  EXPECT_TRUE(sheet.isSpinnerShown(Pane::search));
  f.main.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(sheet.resultText(Pane::search), "Search timed out. Please try again.");
  EXPECT_TRUE(sheet.isButtonEnabled(Pane::search));
  EXPECT_TRUE(sheet.isSpinnerShown(Pane::chat));
  f.main.advance(std::chrono::seconds(30));
  EXPECT_EQ(sheet.resultText(Pane::chat), "Request timed out. Please try again.");

  f.answer("google_search", "late but here");
  EXPECT_EQ(sheet.resultText(Pane::search), "late but here");
}

TEST(ChromeExtensionTestSheetTest, AStaleTimeOutNeverEndsALaterWait) {
  SheetFixture f;
  ChromeExtensionTestSheet sheet(f.main, f.server);
  sheet.typeInput(Pane::search, "first");
  sheet.pressButton(Pane::search);
  f.main.advance(std::chrono::seconds(10));
  f.answer("google_search", "first answer");
  sheet.pressButton(Pane::search);  // a second request, 10 s in
  f.main.advance(std::chrono::seconds(25));  // the first request's time-out has passed
  EXPECT_TRUE(sheet.isSpinnerShown(Pane::search));
  EXPECT_FALSE(sheet.isResultShown(Pane::search));
  f.main.advance(std::chrono::seconds(5));  // the second one's own
  EXPECT_EQ(sheet.resultText(Pane::search), "Search timed out. Please try again.");
}

TEST(ChromeExtensionTestSheetTest, DisconnectionGreysTheButtonsAndShowsTheBanner) {
  SheetFixture f;
  ChromeExtensionTestSheet sheet(f.main, f.server);
  sheet.typeInput(Pane::search, "kept");
  f.server.connected = false;
  EXPECT_EQ(sheet.statusText(), "Disconnected");
  EXPECT_TRUE(sheet.isBannerShown());
  EXPECT_FALSE(sheet.isButtonEnabled(Pane::search));
  sheet.resize(500, 600);
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/extension_sheet_disconnected.png"));
  f.server.connected = true;
  EXPECT_TRUE(sheet.isButtonEnabled(Pane::search));
  EXPECT_FALSE(sheet.isBannerShown());
}

TEST(ChromeExtensionTestSheetTest, AnswersAfterTheSheetIsGoneAreDropped) {
  SheetFixture f;
  {
    ChromeExtensionTestSheet sheet(f.main, f.server);
    sheet.typeInput(Pane::search, "q");
    sheet.pressButton(Pane::search);
  }
  f.answer("google_search", "nobody listens");
  f.main.advance(std::chrono::seconds(31));
  ChromeExtensionTestSheet reopened(f.main, f.server);
  EXPECT_FALSE(reopened.isResultShown(Pane::search));
  f.answer("google_search", "matched by type");
  EXPECT_EQ(reopened.resultText(Pane::search), "matched by type");
}

}  // namespace
}  // namespace voxlet
