// The plugin server with its router over real loopback sockets: entity
// requests against scripted models, searches routed through a stand-in
// browser extension with their time-outs on virtual time, the Claude Code
// plugin's messages, and what one client may not make the server pass on.

#include "plugins/plugin_router.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "platform/async/serial_queue.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "plugins/web_socket_plugin_server.h"
#include "support/log_capture.h"
#include "support/recording_claude_code_bridge.h"
#include "support/virtual_time_executor.h"
#include "support/websocket_test_client.h"

namespace voxlet {
namespace {

using testing::LogCapture;
using testing::RecordingClaudeCodeBridge;
using testing::VirtualTimeExecutor;
using testing::WebSocketTestClient;
using Json = nlohmann::json;

// Loaded models that answer from what the test put in and record the calls.
struct ScriptedModels final : PluginEntityModels {
  explicit ScriptedModels(Executor& queue) : queue(queue) {}
  Executor* inferenceQueue() override { return &queue; }
  bool isLoaded() const override { return loaded; }
  LabelledTexts extractEntities(const std::string& text, const std::vector<std::string>& labels,
                                float threshold) override {
    calls.push_back("entities:" + text + ":" + std::to_string(labels.size()) + ":" + std::to_string(threshold));
    if (throws) throw std::out_of_range("basic_string::substr");
    LabelledTexts out;
    for (const auto& label : labels) out[label] = label == "person" ? std::vector<std::string>{"ada"} : std::vector<std::string>{};
    return out;
  }
  std::optional<Classification> classify(const std::string&, const std::vector<std::string>& labels,
                                         const std::string& task) override {
    calls.push_back("classify:" + task);
    if (labels.empty()) return std::nullopt;
    return Classification{labels.front(), 0.75f};
  }
  Relations extractRelations(const std::string&, const std::vector<std::string>& labels, float) override {
    Relations out;
    for (const auto& label : labels) out[label] = {{"ada", "london"}};
    return out;
  }
  Structured extractStructured(const std::string&, const Schema& schema, float) override {
    Structured out;
    for (const auto& [name, fields] : schema) {
      std::map<std::string, std::string> record;
      for (const auto& field : fields) record[field] = field + "-value";
      out[name] = {record};
    }
    return out;
  }
  bool runBounded(const std::function<bool()>& expired, const std::function<void()>& work) override {
    work();
    if (whileRunning) whileRunning();
    return expired();
  }

  Executor& queue;
  bool loaded = true;
  bool throws = false;
  std::function<void()> whileRunning;  // time the model takes
  std::vector<std::string> calls;
};

struct FixedRecentEntities final : PluginRecentEntities {
  std::vector<PluginRecentEntity> recentEntities() override { return list; }
  std::vector<PluginRecentEntity> list;
};

struct Peer {
  std::unique_ptr<WebSocketTestClient> ws;
  size_t read = 0;
  std::string id;
};

class PluginRouterTest : public ::testing::Test {
 protected:
  void build(PluginEntityModels* models) {
    PluginServerDependencies deps;
    deps.main = &exec;
    deps.makeListener = QtWebSocketServer::factory("plugin-router-test");
    deps.port = 0;
    deps.application = [] { return nullptr; };
    server = std::make_unique<WebSocketPluginServer>(std::move(deps));
    router = std::make_unique<PluginRouter>(
        PluginRouterDependencies{&exec, server.get(), models, &recent, &bridge});
    server->setRouter(router.get());
    server->onSearchResult = [this](const std::string& type, const std::string& text) {
      uiResults.emplace_back(type, text);
    };
    server->start();
    ASSERT_TRUE(exec.runUntil([&] { return server->isRunning.get(); }));
  }

  void TearDown() override {
    if (server) server->setRouter(nullptr);
    exec.runUntilIdle();
  }

  Peer connect() {
    Peer peer{std::make_unique<WebSocketTestClient>(&exec), 0, {}};
    EXPECT_EQ(peer.ws->connect(*server->listeningPort()), 101);
    Json greeting = next(peer);
    peer.id = greeting["payload"]["clientId"].get<std::string>();
    return peer;
  }

  Json next(Peer& peer) {
    if (!exec.runUntil([&] { return peer.ws->messageCount() > peer.read; })) {
      ADD_FAILURE() << "no message arrived";
      return Json();
    }
    return Json::parse(peer.ws->messages()[peer.read++]);
  }

