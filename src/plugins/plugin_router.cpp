#include "plugins/plugin_router.h"

#include <array>

#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/uuid.h"
#include "plugins/plugin_wire.h"
#include "plugins/web_socket_plugin_server.h"

namespace voxlet {

namespace {

using plugin_wire::pluginLog;

const std::vector<std::string>& defaultEntityLabels() {
  static const std::vector<std::string> labels = {"person", "organization", "place", "event", "product", "tech"};
  return labels;
}

std::optional<std::string> stringAt(const PluginJson& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> stringArray(const PluginJson& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> stringArrayAt(const PluginJson& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  return stringArray(*it);
}

std::optional<PluginEntityModels::Schema> schemaAt(const PluginJson& payload) {
  auto it = payload.find("schema");
  if (it == payload.end() || !it->is_object()) return std::nullopt;
  PluginEntityModels::Schema schema;
  for (const auto& [name, fields] : it->items()) {
    auto list = stringArray(fields);
    if (!list) return std::nullopt;
    schema[name] = std::move(*list);
  }
  return schema;
}

bool isModelRequest(const std::string& type) {
  return type == "extract_entities" || type == "classify_text" || type == "extract_relations" ||
         type == "extract_structured";
}

bool isExtensionAnswer(const std::string& type) {
  return type == "google_search_response" || type == "ask_chatgpt_response" || type == "google_search_error" ||
         type == "ask_chatgpt_error";
}

// One model request, validated on the main thread.
struct ModelRequest {
  std::string type;
  std::string text;
  std::vector<std::string> labels;
  std::string task;
  PluginEntityModels::Schema schema;
};

// The reply's type and payload, or an error code and message.
struct ModelReply {
  std::string type;
  PluginJson payload = PluginJson::object();
  std::optional<std::pair<std::string, std::string>> error;
};

ModelReply runModel(PluginEntityModels& models, const ModelRequest& request) {
  const bool loaded = models.isLoaded();
  ModelReply reply;
  reply.type = request.type + "_result";
  if (request.type == "extract_entities") {
    PluginEntityModels::LabelledTexts found;
    if (loaded) found = models.extractEntities(request.text, request.labels, PluginRouter::kExtractionThreshold);
    PluginJson entities = PluginJson::object();
    for (const auto& [label, names] : found) entities[label] = names;
    reply.payload["entities"] = std::move(entities);
  } else if (request.type == "classify_text") {
    std::optional<PluginEntityModels::Classification> result;
    if (loaded) result = models.classify(request.text, request.labels, request.task);
    if (!result) {
      reply.error = {"classification_failed", "Classification failed"};
      return reply;
    }
    reply.payload["label"] = result->label;
    reply.payload["confidence"] = static_cast<double>(result->confidence);
  } else if (request.type == "extract_relations") {
    PluginEntityModels::Relations found;
    if (loaded) found = models.extractRelations(request.text, request.labels, PluginRouter::kExtractionThreshold);
    PluginJson relations = PluginJson::object();
    for (const auto& [label, pairs] : found) {
      PluginJson list = PluginJson::array();
      for (const auto& [head, tail] : pairs) list.push_back(PluginJson::array({head, tail}));
      relations[label] = std::move(list);
    }
    reply.payload["relations"] = std::move(relations);
  } else {
    PluginEntityModels::Structured found;
    if (loaded) found = models.extractStructured(request.text, request.schema, PluginRouter::kExtractionThreshold);
    PluginJson structured = PluginJson::object();
    for (const auto& [name, records] : found) {
      PluginJson list = PluginJson::array();
      for (const auto& record : records) {
        PluginJson object = PluginJson::object();
        for (const auto& [field, value] : record) object[field] = value;
        list.push_back(std::move(object));
      }
      structured[name] = std::move(list);
    }
    reply.payload["structured"] = std::move(structured);
  }
  return reply;
}

}  // namespace

PluginRouter::PluginRouter(PluginRouterDependencies deps)
    : deps_(deps), main_(*deps.main), server_(*deps.server) {}

PluginRouter::~PluginRouter() {
  alive_.reset();
  for (auto& [id, request] : pendingRequests_) request.timeout.cancel();
}

bool PluginRouter::route(const std::string& clientId, const std::string& type, const PluginJson& payload,
                         const PluginJson&) {
  if (type == "get_recent_entities") handleGetRecentEntities(clientId);
  else if (isModelRequest(type)) handleModelRequest(clientId, type, payload);
  else if (type == "google_search" || type == "ask_chatgpt") handleExtensionRequest(clientId, type, payload);
  else if (isExtensionAnswer(type)) handleSearchResponse(clientId, type, payload);
  else if (type == "CLAUDE_AGENTS" || type == "CLAUDE_MESSAGE" || type == "CLAUDE_SCREEN")
    handleClaudeCodeMessage(clientId, type, payload);
  else return false;
  return true;
}

// --- entity requests ---------------------------------------------------------------

void PluginRouter::handleGetRecentEntities(const std::string& clientId) {
  std::vector<PluginRecentEntity> recent;
  if (deps_.recentEntities) recent = deps_.recentEntities->recentEntities();
  PluginJson entities = PluginJson::array();
  for (const auto& entity : recent) {
    PluginJson item = PluginJson::object();
    item["name"] = entity.name;
    item["label"] = entity.label;
    item["lastSeen"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(entity.lastSeen.time_since_epoch()).count();
    entities.push_back(std::move(item));
  }
  PluginJson payload = PluginJson::object();
  payload["count"] = entities.size();
  payload["entities"] = std::move(entities);
  server_.send(WebSocketPluginServer::makeMessage("recent_entities", std::move(payload)), clientId);
}

void PluginRouter::handleModelRequest(const std::string& clientId, const std::string& type, const PluginJson& payload) {
  ModelRequest request;
  request.type = type;
  const std::optional<std::string> text = stringAt(payload, "text");
  if (type == "extract_entities") {
    if (!text) return server_.sendError(clientId, "missing_text", "text is required");
    request.labels = stringArrayAt(payload, "labels").value_or(defaultEntityLabels());
  } else if (type == "extract_structured") {
    auto schema = schemaAt(payload);
    if (!text || !schema) return server_.sendError(clientId, "missing_params", "text and schema are required");
    request.schema = std::move(*schema);
  } else {
    auto labels = stringArrayAt(payload, "labels");
    if (!text || !labels) return server_.sendError(clientId, "missing_params", "text and labels are required");
    request.labels = std::move(*labels);
    request.task = stringAt(payload, "task").value_or("intent");
  }
  request.text = *text;

  PluginEntityModels* models = deps_.models;
  Executor* queue = models ? models->inferenceQueue() : nullptr;
  if (!models || !queue || !models->isLoaded())
    return server_.sendError(clientId, "model_not_loaded", "GLiNER2 models not loaded");
  if (request.text.size() > kMaxModelTextBytes)
    return server_.sendError(clientId, "text_too_long",
                             "text is longer than " + std::to_string(kMaxModelTextBytes) + " bytes");
  if (request.labels.size() > kMaxModelLabels)
    return server_.sendError(clientId, "too_many_labels",
                             "labels has more than " + std::to_string(kMaxModelLabels) + " entries");
  if (request.schema.size() > kMaxModelLabels)
    return server_.sendError(clientId, "too_many_labels",
                             "schema has more than " + std::to_string(kMaxModelLabels) + " structures");
  size_t& inProgress = modelRequestsInProgress_[clientId];
  if (inProgress >= kMaxModelRequestsPerClient)
    return server_.sendError(clientId, "too_many_requests", "Too many requests in progress");
  ++inProgress;

  std::weak_ptr<PluginRouter*> weak = alive_;
  MainExecutor* main = &main_;
  auto handOver = [weak, models, queue, main, clientId, request = std::move(request)] {
    queue->post([weak, models, main, clientId, request] {
      if (weak.expired()) return;  // checked off the main thread: no lock() here
      ModelReply reply;
      try {
        const Clock& clock = main->clock();
        const auto deadline = clock.monotonicNow() + kModelRequestBudget;
        const bool expired = models->runBounded([&clock, deadline] { return clock.monotonicNow() >= deadline; },
                                                [&] { reply = runModel(*models, request); });
        if (expired) {
          pluginLog(LogLevel::WARN, "Model request " + request.type + " ran out of its time budget");
          reply.error = {"time_budget_exceeded", "Model request took longer than " +
                                                     std::to_string(kModelRequestBudget / std::chrono::seconds(1)) +
                                                     " seconds"};
        }
      } catch (const std::exception& error) {
        // A model that throws answers this client with an error; the queue and the app go on.
        pluginLog(LogLevel::ERROR, "Model request " + request.type + " failed: " + error.what());
        reply.error = {"model_failed", "Model request failed"};
      }
      main->post([weak, clientId, reply = std::move(reply)]() mutable {
        PluginRouter* self = lock(weak);
        if (!self) return;
        self->modelRequestRunning_ = false;
        if (auto it = self->modelRequestsInProgress_.find(clientId); it != self->modelRequestsInProgress_.end())
          if (--it->second == 0) self->modelRequestsInProgress_.erase(it);
        WebSocketPluginServer& server = self->server_;
        if (reply.error) server.sendError(clientId, reply.error->first, reply.error->second);
        else server.send(WebSocketPluginServer::makeMessage(reply.type, std::move(reply.payload)), clientId);
        self->runNextModelRequest();
      });
    });
  };
  waitingModelRequests_.emplace_back(clientId, std::move(handOver));
  runNextModelRequest();
}

void PluginRouter::runNextModelRequest() {
  if (modelRequestRunning_ || waitingModelRequests_.empty()) return;
  auto handOver = std::move(waitingModelRequests_.front().second);
  waitingModelRequests_.pop_front();
  modelRequestRunning_ = true;
  handOver();
}

// --- browser extension --------------------------------------------------------------

void PluginRouter::handleExtensionRequest(const std::string& clientId, const std::string& type,
                                          const PluginJson& payload) {
  const bool search = type == "google_search";
  const std::optional<std::string> text = stringAt(payload, search ? "query" : "question");
  if (!text) {
    if (search) return server_.sendError(clientId, "missing_query", "Query is required");
    return server_.sendError(clientId, "missing_question", "Question is required");
  }
  if (!server_.chromeExtensionClientId())
    return server_.sendError(clientId, "chrome_extension_not_connected", "Chrome extension is not connected");
  sendToExtension(clientId, type, *text);
  pluginLog(LogLevel::DEBUG, "Routing " + type + " to chrome extension");
}

void PluginRouter::uiRequest(const std::string& type, const std::string& text) {
  const std::optional<std::string>& extension = server_.chromeExtensionClientId();
  if (type == "google_search") {
    if (!extension) return pluginLog(LogLevel::WARN, "Cannot search - Chrome extension not connected");
    sendToExtension("ui", type, text);
    pluginLog(LogLevel::INFO, "Sent Google search: " + privateText(text, 200));
  } else if (type == "ask_chatgpt") {
    pluginLog(LogLevel::INFO, "askChatGPT called with question: " + privateText(text, 50, "", "..."));
    pluginLog(LogLevel::INFO, "chromeExtensionClientId: " + extension.value_or("nil"));
    if (!extension) return pluginLog(LogLevel::WARN, "Cannot ask ChatGPT - Chrome extension not connected");
    sendToExtension("ui", type, text);
    pluginLog(LogLevel::INFO, "Sent ChatGPT question to " + *extension);
  }
}

void PluginRouter::sendToExtension(const std::string& origin, const std::string& type, const std::string& text) {
  const std::string extension = *server_.chromeExtensionClientId();
  const std::string requestId = (origin == "ui" ? "ui-" : "") + Uuid::random().uuidString();
  std::weak_ptr<PluginRouter*> weak = alive_;
  TimerHandle timeout = main_.postAfter(kRequestTimeout, [weak, requestId] {
    if (PluginRouter* self = lock(weak)) self->requestTimedOut(requestId);
  });
  pendingRequests_[requestId] = PendingRequest{origin, type, extension, timeout};
  if (origin == "ui" && type == "ask_chatgpt") pluginLog(LogLevel::INFO, "Created pending request: " + requestId);
  PluginJson payload = PluginJson::object();
  payload[type == "google_search" ? "query" : "question"] = text;
  payload["requestId"] = requestId;
  server_.send(WebSocketPluginServer::makeMessage(type, std::move(payload)), extension);
}

void PluginRouter::handleSearchResponse(const std::string& clientId, const std::string& type,
                                        const PluginJson& payload) {
  pluginLog(LogLevel::INFO,
            "Received response type: " + type + ", payload keys: " + WebSocketPluginServer::keyList(payload));
  const std::optional<std::string> requestId = stringAt(payload, "requestId");
  if (!requestId) return pluginLog(LogLevel::WARN, "Missing requestId in " + type);
  auto it = pendingRequests_.find(*requestId);
  if (it == pendingRequests_.end())
    return pluginLog(LogLevel::WARN, "Unknown requestId '" + peerText(*requestId) + "' in " + type);
  if (it->second.extensionId != clientId)
    return pluginLog(LogLevel::WARN, "Ignored " + type + " for '" + peerText(*requestId) + "' from " + clientId +
                                         " - the request went to another client");
  PendingRequest request = std::move(it->second);
  pendingRequests_.erase(it);
  request.timeout.cancel();
  pluginLog(LogLevel::INFO, "Found pending request: clientId=" + request.clientId + ", type=" + request.type);

  const bool isError = type.find("error") != std::string::npos;
  const std::string outgoing = request.type + (isError ? "_error" : "_result");
  if (request.clientId != "ui") {
    server_.send(WebSocketPluginServer::makeMessage(outgoing, payload), request.clientId);
    pluginLog(LogLevel::DEBUG, "Routed " + outgoing + " to " + request.clientId);
    return;
  }
  const bool hasCallback = static_cast<bool>(server_.onSearchResult);
  if (!isError) {
    std::string text = stringAt(payload, "result").value_or(stringAt(payload, "answer").value_or(""));
    pluginLog(LogLevel::INFO, "UI search result received (" + std::to_string(graphemes::count(text)) + " chars)" +
                                  (logsPrivateText() ? ": " + graphemes::substr(text, 0, 100) + "..." : ""));
    pluginLog(LogLevel::INFO, "Calling onSearchResult callback, type=" + request.type +
                                  ", hasCallback=" + (hasCallback ? "true" : "false"));
    if (hasCallback) server_.onSearchResult(request.type, text);
    pluginLog(LogLevel::INFO, "onSearchResult callback completed");
  } else {
    const std::string text = stringAt(payload, "error").value_or("Unknown error");
    pluginLog(LogLevel::ERROR, "UI search error: " + privateText(text, std::string::npos));
    pluginLog(LogLevel::INFO, "Calling onSearchResult callback with error...");
    if (hasCallback) server_.onSearchResult(request.type, "Error: " + text);
    pluginLog(LogLevel::INFO, "onSearchResult callback completed (error)");
  }
}

void PluginRouter::requestTimedOut(const std::string& requestId) {
  auto it = pendingRequests_.find(requestId);
  if (it == pendingRequests_.end()) return;
  PendingRequest request = std::move(it->second);
  pendingRequests_.erase(it);
  pluginLog(LogLevel::WARN, "Request " + requestId + " (" + request.type + ") got no answer in " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRequestTimeout).count()) +
                                " s");
  if (request.clientId == "ui") {
    if (server_.onSearchResult) server_.onSearchResult(request.type, "Error: Request timed out");
    return;
  }
  PluginJson payload = PluginJson::object();
  payload["requestId"] = requestId;
  payload["error"] = "Request timed out";
  server_.send(WebSocketPluginServer::makeMessage(request.type + "_error", std::move(payload)), request.clientId);
}

void PluginRouter::clientRemoved(const std::string& clientId) {
  // Its model requests that have not reached the models are nobody's now.
  std::erase_if(waitingModelRequests_, [&](const auto& waiting) { return waiting.first == clientId; });
  modelRequestsInProgress_.erase(clientId);
  for (auto it = pendingRequests_.begin(); it != pendingRequests_.end();) {
    PendingRequest& request = it->second;
    if (request.clientId == clientId) {
      // Nobody is left to answer.
      request.timeout.cancel();
      pluginLog(LogLevel::DEBUG, "Dropped request " + it->first + " of removed client " + clientId);
      it = pendingRequests_.erase(it);
    } else if (request.extensionId == clientId) {
      // Nobody is left to answer it: the waiter hears so once, now.
      const std::string requestId = it->first;
      PendingRequest failed = std::move(request);
      it = pendingRequests_.erase(it);
      failed.timeout.cancel();
      pluginLog(LogLevel::WARN, "Request " + requestId + " (" + failed.type + ") lost its extension");
      if (failed.clientId == "ui") {
        if (server_.onSearchResult) server_.onSearchResult(failed.type, "Error: Chrome extension is not connected");
      } else {
        server_.sendError(failed.clientId, "chrome_extension_not_connected", "Chrome extension is not connected");
      }
    } else {
      ++it;
    }
  }
}

// --- Claude Code -----------------------------------------------------------------------

void PluginRouter::handleClaudeCodeMessage(const std::string& clientId, const std::string& type,
                                           const PluginJson& payload) {
  if (server_.pluginNameOf(clientId) != std::optional<std::string>("claude_code")) return;
  if (ClaudeCodeBridge* bridge = deps_.bridge) {
    std::weak_ptr<PluginRouter*> weak = alive_;
    main_.post([weak, bridge, type, payload] {
      if (!lock(weak)) return;
      if (type == "CLAUDE_AGENTS") bridge->handleAgents(payload);
      else if (type == "CLAUDE_MESSAGE") bridge->handleMessage(payload);
      else bridge->handleScreen(payload);
    });
  }
  if (type == "CLAUDE_AGENTS") server_.send(WebSocketPluginServer::makeMessage("CLAUDE_AGENTS"), clientId);
}

}  // namespace voxlet
