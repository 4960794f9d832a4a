// GLiNER2 end to end on ggml: a generated model folder of the real layout
// (encoder, heads, tokenizer with the prompt's special ids) loaded by the
// folder loader, entity extraction through the service, and the plugin
// server's extract_entities request answered from it over a loopback
// WebSocket.

#include <gtest/gtest.h>

#include <algorithm>

#include "context/gliner2_service.h"
#include "neural/gliner2_folder_loader.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "plugins/plugin_router.h"
#include "plugins/web_socket_plugin_server.h"
#include "support/gliner2_folder_generator.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/websocket_test_client.h"

namespace voxlet {
namespace {

using Json = nlohmann::json;

const std::string kText =
    "Ada Lovelace met Charles Babbage in London in 1833, and they wrote to each other about the Analytical Engine.";
const std::vector<std::string> kLabels = {"person", "place", "date"};

// The composition root's adapter: the plugin server's entity requests on the service.
class ServiceEntityModels final : public PluginEntityModels {
 public:
  explicit ServiceEntityModels(GLiNER2Service& service) : service_(service) {}
  bool isLoaded() const override { return service_.isLoaded(); }
  Executor* inferenceQueue() override { return service_.isLoaded() ? &service_.inferenceQueue() : nullptr; }
  LabelledTexts extractEntities(const std::string& text, const std::vector<std::string>& labels,
                                float threshold) override {
    return service_.extractEntities(text, labels, threshold);
  }
  std::optional<Classification> classify(const std::string& text, const std::vector<std::string>& labels,
                                         const std::string& task) override {
    auto result = service_.classify(text, labels, task);
    if (!result) return std::nullopt;
    return Classification{result->label, result->confidence};
  }
  Relations extractRelations(const std::string& text, const std::vector<std::string>& labels,
                             float threshold) override {
    return service_.extractRelations(text, labels, threshold);
  }
  Structured extractStructured(const std::string& text, const Schema& schema, float threshold) override {
    return service_.extractStructured(text, schema, threshold);
  }

 private:
  GLiNER2Service& service_;
};

class GLiNER2EndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    std::vector<std::string> words;
    for (const auto& span : GLiNER2Service::splitWords(kText)) words.push_back(span.word);
    words.insert(words.end(), kLabels.begin(), kLabels.end());
    words.push_back("entities");
    ASSERT_TRUE(testing::writeGLiNER2ModelFolder(folder(), testing::GLiNER2FolderShape::small(), words).ok());
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::filesystem::path folder() { return home_->path() / "gliner2"; }

  static testing::TempDir* home_;
};
testing::TempDir* GLiNER2EndToEndTest::home_ = nullptr;

TEST_F(GLiNER2EndToEndTest, ExtractionRunsOnTheGeneratedFolderAndThePluginServerAnswersFromIt) {
  GLiNER2Service service(std::make_unique<GLiNER2FolderLoader>(2), folder());
  service.loadModels();
  ASSERT_TRUE(service.isLoaded());

  const auto entities =
      service.runOnInferenceQueue([&] { return service.extractEntities(kText, kLabels, 0.5f); });
  ASSERT_EQ(entities.size(), kLabels.size());
  const std::string normalized = "ada lovelace met charles babbage in london in 1833, and they wrote to each other "
                                 "about the analytical engine.";
  size_t found = 0;
  for (const auto& label : kLabels) {
    ASSERT_TRUE(entities.count(label)) << label;
    for (const auto& text : entities.at(label)) {
      EXPECT_NE(normalized.find(text), std::string::npos) << label << ": " << text;
      EXPECT_EQ(std::count(entities.at(label).begin(), entities.at(label).end(), text), 1) << text;
    }
    found += entities.at(label).size();
  }
  // The generated weights find something, so span decoding ran on real scores.
  EXPECT_GT(found, 0u);
  EXPECT_EQ(service.runOnInferenceQueue([&] { return service.extractEntities(kText, kLabels, 0.5f); }), entities);
  // A text over 64 words runs in windows; the labels all come back.
  std::string longText;
  for (int i = 0; i < 12; ++i) longText += kText + " ";
  const auto windowed = service.runOnInferenceQueue([&] { return service.extractEntities(longText, kLabels, 0.5f); });
  EXPECT_EQ(windowed.size(), kLabels.size());

  testing::VirtualTimeExecutor exec;
  ServiceEntityModels models(service);
  PluginServerDependencies deps;
  deps.main = &exec;
  deps.makeListener = QtWebSocketServer::factory("gliner2-end-to-end-test");
  deps.port = 0;
  deps.application = [] { return nullptr; };
  WebSocketPluginServer server(std::move(deps));
  PluginRouter router(PluginRouterDependencies{&exec, &server, &models, nullptr, nullptr});
  server.setRouter(&router);
  server.start();
  ASSERT_TRUE(exec.runUntil([&] { return server.isRunning.get(); }));

  testing::WebSocketTestClient client(&exec);
  ASSERT_EQ(client.connect(*server.listeningPort()), 101);
  ASSERT_TRUE(exec.runUntil([&] { return client.messageCount() >= 1; }));  // the greeting
  client.sendText(Json{{"id", "req-1"},
                       {"type", "extract_entities"},
                       {"payload", {{"text", kText}, {"labels", kLabels}}}}
                      .dump());
  ASSERT_TRUE(exec.runUntil([&] { return client.messageCount() >= 2; }, std::chrono::seconds(60)));
  const Json reply = Json::parse(client.messages()[1]);
  EXPECT_EQ(reply["type"], "extract_entities_result");
  Json expected = Json::object();
  for (const auto& [label, texts] : entities) expected[label] = texts;
  EXPECT_EQ(reply["payload"]["entities"], expected);

  server.setRouter(nullptr);
  server.stop();
  exec.runUntilIdle();
}

}  // namespace
}  // namespace voxlet