  Json request(Peer& peer, const Json& message) {
    peer.ws->sendText(message.dump());
    return next(peer);
  }

  // What a client received before the answer to a ping of its own.
  std::vector<Json> drain(Peer& peer) {
    peer.ws->sendText(envelope("ping").dump());
    std::vector<Json> before;
    for (;;) {
      Json message = next(peer);
      if (message.is_null() || message["type"] == "pong") return before;
      before.push_back(std::move(message));
    }
  }

  static Json envelope(const std::string& type, Json payload = Json::object()) {
    return Json{{"id", "client-1"}, {"type", type}, {"payload", std::move(payload)}};
  }

  static void expectError(const Json& reply, const std::string& code, const std::string& text) {
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["payload"]["code"], code) << reply.dump();
    EXPECT_EQ(reply["payload"]["message"], text);
  }

  Peer extension() {
    Peer ext = connect();
    request(ext, envelope("register", {{"clientType", "chrome_extension"}}));
    return ext;
  }

  VirtualTimeExecutor exec;
  SerialQueue inference{"com.voxlet.gliner2.inference", exec};
  FixedRecentEntities recent;
  RecordingClaudeCodeBridge bridge;
  std::vector<std::pair<std::string, std::string>> uiResults;
  std::unique_ptr<WebSocketPluginServer> server;
  std::unique_ptr<PluginRouter> router;
};

// --- entity requests ---------------------------------------------------------------

TEST_F(PluginRouterTest, EntityRequestsAreValidatedBeforeTheModelsAreAsked) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer plugin = connect();
  struct Case {
    Json message;
    std::string code, text;
  };
  const std::vector<Case> cases = {
      {envelope("extract_entities"), "missing_text", "text is required"},
      {envelope("extract_entities", {{"text", 5}}), "missing_text", "text is required"},
      {envelope("classify_text", {{"text", "hi"}}), "missing_params", "text and labels are required"},
      {envelope("classify_text", {{"text", "hi"}, {"labels", {"a", 1}}}), "missing_params",
       "text and labels are required"},
      {envelope("extract_relations", {{"labels", {"works_at"}}}), "missing_params", "text and labels are required"},
      {envelope("extract_structured", {{"text", "hi"}, {"schema", {{"person", {"name", 2}}}}}), "missing_params",
       "text and schema are required"},
      {envelope("extract_structured", {{"text", "hi"}, {"schema", {"name"}}}), "missing_params",
       "text and schema are required"},
      // Valid requests need loaded models.
      {envelope("extract_entities", {{"text", "Ada lives in London"}}), "model_not_loaded",
       "GLiNER2 models not loaded"},
      {envelope("extract_relations", {{"text", "Ada works at Acme"}, {"labels", {"works_at"}}}), "model_not_loaded",
       "GLiNER2 models not loaded"},
      {envelope("extract_structured", {{"text", "x"}, {"schema", {{"person", {"name"}}}}}), "model_not_loaded",
       "GLiNER2 models not loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    expectError(request(plugin, c.message), c.code, c.text);
  }

  Json empty = request(plugin, envelope("get_recent_entities"));
  EXPECT_EQ(empty["type"], "recent_entities");
  EXPECT_EQ(empty["payload"], (Json{{"count", 0}, {"entities", Json::array()}}));

  recent.list = {{"Ada", "person", WallTime(std::chrono::milliseconds(1700000000123))}};
  Json one = request(plugin, envelope("get_recent_entities"));
  EXPECT_EQ(one["payload"]["count"], 1);
  EXPECT_EQ(one["payload"]["entities"][0],
            (Json{{"name", "Ada"}, {"label", "person"}, {"lastSeen", 1700000000123}}));
}

// The models' queue as a list the test runs one job at a time.
struct HeldQueue final : Executor {
  std::deque<std::function<void()>> jobs;
  void post(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  bool runsTasksOnCurrentThread() const override { return false; }
  void runOne() {
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job();
  }
};

// A local client cannot crowd out the user's own entity work: the text a
// model reads is capped, a client has few requests in progress, and only one
// plugin request at a time waits on the models' queue, so work the
// application posts there runs next.
TEST_F(PluginRouterTest, ModelRequestsOfLocalClientsAreBoundedAndNeverCrowdTheQueue) {
  HeldQueue queue;
  ScriptedModels models(queue);
  build(&models);
  Peer peer = connect();
  Peer other = connect();

  expectError(request(peer, envelope("extract_entities", {{"text", std::string(PluginRouter::kMaxModelTextBytes + 1, 'a')}})),
              "text_too_long", "text is longer than " + std::to_string(PluginRouter::kMaxModelTextBytes) + " bytes");
  EXPECT_TRUE(queue.jobs.empty());

  const size_t limit = PluginRouter::kMaxModelRequestsPerClient;
  for (size_t i = 0; i < limit + 2; ++i)
    peer.ws->sendText(envelope("extract_entities", {{"text", "t" + std::to_string(i)}}).dump());
  for (int i = 0; i < 2; ++i) expectError(next(peer), "too_many_requests", "Too many requests in progress");
  other.ws->sendText(envelope("classify_text", {{"text", "x"}, {"labels", {"a"}}}).dump());
  drain(other);
  EXPECT_EQ(queue.jobs.size(), 1u) << "one plugin request at a time on the models' queue";

  std::vector<std::string> order;
  queue.post([&] { order.push_back("user"); });
  while (!queue.jobs.empty()) {
    const size_t before = models.calls.size();
    queue.runOne();
    if (models.calls.size() > before) order.push_back("plugin");
    exec.runUntilIdle();
  }
  std::vector<std::string> expected(limit + 2, "plugin");
  expected[1] = "user";  // the application's work came before the next plugin request
  EXPECT_EQ(order, expected);
  for (size_t i = 0; i < limit; ++i) EXPECT_EQ(next(peer)["type"], "extract_entities_result");
  EXPECT_EQ(next(other)["type"], "classify_text_result");

  // Finished requests free the client's share.
  peer.ws->sendText(envelope("extract_entities", {{"text", "again"}}).dump());
  ASSERT_TRUE(exec.runUntil([&] { return !queue.jobs.empty(); }));
  queue.runOne();
  EXPECT_EQ(next(peer)["type"], "extract_entities_result");
}

// Every relation label or structure is a pass of the encoder: a request with
// more than the cap is refused before it reaches the models, and one that
// runs past its time budget ends with an error.
TEST_F(PluginRouterTest, ModelRequestsHaveALabelCapAndATimeBudget) {
  HeldQueue queue;
  ScriptedModels models(queue);
  build(&models);
  Peer peer = connect();
  const size_t cap = PluginRouter::kMaxModelLabels;
  auto labels = [](size_t n) {
    Json list = Json::array();
    for (size_t i = 0; i < n; ++i) list.push_back("label" + std::to_string(i));
    return list;
  };
  Json schema = Json::object();
  for (size_t i = 0; i <= cap; ++i) schema["s" + std::to_string(i)] = {"a"};
  const std::string tooMany = "labels has more than " + std::to_string(cap) + " entries";
  expectError(request(peer, envelope("extract_relations", {{"text", "x"}, {"labels", labels(3000)}})),
              "too_many_labels", tooMany);
  expectError(request(peer, envelope("extract_entities", {{"text", "x"}, {"labels", labels(cap + 1)}})),
              "too_many_labels", tooMany);
  expectError(request(peer, envelope("classify_text", {{"text", "x"}, {"labels", labels(cap + 1)}})),
              "too_many_labels", tooMany);
  expectError(request(peer, envelope("extract_structured", {{"text", "x"}, {"schema", schema}})), "too_many_labels",
              "schema has more than " + std::to_string(cap) + " structures");
  EXPECT_TRUE(queue.jobs.empty());

  peer.ws->sendText(envelope("extract_relations", {{"text", "x"}, {"labels", labels(cap)}}).dump());
  ASSERT_TRUE(exec.runUntil([&] { return !queue.jobs.empty(); }));
  queue.runOne();
  Json answer = next(peer);
  EXPECT_EQ(answer["type"], "extract_relations_result");
  EXPECT_EQ(answer["payload"]["relations"].size(), cap);

  models.whileRunning = [&] { exec.advance(PluginRouter::kModelRequestBudget); };
  peer.ws->sendText(envelope("extract_relations", {{"text", "x"}, {"labels", labels(2)}}).dump());
  ASSERT_TRUE(exec.runUntil([&] { return !queue.jobs.empty(); }));
  queue.runOne();
  expectError(next(peer), "time_budget_exceeded", "Model request took longer than 20 seconds");
}

TEST_F(PluginRouterTest, ModelRequestsAreAnsweredToTheAskingClientInTheirWireShape) {
  ScriptedModels models(inference);
  build(&models);
  Peer plugin = connect();
  Peer other = connect();

  Json entities = request(plugin, envelope("extract_entities", {{"text", "Ada"}}));
  EXPECT_EQ(entities["type"], "extract_entities_result");
  EXPECT_EQ(entities["payload"]["entities"].size(), 6u);  // the six default labels, each an array
  for (const char* label : {"person", "organization", "place", "event", "product", "tech"})
    EXPECT_TRUE(entities["payload"]["entities"][label].is_array()) << label;
  EXPECT_EQ(entities["payload"]["entities"]["person"], Json::array({"ada"}));
  EXPECT_EQ(models.calls.front(), "entities:Ada:6:0.500000");

  // An empty label list is passed on as it is.
  Json none = request(plugin, envelope("extract_entities", {{"text", "Ada"}, {"labels", Json::array()}}));
  EXPECT_EQ(none["payload"]["entities"], Json::object());

  Json classified = request(plugin, envelope("classify_text", {{"text", "book it"}, {"labels", {"booking", "chat"}}}));
  EXPECT_EQ(classified["type"], "classify_text_result");
  EXPECT_EQ(classified["payload"]["label"], "booking");
  EXPECT_DOUBLE_EQ(classified["payload"]["confidence"].get<double>(), 0.75);
  EXPECT_EQ(models.calls.back(), "classify:intent");
  request(plugin, envelope("classify_text", {{"text", "x"}, {"labels", {"a"}}, {"task", 7}}));
  EXPECT_EQ(models.calls.back(), "classify:intent");
  expectError(request(plugin, envelope("classify_text", {{"text", "x"}, {"labels", Json::array()}})),
              "classification_failed", "Classification failed");

  Json relations = request(plugin, envelope("extract_relations", {{"text", "x"}, {"labels", {"lives_in"}}}));
  EXPECT_EQ(relations["payload"]["relations"], (Json{{"lives_in", Json::array({Json::array({"ada", "london"})})}}));

  Json structured =
      request(plugin, envelope("extract_structured", {{"text", "x"}, {"schema", {{"person", {"name", "city"}}}}}));
  EXPECT_EQ(structured["payload"]["structured"],
            (Json{{"person", Json::array({Json{{"city", "city-value"}, {"name", "name-value"}}})}}));

  EXPECT_TRUE(drain(other).empty());
}

TEST_F(PluginRouterTest, AModelThatThrowsAnswersAnErrorAndTheNextRequestStillRuns) {
  ScriptedModels models(inference);
  build(&models);
  Peer plugin = connect();
  LogCapture logs;
  models.throws = true;
  expectError(request(plugin, envelope("extract_entities", {{"text", "Ada"}})), "model_failed",
              "Model request failed");
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "Model request extract_entities failed: basic_string::substr"));
  models.throws = false;
  EXPECT_EQ(request(plugin, envelope("extract_entities", {{"text", "Ada"}}))["type"], "extract_entities_result");
}

