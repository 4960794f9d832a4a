#pragma once
// Turns the local Claude Code plugin's reports ("CLAUDE_AGENTS",
// "CLAUDE_MESSAGE", "CLAUDE_SCREEN" payloads, which the plugin server accepts
// only from the client registered as "claude_code") into the records of the
// Claude Code service and passes them on to the relay. A payload without its
// required members is refused whole with a warning. Keeps no state between
// calls. Main thread only.

#include <optional>

#include "platform/async/clock.h"
#include "plugins/claude_code_agent.h"
#include "plugins/claude_code_bridge.h"
#include "plugins/claude_code_service.h"
#include "plugins/claude_code_web_socket_client.h"
#include "plugins/plugin_application.h"

namespace voxlet {

class ClaudeCodePluginBridge final : public ClaudeCodeBridge {
 public:
  ClaudeCodePluginBridge(ClaudeCodeRelaySender& relay, ClaudeCodeService& service, const Clock& clock)
      : relay_(relay), service_(service), clock_(clock) {}

  void handleAgents(const PluginJson& payload) override;
  void handleMessage(const PluginJson& payload) override;
  void handleScreen(const PluginJson& payload) override;

  // Nothing when "id", "name", "type" or "cwd" is missing or not a text.
  static std::optional<ClaudeAgent> parseAgent(const PluginJson& object);

 private:
  ClaudeCodeRelaySender& relay_;
  ClaudeCodeService& service_;
  const Clock& clock_;
};

}  // namespace voxlet
