#pragma once
// The plugin server's switchboard for the types it does not serve itself:
// entity requests answered from the GLiNER2 models and the recent-entity
// list, web searches and chatbot questions carried out by the browser
// extension (the client registered as "chrome_extension") and answered back
// to whoever asked, and the Claude Code plugin's messages handed to the
// bridge.
//
// A request to the extension waits under a fresh request id until the
// extension answers it, the extension goes away, or kRequestTimeout passes on
// the injected clock; its waiter is answered exactly once. Only the client
// the request was sent to may answer it.
//
// Threading: main executor only; model work runs on the models' inference
// queue and its answer is posted back. The router must outlive nothing it
// posted: a destroyed router's pending answers are dropped.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/executor.h"
#include "platform/weak_self.h"
#include "plugins/claude_code_bridge.h"
#include "plugins/plugin_application.h"
#include "plugins/plugin_entity_models.h"

namespace voxlet {

class WebSocketPluginServer;

struct PluginRouterDependencies {
  MainExecutor* main = nullptr;
  WebSocketPluginServer* server = nullptr;
  PluginEntityModels* models = nullptr;
  PluginRecentEntities* recentEntities = nullptr;  // optional: an empty list without
  ClaudeCodeBridge* bridge = nullptr;              // optional: Claude Code messages are then only acknowledged
};

class PluginRouter final : public PluginMessageRouter {
 public:
  // A chatbot can take a minute to answer; a request older than this will
  // not be answered any more, and its waiter is told so.
  static constexpr Duration kRequestTimeout = std::chrono::seconds(120);
  static constexpr float kExtractionThreshold = 0.5f;
  // Local clients share the models with the user's own dictation: the text a
  // model reads is capped (a long text becomes many encoder windows), each
  // client has few requests in progress, and only one plugin request at a
  // time waits on the models' queue, so the application's own work posted
  // there runs next. Over a limit the request is answered with an error.
  // Labels (and structures of a schema) are capped too: each relation label
  // or structure is a pass of the encoder. A request runs for its time budget
  // at most, then ends with an error; while it runs, the user's own
  // extraction goes first between its steps.
  static constexpr size_t kMaxModelTextBytes = 32 * 1024;
  static constexpr size_t kMaxModelRequestsPerClient = 4;
  static constexpr size_t kMaxModelLabels = 50;
  static constexpr Duration kModelRequestBudget = std::chrono::seconds(20);

  explicit PluginRouter(PluginRouterDependencies deps);
  ~PluginRouter() override;
  PluginRouter(const PluginRouter&) = delete;
  PluginRouter& operator=(const PluginRouter&) = delete;

  bool route(const std::string& clientId, const std::string& type, const PluginJson& payload,
             const PluginJson& message) override;
  void clientRemoved(const std::string& clientId) override;
  void uiRequest(const std::string& type, const std::string& text) override;

  size_t pendingRequestCount() const { return pendingRequests_.size(); }

 private:
  struct PendingRequest {
    std::string clientId;     // the asking plugin, or "ui"
    std::string type;         // "google_search" or "ask_chatgpt"
    std::string extensionId;  // the client the request was sent to
    TimerHandle timeout;
  };

  void handleExtensionRequest(const std::string& clientId, const std::string& type, const PluginJson& payload);
  void handleSearchResponse(const std::string& clientId, const std::string& type, const PluginJson& payload);
  void sendToExtension(const std::string& origin, const std::string& type, const std::string& text);
  void requestTimedOut(const std::string& requestId);
  // Ends a request without an answer of the extension: the plugin gets an
  // error message, the user interface its callback with "Error: " + text.
  void failRequest(const std::string& requestId, PendingRequest request, const std::string& code,
                   const std::string& text);
  void handleClaudeCodeMessage(const std::string& clientId, const std::string& type, const PluginJson& payload);

  void handleGetRecentEntities(const std::string& clientId);
  void handleModelRequest(const std::string& clientId, const std::string& type, const PluginJson& payload);
  // Hands the oldest waiting model request to the models' queue unless one is there.
  void runNextModelRequest();

  PluginRouterDependencies deps_;
  MainExecutor& main_;
  WebSocketPluginServer& server_;
  std::map<std::string, PendingRequest> pendingRequests_;
  // Model requests not yet on the models' queue: the asking client and what
  // hands the request over (and answers it).
  std::deque<std::pair<std::string, std::function<void()>>> waitingModelRequests_;
  std::map<std::string, size_t> modelRequestsInProgress_;  // client id -> waiting or running
  bool modelRequestRunning_ = false;
  WeakSelf<PluginRouter> alive_{this};
};

}  // namespace voxlet