// --- browser extension -----------------------------------------------------------------

TEST_F(PluginRouterTest, SearchesGoOnlyToTheExtensionAndItsAnswersBackToTheAsker) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer plugin = connect();
  Peer bystander = connect();

  expectError(request(plugin, envelope("google_search", {{"query", 3}})), "missing_query", "Query is required");
  expectError(request(plugin, envelope("ask_chatgpt")), "missing_question", "Question is required");
  expectError(request(plugin, envelope("google_search", {{"query", ""}})), "chrome_extension_not_connected",
              "Chrome extension is not connected");

  Peer ext = extension();
  plugin.ws->sendText(envelope("google_search", {{"query", "weather"}}).dump());
  Json forwarded = next(ext);
  EXPECT_EQ(forwarded["type"], "google_search");
  EXPECT_EQ(forwarded["payload"]["query"], "weather");
  const std::string requestId = forwarded["payload"]["requestId"];
  EXPECT_EQ(requestId.size(), 36u);

  // Only the extension the request went to may answer it.
  LogCapture logs;
  const Json answer = envelope("google_search_response", {{"requestId", requestId}, {"result", "sunny"}, {"n", 1}});
  bystander.ws->sendText(answer.dump());
  EXPECT_TRUE(drain(bystander).empty());
  EXPECT_TRUE(logs.contains("the request went to another client"));
  ext.ws->sendText(answer.dump());
  Json result = next(plugin);
  EXPECT_EQ(result["type"], "google_search_result");
  EXPECT_EQ(result["payload"], answer["payload"]);
  EXPECT_NE(result["id"], "client-1");

  // A second answer finds nothing pending.
  ext.ws->sendText(answer.dump());
  EXPECT_TRUE(drain(ext).empty());
  EXPECT_TRUE(logs.contains("[PluginServer] Unknown requestId '" + requestId + "' in google_search_response"));

  // Errors, and an answer type that names the other kind of request.
  plugin.ws->sendText(envelope("ask_chatgpt", {{"question", "why?"}}).dump());
  const std::string questionId = next(ext)["payload"]["requestId"];
  ext.ws->sendText(envelope("google_search_error", {{"requestId", questionId}, {"error", "blocked"}}).dump());
  Json error = next(plugin);
  EXPECT_EQ(error["type"], "ask_chatgpt_error");
  EXPECT_EQ(error["payload"]["error"], "blocked");

  ext.ws->sendText(envelope("ask_chatgpt_response", {{"answer", "x"}}).dump());
  EXPECT_TRUE(drain(ext).empty());
  EXPECT_TRUE(logs.contains("[PluginServer] Missing requestId in ask_chatgpt_response"));
  EXPECT_TRUE(drain(bystander).empty());
  EXPECT_EQ(router->pendingRequestCount(), 0u);
}

