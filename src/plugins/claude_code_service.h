#pragma once
// The Claude Code agents the local plugin reported and the one the user (or
// the relay) selected, for the status menu, the debug window and the main
// window. The bridge replaces the list with every report; the first report
// with agents selects its first one, and later reports never change a
// selection. Main thread only; owned by the composition root, `shared()` is
// the process-wide reference.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/claude_code_agent.h"
#include "platform/observable.h"

namespace voxlet {

class ClaudeCodeService {
 public:
  ClaudeCodeService() = default;
  ClaudeCodeService(const ClaudeCodeService&) = delete;
  ClaudeCodeService& operator=(const ClaudeCodeService&) = delete;

  static ClaudeCodeService* shared();
  static void setShared(ClaudeCodeService* service);

  Published<std::vector<ClaudeAgent>> agents;
  Published<std::optional<ClaudeAgent>> selectedAgent;
  Published<bool> isMonitoring{false};
  Published<std::optional<std::string>> lastError;  // nothing sets it

  // Assigned by the relay client; no operation here calls them.
  std::function<void(const ClaudeSessionMessage&, const std::string& agentId)> onNewMessage;
  std::function<void(const std::vector<ClaudeAgent>&)> onAgentsChanged;
  std::function<void(const std::string& screen, const std::string& agentId, int cols, int rows)> onScreenUpdate;
  // Observers of session messages (the debug window subscribes while open).
  // Slots may be called on any thread.
  Signal<ClaudeSessionMessage, std::string> messageObservers;

  void updateAgents(std::vector<ClaudeAgent> list);
  void selectAgent(const ClaudeAgent& agent);
  // The first agent of the list with that id, if any.
  std::optional<ClaudeAgent> agentWithId(const std::string& id) const;
};

}  // namespace voxlet
