// The browser-extension test sheet on the offscreen platform with a stand-in
// for the plugin server's extension routing, on virtual time: the live
// connection status, answers and errors under each pane's caption, the two
// time-outs, and a stale time-out that must not end a later wait.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/net/qt_websocket_server.h"
#include "plugins/plugin_router.h"
#include "plugins/web_socket_plugin_server.h"
#include "support/offscreen_application.h"
#include "support/virtual_time_executor.h"
#include "support/websocket_test_client.h"
#include "ui/sheets/chrome_extension_test_sheet.h"
#include "ui/sheets/plugin_server_extension_requests.h"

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

// The sheet over the real plugin server and its router on loopback, with a
// stand-in browser extension answering the forwarded requests.
TEST(ChromeExtensionTestSheetLoopbackTest, RequestsReachTheExtensionAndItsAnswersTheSheet) {
  using Json = nlohmann::json;
  testing::offscreenApplication();
  testing::VirtualTimeExecutor main;
  PluginServerDependencies deps;
  deps.main = &main;
  deps.makeListener = QtWebSocketServer::factory("extension-sheet-test");
  deps.port = 0;
  deps.application = [] { return nullptr; };
  WebSocketPluginServer server(std::move(deps));
  UnloadedEntityModels models;
  PluginRouter router(PluginRouterDependencies{&main, &server, &models, nullptr, nullptr});
  server.setRouter(&router);
  server.start();
  ASSERT_TRUE(main.runUntil([&] { return server.isRunning.get(); }));

  PluginServerExtensionRequests requests(server);
  auto sheet = std::make_unique<ChromeExtensionTestSheet>(main, requests);
  EXPECT_EQ(sheet->statusText(), "Disconnected");

  testing::WebSocketTestClient extension(&main);
  ASSERT_EQ(extension.connect(*server.listeningPort()), 101);
  size_t read = 0;
  const auto next = [&]() -> Json {
    if (!main.runUntil([&] { return extension.messageCount() > read; })) return Json();
    return Json::parse(extension.messages()[read++]);
  };
  next();  // the greeting
  extension.sendText(Json{{"id", "ext"}, {"type", "register"}, {"payload", {{"clientType", "chrome_extension"}}}}.dump());
  next();
  ASSERT_TRUE(main.runUntil([&] { return sheet->statusText() == "Connected"; }));

  const auto answer = [&](const std::string& type, Json payload) {
    const Json forwarded = next();
    payload["requestId"] = forwarded["payload"]["requestId"];
    extension.sendText(Json{{"id", "ext"}, {"type", type}, {"payload", payload}}.dump());
    return forwarded;
  };
  sheet->typeInput(Pane::search, "weather in Oslo");
  sheet->pressButton(Pane::search);
  const Json search = answer("google_search_response", {{"answer", "Rain, 4 degrees"}});
  EXPECT_EQ(search["type"], "google_search");
  EXPECT_EQ(search["payload"]["query"], "weather in Oslo");
  ASSERT_TRUE(main.runUntil([&] { return sheet->isResultShown(Pane::search); }));
  EXPECT_EQ(sheet->resultText(Pane::search), "Rain, 4 degrees");

  sheet->typeInput(Pane::chat, "Why is the sky blue?");
  sheet->pressButton(Pane::chat);
  answer("ask_chatgpt_error", {{"error", "quota <b>exceeded</b>"}});
  ASSERT_TRUE(main.runUntil([&] { return sheet->isResultShown(Pane::chat); }));
  EXPECT_EQ(sheet->resultText(Pane::chat), "Error: quota <b>exceeded</b>");

  // Unanswered: the sheet gives up after 30 s on virtual time.
  sheet->pressButton(Pane::search);
  next();
  main.advance(std::chrono::seconds(30));
  EXPECT_EQ(sheet->resultText(Pane::search), "Search timed out. Please try again.");

  sheet.reset();
  server.setRouter(nullptr);
  main.runUntilIdle();
}

}  // namespace
}  // namespace voxlet