TEST_F(PluginRouterTest, UserInterfaceRequestsAnswerThroughTheCallback) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  LogCapture logs;
  server->sendGoogleSearch("nothing to ask");
  EXPECT_TRUE(logs.contains("[PluginServer] Cannot search - Chrome extension not connected"));
  server->askChatGPT("nobody");
  EXPECT_TRUE(logs.contains("[PluginServer] Cannot ask ChatGPT - Chrome extension not connected"));
  EXPECT_EQ(router->pendingRequestCount(), 0u);

  Peer ext = extension();
  struct Case {
    std::string kind;
    Json answer;  // payload without the request id
    std::string answerType;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"google_search", {{"answer", "only answer"}}, "google_search_response", "only answer"},
      {"google_search", Json::object(), "google_search_response", ""},
      {"google_search", {{"result", "r"}, {"answer", "a"}}, "google_search_response", "r"},
      {"ask_chatgpt", Json::object(), "ask_chatgpt_error", "Error: Unknown error"},
      {"ask_chatgpt", {{"error", "quota"}}, "ask_chatgpt_error", "Error: quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    uiResults.clear();
    if (c.kind == "google_search") server->sendGoogleSearch("q");
    else server->askChatGPT("q");
    Json forwarded = next(ext);
    const std::string id = forwarded["payload"]["requestId"];
    EXPECT_TRUE(id.starts_with("ui-"));
    Json payload = c.answer;
    payload["requestId"] = id;
    ext.ws->sendText(envelope(c.answerType, payload).dump());
    ASSERT_TRUE(exec.runUntil([&] { return !uiResults.empty(); }));
    EXPECT_EQ(uiResults, (std::vector<std::pair<std::string, std::string>>{{c.kind, c.expected}}));
  }
}

