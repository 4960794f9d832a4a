#pragma once
// Where the plugin server hands the Claude Code plugin's own messages: the
// bridge that carries its agents, messages and terminal screens on to the
// relay. The server calls it only for the client registered under the plugin
// name "claude_code", with the message's payload object (an empty object when
// the message had none), in a main-executor task of its own that runs after
// the message was handled. What the relay sends back for the plugin reaches it
// through WebSocketPluginServer::forwardFromRelay.
//
// Main thread only. The server does not own the bridge; it must outlive the
// router that holds it.

#include "plugins/plugin_application.h"

namespace voxlet {

class ClaudeCodeBridge {
 public:
  virtual ~ClaudeCodeBridge() = default;
  // "CLAUDE_AGENTS": the plugin's current agent list.
  virtual void handleAgents(const PluginJson& payload) = 0;
  // "CLAUDE_MESSAGE": one message of an agent's session.
  virtual void handleMessage(const PluginJson& payload) = 0;
  // "CLAUDE_SCREEN": an agent's terminal screen.
  virtual void handleScreen(const PluginJson& payload) = 0;
};

}  // namespace voxlet
