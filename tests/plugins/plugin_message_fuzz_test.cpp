// A bounded fuzz loop over the plugin server's message handling: 100,000
// frames, seeded with the protocol's own example messages and mutated at the
// byte and at the JSON level, from several clients (one of them the browser
// extension, one the Claude Code plugin) that come and go, with virtual time
// passing so that requests time out. Run under the sanitizers, it must find
// no crash, no undefined behaviour and no leak, and the server must still
// answer afterwards.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "plugins/plugin_router.h"
#include "plugins/web_socket_plugin_server.h"
#include "support/recording_claude_code_bridge.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::VirtualTimeExecutor;
using Json = nlohmann::json;

// A listener without sockets: the test plays the network thread.
struct InProcessListener final : WebSocketServer {
  Handlers handlers;
  std::map<ConnectionId, std::vector<std::string>> sent;
  size_t sentCount = 0;

  void start() override { handlers.onListenerState(ListenerEvent{ListenerEvent::Kind::ready, 49999, {}}); }
  void send(ConnectionId connection, std::string text, std::function<void(Status)> completion) override {
    ++sentCount;
    auto& box = sent[connection];
    if (box.size() < 4) box.push_back(std::move(text));
    else box.back() = std::move(text);
    if (completion) completion(Status::success());
  }
  void close(ConnectionId connection) override { handlers.onClosed(connection, std::nullopt); }
};

struct ToggleApplication final : PluginApplication {
  RecordingSnapshot state;
  RecordingSnapshot recordingState() const override { return state; }
  std::string originalTranscription() const override { return "original"; }
  bool isMeetingMode() const override { return false; }
  void startRecording() override { state = {Phase::recording, {}}; }
  void stopRecording() override { state = {Phase::done, "text"}; }
  void cancelRecording() override { state = {Phase::idle, {}}; }
  void enableMeetingMode() override {}
  void disableMeetingMode() override {}
};

struct EchoModels final : PluginEntityModels {
  explicit EchoModels(Executor& queue) : queue(queue) {}
  bool isLoaded() const override { return true; }
  Executor* inferenceQueue() override { return &queue; }
  LabelledTexts extractEntities(const std::string& text, const std::vector<std::string>& labels, float) override {
    LabelledTexts out;
    for (const auto& label : labels) out[label] = {text.substr(0, 8)};
    return out;
  }
  std::optional<Classification> classify(const std::string&, const std::vector<std::string>& labels,
                                         const std::string&) override {
    if (labels.empty()) return std::nullopt;
    return Classification{labels.back(), 0.5f};
  }
  Relations extractRelations(const std::string& text, const std::vector<std::string>& labels, float) override {
    Relations out;
    for (const auto& label : labels) out[label] = {{text.substr(0, 3), label}};
    return out;
  }
  Structured extractStructured(const std::string&, const Schema& schema, float) override {
    Structured out;
    for (const auto& [name, fields] : schema)
      for (const auto& field : fields) out[name].push_back({{field, name}});
    return out;
  }
  Executor& queue;
};

