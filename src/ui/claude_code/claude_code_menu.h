#pragma once
// The Claude Code menu: the relay's connection state, refresh and reconnect
// commands, the debug window, and the agents with the selected one marked.
// fillMenu() builds it into any QMenu; attach() keeps a menu (a "Claude
// Code" submenu of the tray or the main window's menu bar) rebuilt each time
// it opens.
// The debug window is made once and reused. GUI thread only.

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "platform/async/executor.h"
#include "platform/qr_code.h"
#include "plugins/claude_code_service.h"
#include "plugins/claude_code_web_socket_client.h"

namespace voxlet {

// "● demo (pid: 1234)" for the selected agent, "  demo (tmux: 7)" otherwise.
std::string agentMenuTitle(const ClaudeAgent& agent, bool selected);

struct ClaudeCodeMenuSources {
  MainExecutor* main = nullptr;
  ClaudeCodeService* service = nullptr;
  ClaudeCodeWebSocketClient* relay = nullptr;
  RelayPluginForwarder* forwarder = nullptr;  // optional
  const QrCodeGenerator* qr = nullptr;
  std::function<std::string()> pairingProjectId;
};

class ClaudeCodeMenuBarController {
 public:
  explicit ClaudeCodeMenuBarController(ClaudeCodeMenuSources sources);
  // The debug window's "Reset pairing" (optional): a new pairing id, joined.
  std::function<std::string()> resetPairing;
  ~ClaudeCodeMenuBarController();
  ClaudeCodeMenuBarController(const ClaudeCodeMenuBarController&) = delete;
  ClaudeCodeMenuBarController& operator=(const ClaudeCodeMenuBarController&) = delete;

  // Replaces the menu's items with the current state.
  void fillMenu(QMenu& menu);
  // Fills `menu` now and again whenever it is about to open.
  void attach(QMenu& menu);

  void selectAgent(const std::string& agentId);
  void refreshAgents();
  void reconnect();
  void showDebugView();
  QWidget* debugWindow() const { return debugWindow_.data(); }

 private:
  ClaudeCodeMenuSources sources_;
  QPointer<QWidget> debugWindow_;
  std::shared_ptr<ClaudeCodeMenuBarController*> alive_;
};

}  // namespace voxlet