// What the user searches for, asks, and gets back reaches the journal only
// with debug logging on; without it the lines say how long it was.
TEST_F(PluginRouterTest, QueriesAndAnswersReachTheLogOnlyWithDebugLogging) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer ext = extension();
  for (const LogLevel minimum : {LogLevel::INFO, LogLevel::DEBUG}) {
    testing::ScopedMinimumLogLevel level(minimum);
    LogCapture logs;
    uiResults.clear();
    server->sendGoogleSearch("private query");
    const std::string id = next(ext)["payload"]["requestId"];
    ext.ws->sendText(envelope("google_search_response", {{"requestId", id}, {"result", "private answer"}}).dump());
    ASSERT_TRUE(exec.runUntil([&] { return !uiResults.empty(); }));
    server->askChatGPT("private question");
    next(ext);
    uiResults.clear();
    server->sendGoogleSearch("query");
    const std::string failed = next(ext)["payload"]["requestId"];
    ext.ws->sendText(envelope("google_search_error", {{"requestId", failed}, {"error", "private failure"}}).dump());
    ASSERT_TRUE(exec.runUntil([&] { return !uiResults.empty(); }));
    EXPECT_EQ(logs.contains("private"), minimum == LogLevel::DEBUG);
    if (minimum == LogLevel::DEBUG) continue;
    EXPECT_TRUE(logs.contains("[PluginServer] Sent Google search: (13 characters)"));
    EXPECT_TRUE(logs.contains("[PluginServer] UI search result received (14 chars)"));
    EXPECT_TRUE(logs.contains("[PluginServer] askChatGPT called with question: (16 characters)"));
    EXPECT_TRUE(logs.contains("[PluginServer] UI search error: (15 characters)"));
  }
}

