#pragma once
// A ClaudeCodeBridge that only remembers what it was handed, in order.
// Main thread only, like the real bridge.

#include <string>
#include <vector>

#include "plugins/claude_code_bridge.h"

namespace voxlet::testing {

class RecordingClaudeCodeBridge final : public ClaudeCodeBridge {
 public:
  struct Call {
    std::string kind;  // "agents", "message" or "screen"
    PluginJson payload;
  };

  void handleAgents(const PluginJson& payload) override { calls.push_back({"agents", payload}); }
  void handleMessage(const PluginJson& payload) override { calls.push_back({"message", payload}); }
  void handleScreen(const PluginJson& payload) override { calls.push_back({"screen", payload}); }

  std::vector<Call> calls;
};

}  // namespace voxlet::testing
