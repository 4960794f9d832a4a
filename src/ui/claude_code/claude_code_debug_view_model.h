#pragma once
// What the Claude Code debug window shows: copies of the agent list, the
// selection and the relay's connection flag, and the newest session messages
// (oldest first, at most 100). It observes while the window is open and
// drops every observer when it closes (stopObserving), the message observer
// included. Main thread only; message observers may be called on any thread
// and only post here.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/observable.h"
#include "plugins/claude_code_service.h"
#include "plugins/claude_code_web_socket_client.h"

namespace voxlet {

struct ClaudeCodeDebugSources {
  MainExecutor* main = nullptr;
  ClaudeCodeService* service = nullptr;
  const Published<bool>* relayConnected = nullptr;
  RelayPluginForwarder* forwarder = nullptr;  // optional: no refresh without
};

class ClaudeCodeDebugViewModel {
 public:
  static constexpr size_t kMaxMessages = 100;

  // Starts observing at once.
  explicit ClaudeCodeDebugViewModel(ClaudeCodeDebugSources sources);
  ~ClaudeCodeDebugViewModel();
  ClaudeCodeDebugViewModel(const ClaudeCodeDebugViewModel&) = delete;
  ClaudeCodeDebugViewModel& operator=(const ClaudeCodeDebugViewModel&) = delete;

  Published<std::vector<ClaudeAgent>> agents;
  Published<std::optional<std::string>> selectedAgentId;
  Published<std::vector<ClaudeSessionMessage>> messages;
  Published<bool> isConnected{false};

  void startObserving();
  void stopObserving();
  bool isObserving() const { return observing_; }
  // Asks the local plugin for its agent list, as the relay does.
  void requestAgentList();
  void selectAgent(const ClaudeAgent& agent);
  void clearMessages();

 private:
  void append(const ClaudeSessionMessage& message);

  ClaudeCodeDebugSources sources_;
  SubscriptionBag subscriptions_;
  bool observing_ = false;
  std::shared_ptr<ClaudeCodeDebugViewModel*> alive_;
};

}  // namespace voxlet