TEST_F(PluginRouterTest, UnansweredRequestsTimeOutOnceAndAStaleTimeOutEndsNoLaterWait) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer plugin = connect();
  Peer ext = extension();

  // A answered early; B asked later; A's time-out moment passes while B waits.
  plugin.ws->sendText(envelope("google_search", {{"query", "a"}}).dump());
  const std::string a = next(ext)["payload"]["requestId"];
  exec.advance(std::chrono::seconds(10));
  ext.ws->sendText(envelope("google_search_response", {{"requestId", a}, {"result", "A"}}).dump());
  EXPECT_EQ(next(plugin)["payload"]["result"], "A");
  exec.advance(std::chrono::seconds(90));
  plugin.ws->sendText(envelope("google_search", {{"query", "b"}}).dump());
  const std::string b = next(ext)["payload"]["requestId"];
  exec.advance(std::chrono::seconds(25));  // past A's 120 s
  EXPECT_TRUE(drain(plugin).empty());
  EXPECT_EQ(router->pendingRequestCount(), 1u);

  exec.advance(PluginRouter::kRequestTimeout);
  Json timedOut = next(plugin);
  EXPECT_EQ(timedOut["type"], "google_search_error");
  EXPECT_EQ(timedOut["payload"], (Json{{"requestId", b}, {"error", "Request timed out"}}));
  EXPECT_EQ(router->pendingRequestCount(), 0u);
  // A late answer after the time-out reaches nobody.
  ext.ws->sendText(envelope("google_search_response", {{"requestId", b}, {"result", "late"}}).dump());
  EXPECT_TRUE(drain(plugin).empty());

  server->askChatGPT("slow");
  next(ext);
  exec.advance(PluginRouter::kRequestTimeout);
  EXPECT_EQ(uiResults, (std::vector<std::pair<std::string, std::string>>{{"ask_chatgpt", "Error: Request timed out"}}));
}

TEST_F(PluginRouterTest, RemovedClientsTakeTheirRequestsWithThem) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer asker = connect();
  Peer waiter = connect();
  Peer ext = extension();

  // The asker goes: its request is dropped, and the answer reaches nobody.
  asker.ws->sendText(envelope("google_search", {{"query", "gone"}}).dump());
  const std::string orphan = next(ext)["payload"]["requestId"];
  asker.ws->close();
  ASSERT_TRUE(exec.runUntil([&] { return router->pendingRequestCount() == 0; }));
  ext.ws->sendText(envelope("google_search_response", {{"requestId", orphan}, {"result", "x"}}).dump());
  EXPECT_TRUE(drain(ext).empty());

  // The extension goes: every waiter hears it once, now.
  waiter.ws->sendText(envelope("ask_chatgpt", {{"question", "q"}}).dump());
  next(ext);
  server->sendGoogleSearch("ui");
  next(ext);
  ASSERT_EQ(router->pendingRequestCount(), 2u);
  ext.ws->close();
  expectError(next(waiter), "chrome_extension_not_connected", "Chrome extension is not connected");
  EXPECT_EQ(uiResults,
            (std::vector<std::pair<std::string, std::string>>{{"google_search", "Error: Chrome extension is not connected"}}));
  exec.advance(PluginRouter::kRequestTimeout);
  EXPECT_TRUE(drain(waiter).empty());
  EXPECT_EQ(uiResults.size(), 1u);
}

// --- Claude Code and pass-through ------------------------------------------------------