// The example messages of the protocol.
std::vector<std::string> seeds() {
  std::vector<Json> messages = {
      {{"type", "ping"}},
      {{"id", "1"}, {"type", "ping"}, {"payload", "text"}},
      {{"type", "get_status"}, {"payload", Json::object()}},
      {{"type", "start_recording"}},
      {{"type", "stop_recording"}},
      {{"type", "register"}, {"payload", {{"clientType", "chrome_extension"}}}},
      {{"type", "register"}, {"payload", {{"pluginName", "claude_code"}}}},
      {{"type", "register"}, {"payload", {{"clientType", "generic"}, {"pluginName", "notes"}}}},
      {{"type", "set_mode"}, {"payload", {{"mode", "meeting"}}}},
      {{"type", "set_mode"}, {"payload", {{"mode", "SOLO"}}}},
      {{"type", "get_recent_entities"}},
      {{"type", "extract_entities"}, {"payload", {{"text", "Ada Lovelace met Charles Babbage in London"}}}},
      {{"type", "extract_entities"}, {"payload", {{"text", "x"}, {"labels", {"person", "place"}}}}},
      {{"type", "classify_text"}, {"payload", {{"text", "book a table"}, {"labels", {"booking", "chat"}}}}},
      {{"type", "classify_text"}, {"payload", {{"text", "x"}, {"labels", {"a"}}, {"task", "sentiment"}}}},
      {{"type", "extract_relations"}, {"payload", {{"text", "Ada works at Acme"}, {"labels", {"works_at"}}}}},
      {{"type", "extract_structured"}, {"payload", {{"text", "x"}, {"schema", {{"person", {"name", "city"}}}}}}},
      {{"type", "google_search"}, {"payload", {{"query", "weather tomorrow"}}}},
      {{"type", "ask_chatgpt"}, {"payload", {{"question", "why is the sky blue?"}}}},
      {{"type", "google_search_response"}, {"payload", {{"requestId", "R"}, {"result", "sunny"}}}},
      {{"type", "ask_chatgpt_response"}, {"payload", {{"requestId", "R"}, {"answer", "Rayleigh"}}}},
      {{"type", "google_search_error"}, {"payload", {{"requestId", "R"}, {"error", "blocked"}}}},
      {{"type", "ask_chatgpt_error"}, {"payload", {{"requestId", "R"}}}},
      {{"type", "CLAUDE_AGENTS"}, {"payload", {{"agents", {{{"id", "a1"}, {"name", "main"}}}}}}},
      {{"type", "CLAUDE_MESSAGE"}, {"payload", {{"agentId", "a1"}, {"text", "done"}}}},
      {{"type", "CLAUDE_SCREEN"}, {"payload", {{"agentId", "a1"}, {"screen", "$ ls"}}}},
      {{"type", "CLAUDE_CONTROL"}, {"payload", {{"key", "y"}}}},
      {{"type", "transcription"}, {"payload", {{"text", "forged"}, {"isFinal", true}}}},
      {{"type", "state_changed"}, {"payload", {{"state", "done"}}}},
      {{"id", "x"}, {"type", "custom_event"}, {"payload", {{"x", 1}}}, {"extra", true}},
  };
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.dump());
  return out;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(below(256));
    return out;
  }

  Json randomValue(int depth) {
    switch (below(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return static_cast<int64_t>(rng_());
      case 3: return std::uniform_real_distribution<double>(-1e9, 1e9)(rng_);
      case 4: return randomBytes(below(12));  // may be invalid UTF-8: dump() must cope
      case 5: return std::string(below(3) == 0 ? "" : "requestId");
      case 6: {
        Json array = Json::array();
        for (size_t i = below(4); i > 0; --i) array.push_back(randomValue(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        static const std::vector<std::string> keys = {"text", "labels", "schema", "query", "question", "requestId",
                                                      "result", "answer", "error", "task", "mode", "clientType",
                                                      "pluginName", "agents", "payload", "type"};
        for (size_t i = below(4); i > 0; --i) object[keys[below(keys.size())]] = randomValue(depth + 1);
        return object;
      }
    }
  }

  std::string mutate(const std::vector<std::string>& corpus, const std::vector<std::string>& requestIds) {
    const std::string& base = corpus[below(corpus.size())];
    switch (below(9)) {
      case 0: return base;
      case 1: {  // flip bytes
        std::string s = base;
        for (size_t i = below(4) + 1; i > 0 && !s.empty(); --i) s[below(s.size())] ^= static_cast<char>(1 << below(8));
        return s;
      }
      case 2: {  // insert or delete a range
        std::string s = base;
        const size_t at = below(s.size() + 1);
        if (below(2) == 0) s.insert(at, randomBytes(below(16)));
        else s.erase(at, below(16));
        return s;
      }
      case 3: return base.substr(0, below(base.size() + 1));
      case 4: {  // splice two seeds
        const std::string& other = corpus[below(corpus.size())];
        return base.substr(0, below(base.size() + 1)) + other.substr(below(other.size() + 1));
      }
      case 5: return randomBytes(below(64));
      case 6: {  // deep nesting
        const size_t depth = below(200);
        return std::string(depth, below(2) == 0 ? '[' : '{') + base;
      }
      default: {  // structural: a value replaced, a key added, or a live request id used
        Json message = Json::parse(base, nullptr, false);
        if (!message.is_object()) return base;
        Json& payload = message["payload"];
        if (!payload.is_object()) payload = Json::object();
        if (!requestIds.empty() && below(2) == 0) payload["requestId"] = requestIds[below(requestIds.size())];
        else if (below(2) == 0) payload[below(2) == 0 ? "text" : "labels"] = randomValue(0);
        else message[below(3) == 0 ? "type" : "payload"] = randomValue(0);
        return message.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(PluginMessageFuzz, HundredThousandFramesLeaveTheServerServing) {
  constexpr size_t kFrames = 100'000;
  VirtualTimeExecutor exec;
  InProcessListener* listener = nullptr;
  ToggleApplication app;
  EchoModels models(exec);
  testing::RecordingClaudeCodeBridge bridge;

  PluginServerDependencies deps;
  deps.main = &exec;
  deps.makeListener = [&](WebSocketServerOptions, WebSocketServer::Handlers handlers)
      -> Result<std::unique_ptr<WebSocketServer>> {
    auto made = std::make_unique<InProcessListener>();
    made->handlers = std::move(handlers);
    listener = made.get();
    return std::unique_ptr<WebSocketServer>(std::move(made));
  };
  deps.application = [&]() -> PluginApplication* { return &app; };
  WebSocketPluginServer server(std::move(deps));
  PluginRouter router(PluginRouterDependencies{&exec, &server, &models, nullptr, &bridge});
  server.setRouter(&router);
  size_t uiAnswers = 0;
  server.onSearchResult = [&](const std::string&, const std::string&) { ++uiAnswers; };

  // The log would otherwise hold millions of lines.
  LogSink previous = setLogSink([](std::string_view) {});
  server.start();
  exec.runUntilIdle();
  ASSERT_TRUE(server.isRunning.get());

  std::vector<WebSocketServer::ConnectionId> clients;
  WebSocketServer::ConnectionId nextId = 1;
  const auto connect = [&] {
    listener->handlers.onConnection(nextId);
    clients.push_back(nextId++);
  };
  for (int i = 0; i < 4; ++i) connect();
  exec.runUntilIdle();
  listener->handlers.onMessage(clients[1], R"({"type":"register","payload":{"clientType":"chrome_extension"}})");
  listener->handlers.onMessage(clients[2], R"({"type":"register","payload":{"pluginName":"claude_code"}})");

  std::vector<std::string> corpus = seeds();
  Mutator mutator(0x5eed'cafe);
  std::vector<std::string> requestIds;
  for (size_t frame = 0; frame < kFrames; ++frame) {
    const size_t roll = mutator.below(1000);
    if (roll == 0 && clients.size() > 1) {
      const size_t which = mutator.below(clients.size());
      listener->handlers.onClosed(clients[which], mutator.below(2) == 0 ? std::nullopt : std::optional<std::string>("reset"));
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(which));
    } else if (roll == 1) {
      connect();
    } else if (roll == 2) {
      exec.advance(std::chrono::seconds(mutator.below(200)));
    } else if (roll == 3) {
      listener->handlers.onOversized(clients[mutator.below(clients.size())], WebSocketPluginServer::kMaxMessageBytes + 1);
    } else if (roll == 4) {
      server.sendGoogleSearch(mutator.randomBytes(mutator.below(10)));
    }
    listener->handlers.onMessage(clients[mutator.below(clients.size())], mutator.mutate(corpus, requestIds));
    if (frame % 64 == 0) {
      exec.runUntilIdle();
      // Learn the request ids the extension was sent, so answers can name them.
      for (const auto& [connection, texts] : listener->sent)
        for (const auto& text : texts) {
          Json sent = Json::parse(text, nullptr, false);
          if (sent.is_object() && sent["payload"].is_object() && sent["payload"].contains("requestId") &&
              sent["payload"]["requestId"].is_string() && requestIds.size() < 64)
            requestIds.push_back(sent["payload"]["requestId"].get<std::string>());
        }
    }
  }
  exec.runUntilIdle();
  exec.advance(PluginRouter::kRequestTimeout);
  exec.advance(std::chrono::seconds(60));  // any polling ends
  setLogSink(std::move(previous));

  EXPECT_EQ(router.pendingRequestCount(), 0u);
  EXPECT_GT(listener->sentCount, kFrames / 2);
  const WebSocketServer::ConnectionId last = clients.back();
  listener->sent[last].clear();
  listener->handlers.onMessage(last, R"({"type":"ping"})");
  exec.runUntilIdle();
  ASSERT_FALSE(listener->sent[last].empty());
  EXPECT_EQ(Json::parse(listener->sent[last].back())["type"], "pong");
  server.stop();
  exec.runUntilIdle();
}

}  // namespace
}  // namespace voxlet