TEST_F(PluginRouterTest, ClaudeCodeMessagesReachTheBridgeOnlyFromThePlugin) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer stranger = connect();
  Peer claude = connect();
  request(claude, envelope("register", {{"pluginName", "claude_code"}}));

  stranger.ws->sendText(envelope("CLAUDE_AGENTS", {{"agents", Json::array()}}).dump());
  EXPECT_TRUE(drain(stranger).empty());
  EXPECT_TRUE(bridge.calls.empty());

  Json ack = request(claude, envelope("CLAUDE_AGENTS", {{"agents", {{{"id", "a1"}}}}}));
  EXPECT_EQ(ack["type"], "CLAUDE_AGENTS");
  EXPECT_EQ(ack["payload"], Json::object());
  claude.ws->sendText(Json{{"type", "CLAUDE_MESSAGE"}, {"payload", {{"text", "hi"}}}}.dump());
  claude.ws->sendText(Json{{"type", "CLAUDE_SCREEN"}, {"payload", "not an object"}}.dump());
  EXPECT_TRUE(drain(claude).empty());
  ASSERT_EQ(bridge.calls.size(), 3u);
  EXPECT_EQ(bridge.calls[0].kind, "agents");
  EXPECT_EQ(bridge.calls[0].payload["agents"][0]["id"], "a1");
  EXPECT_EQ(bridge.calls[1].kind, "message");
  EXPECT_EQ(bridge.calls[2].kind, "screen");
  EXPECT_EQ(bridge.calls[2].payload, Json::object());

  const Json relay = {{"id", "r-1"}, {"type", "CLAUDE_LIST_REQ"}, {"from", {{"type", "phone"}}}, {"payload", Json::object()}};
  server->forwardFromRelay(relay);
  EXPECT_EQ(next(claude), relay);
  EXPECT_TRUE(drain(stranger).empty());

  claude.ws->close();
  ASSERT_TRUE(exec.runUntil([&] { return server->connectedClients.get() == 1; }));
  LogCapture logs;
  server->forwardFromRelay(relay);
  EXPECT_TRUE(logs.contains("[PluginServer] Cannot forward CLAUDE_LIST_REQ - claude_code plugin not connected"));
}

TEST_F(PluginRouterTest, NoClientCanForgeTheServersMessagesOrReachThePluginUnregistered) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer forger = connect();
  Peer victim = connect();
  request(victim, envelope("register", {{"pluginName", "claude_code"}}));

  for (const char* type : {"transcription", "state_changed", "transcription_complete", "recording_cancelled",
                           "intermediate_text", "google_search_result", "connected", "error"}) {
    SCOPED_TRACE(type);
    forger.ws->sendText(envelope(type, {{"text", "forged"}}).dump());
  }
  // An unregistered client's "CLAUDE_" message goes nowhere either.
  forger.ws->sendText(envelope("CLAUDE_CONTROL", {{"key", "y"}}).dump());
  EXPECT_TRUE(drain(victim).empty());
  EXPECT_TRUE(drain(forger).empty());

  // Types outside the protocol still reach everyone, unchanged.
  const Json custom = {{"type", "page_context"}, {"payload", {{"url", "x"}}}};
  forger.ws->sendText(custom.dump());
  EXPECT_EQ(next(forger), custom);
  EXPECT_EQ(next(victim), custom);
}

// --- message size ----------------------------------------------------------------------

TEST_F(PluginRouterTest, MessagesAboveTheCapAreRefusedAndTheConnectionStaysUsable) {
  UnloadedEntityModels unloaded;
  build(&unloaded);
  Peer sender = connect();
  Peer other = connect();
  LogCapture logs;

  const auto padded = [](size_t bytes) {
    const std::string head = R"({"type":"big_event","payload":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  sender.ws->sendText(padded(WebSocketPluginServer::kMaxMessageBytes + 1));
  expectError(next(sender), "invalid_message", "Could not parse JSON or missing type");
  EXPECT_TRUE(logs.contains("Refused 1048577-byte message"));
  sender.ws->sendBinary(std::string(3 * 1024 * 1024, '{'));
  expectError(next(sender), "invalid_message", "Could not parse JSON or missing type");
  EXPECT_TRUE(drain(other).empty());
  EXPECT_EQ(request(sender, envelope("ping"))["type"], "pong");

  // At the cap a message is served; its raw log line is cut to 500 characters.
  const std::string atCap = padded(WebSocketPluginServer::kMaxMessageBytes);
  sender.ws->sendText(atCap);
  EXPECT_EQ(next(other).dump(), Json::parse(atCap).dump());
  bool cut = false;
  for (const auto& line : logs.lines())
    if (line.find("Raw message from " + sender.id + ": ") != std::string::npos && line.find("big_event") != std::string::npos)
      cut = line.size() < 700;
  EXPECT_TRUE(cut);
  EXPECT_FALSE(sender.ws->isClosed());
}

}  // namespace
}  // namespace voxlet
