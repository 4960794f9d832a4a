// The Claude Code debug window and menu on the offscreen platform: texts,
// observation while shown, the pairing QR code read back by zbarimg, and the
// menu's items per state.

#include "ui/claude_code/claude_code_debug_view.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <cstdio>
#include <gtest/gtest.h>

#include "platform/linux/qrencode_qr_code.h"
#include "plugins/relay_pairing.h"
#include "support/offscreen_application.h"
#include "support/virtual_time_executor.h"
#include "ui/claude_code/claude_code_menu.h"

namespace voxlet {
namespace {

using testing::VirtualTimeExecutor;

struct RecordingForwarder final : RelayPluginForwarder {
  std::vector<PluginJson> forwarded;
  void forwardFromRelay(const PluginJson& message) override { forwarded.push_back(message); }
};

ClaudeAgent agent(std::string id, ClaudeAgentType type, std::string name, std::string tty = "") {
  return ClaudeAgent{id, type, "/w/" + name, name, tty, std::nullopt, type == ClaudeAgentType::tmux};
}

ClaudeSessionMessage message(std::string id, std::string content = "hi") {
  ClaudeSessionMessage m;
  m.id = std::move(id);
  m.type = "assistant";
  m.content = std::move(content);
  return m;
}

std::vector<std::string> labelTexts(const QWidget& root) {
  std::vector<std::string> out;
  for (const QLabel* l : root.findChildren<QLabel*>()) out.push_back(l->text().toStdString());
  return out;
}

// Runs posted events, deferred deletions included.
void flush() {
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool hasLabel(const QWidget& root, const std::string& text) {
  flush();
  for (const auto& t : labelTexts(root))
    if (t == text) return true;
  return false;
}

TEST(ClaudeCodeDebugTextsTest, ContentCutsCountsAndAgentLines) {
  EXPECT_FALSE(messageIsExpandable(std::string(200, 'a')));
  EXPECT_TRUE(messageIsExpandable(std::string(201, 'a')));
  EXPECT_EQ(messageDisplayContent(std::string(1000, 'a'), false), std::string(1000, 'a'));
  EXPECT_EQ(messageDisplayContent(std::string(1001, 'a'), false), std::string(1000, 'a') + "...");
  EXPECT_EQ(messageDisplayContent(std::string(1001, 'a'), true), std::string(1001, 'a'));
  EXPECT_EQ(messageCountText(0), "0 messages");
  EXPECT_EQ(messageCountText(1), "1 messages");
  EXPECT_EQ(agentDetailLine(agent("7", ClaudeAgentType::tmux, "x", "pts/1")), "tmux: 7 \u2022 pts/1");
  EXPECT_EQ(agentDetailLine(agent("1234", ClaudeAgentType::regular, "demo")), "pid: 1234 \u2022 ");
  EXPECT_EQ(agentMenuTitle(agent("1234", ClaudeAgentType::regular, "demo"), true), "\u25CF demo (pid: 1234)");
  EXPECT_EQ(agentMenuTitle(agent("7", ClaudeAgentType::tmux, "x"), false), "  x (tmux: 7)");
}

class DebugWindowTest : public ::testing::Test {
 protected:
  DebugWindowTest() { testing::offscreenApplication(); }

  ClaudeCodeDebugSources sources() { return {&executor, &service, &connected, &forwarder}; }

  VirtualTimeExecutor executor;
  ClaudeCodeService service;
  Published<bool> connected{false};
  RecordingForwarder forwarder;
  QrencodeQrCodeGenerator qr;
};

TEST_F(DebugWindowTest, MessagesArriveWhileObservingAndTheObserverLeavesWithTheWindow) {
  ClaudeCodeDebugViewModel model(sources());
  EXPECT_EQ(service.messageObservers.slotCount(), 1u);
  for (int i = 0; i < 101; ++i) service.messageObservers.notify(message("m" + std::to_string(i)), "a");
  executor.runUntilIdle();
  ASSERT_EQ(model.messages->size(), 100u);
  EXPECT_EQ(model.messages->front().id, "m1");
  EXPECT_EQ(model.messages->back().id, "m100");
  model.clearMessages();
  EXPECT_TRUE(model.messages->empty());

  model.stopObserving();
  EXPECT_EQ(service.messageObservers.slotCount(), 0u);
  service.messageObservers.notify(message("late"), "a");
  service.updateAgents({agent("1", ClaudeAgentType::regular, "one")});
  executor.runUntilIdle();
  EXPECT_TRUE(model.messages->empty());
  EXPECT_TRUE(model.agents->empty());

  model.requestAgentList();
  executor.runUntilIdle();
  ASSERT_EQ(forwarder.forwarded.size(), 1u);
  EXPECT_EQ(forwarder.forwarded[0]["type"], "CLAUDE_LIST_REQ");
  EXPECT_EQ(forwarder.forwarded[0]["payload"], PluginJson::object());
  EXPECT_EQ(forwarder.forwarded[0]["id"].get<std::string>().size(), 36u);
}

TEST_F(DebugWindowTest, ShowsConnectionAgentsAndSelectsOnClick) {
  ClaudeCodeDebugView view(sources(), qr, [] { return std::string("claude-bridge-X"); });
  view.resize(500, 600);
  view.show();
  EXPECT_TRUE(hasLabel(view, "Disconnected"));
  EXPECT_TRUE(hasLabel(view, "No Claude agents detected"));
  EXPECT_TRUE(hasLabel(view, "0 messages"));
  // The pairing id is a credential: masked, without its code, until revealed.
  EXPECT_TRUE(hasLabel(view, "claude-bridge-\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  EXPECT_FALSE(hasLabel(view, "claude-bridge-X"));
  EXPECT_FALSE(view.qrCode()->matrix().has_value());
  view.findChild<QPushButton*>("revealPairing")->click();
  EXPECT_TRUE(hasLabel(view, "claude-bridge-X"));
  EXPECT_TRUE(view.qrCode()->matrix().has_value());
  EXPECT_FALSE(view.findChild<QPushButton*>("resetPairing")->isVisible()) << "nothing to reset with";

  connected = true;
  EXPECT_TRUE(hasLabel(view, "Connected"));
  service.updateAgents({agent("1", ClaudeAgentType::regular, "one"), agent("7", ClaudeAgentType::tmux, "seven", "pts/3")});
  flush();
  EXPECT_FALSE(hasLabel(view, "No Claude agents detected"));
  EXPECT_TRUE(hasLabel(view, "tmux: 7 \u2022 pts/3"));
  EXPECT_EQ(view.viewModel().selectedAgentId.get(), std::optional<std::string>("1"));

  QList<QWidget*> rows = view.findChildren<QWidget*>("agentRow");
  ASSERT_EQ(rows.size(), 2);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(rows[1], &press);
  EXPECT_EQ(service.selectedAgent->value().id, "7");
  EXPECT_TRUE(service.isMonitoring.get());

  service.messageObservers.notify(message("e", std::string(300, 'z')), "7");
  executor.runUntilIdle();
  EXPECT_TRUE(hasLabel(view, "1 messages"));
  auto* row = view.findChild<ClaudeCodeMessageRow*>("messageRow");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->moreButton(), nullptr);
  static_cast<QPushButton*>(row->moreButton())->click();
  EXPECT_TRUE(row->isExpanded());
  flush();
  EXPECT_TRUE(view.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/claude_code_debug_view_agents.png")));

  // Hidden, it stops observing; shown again, it catches up.
  view.hide();
  EXPECT_EQ(service.messageObservers.slotCount(), 0u);
  service.updateAgents({});
  connected = false;
  view.show();
  EXPECT_TRUE(hasLabel(view, "Disconnected"));
  EXPECT_TRUE(hasLabel(view, "No Claude agents detected"));
}

TEST_F(DebugWindowTest, ZbarReadsThePairingUrlFromAGrab) {
  UserDefaults defaults;
  const std::string projectId = pairingProjectId(defaults);
  EXPECT_EQ(projectId, pairingProjectId(defaults));  // generated once, then kept
  EXPECT_EQ(projectId.size(), std::string("claude-bridge-").size() + 36);
  ClaudeCodeDebugView view(sources(), qr, [&] { return pairingProjectId(defaults); });
  view.resize(500, 600);
  view.show();
  view.setPairingRevealed(true);
  QApplication::processEvents();
  ASSERT_TRUE(view.qrCode()->matrix().has_value());
  const QString path = QStringLiteral(VOXLET_BINARY_DIR "/claude_code_debug_view.png");
  ASSERT_TRUE(view.grab().save(path));

  FILE* pipe = popen(("zbarimg --quiet --raw " + path.toStdString() + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  EXPECT_EQ(output, "echoboard://setup?projectId=" + projectId);
}

// "Reset pairing" makes a new id that the window shows and the settings keep;
// the old one is gone for good.
TEST_F(DebugWindowTest, ResettingThePairingReplacesTheIdForGood) {
  UserDefaults defaults;
  const std::string old = pairingProjectId(defaults);
  ClaudeCodeDebugView view(sources(), qr, [&] { return pairingProjectId(defaults); });
  view.resetPairing = [&] { return resetPairing(defaults); };
  view.resize(500, 600);
  view.show();
  view.setPairingRevealed(true);
  EXPECT_EQ(view.projectId(), old);
  auto* reset = view.findChild<QPushButton*>("resetPairing");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->text(), "Reset pairing");
  reset->click();
  const std::string fresh = view.projectId();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh, pairingProjectId(defaults));
  EXPECT_EQ(fresh.size(), old.size());
  EXPECT_TRUE(hasLabel(view, fresh));
  view.hide();
  view.show();
  EXPECT_EQ(view.projectId(), fresh);
}

TEST_F(DebugWindowTest, MenuItemsFollowTheConnectionAndTheAgents) {
  RelayClientDependencies deps;
  deps.main = &executor;
  deps.makeSocket = [](WebSocketClientOptions, WebSocketClient::Handlers) -> Result<std::unique_ptr<WebSocketClient>> {
    return Error("no network in this test");
  };
  ClaudeCodeWebSocketClient relay(deps);
  ClaudeCodeMenuBarController controller({&executor, &service, &relay, &forwarder, &qr, [] { return std::string("p"); }});
  auto titles = [&] {
    QMenu menu;
    controller.fillMenu(menu);
    std::vector<std::string> out;
    for (QAction* a : menu.actions()) out.push_back(a->isSeparator() ? "---" : a->text().toStdString());
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"Disconnected", "---", "Refresh Agents", "Reconnect", "---",
                                                "Show Debug View...", "Agents (0)", "  No Claude agents running"}));
  relay.isConnected = true;
  service.updateAgents({agent("1234", ClaudeAgentType::regular, "demo"), agent("7", ClaudeAgentType::tmux, "x")});
  EXPECT_EQ(titles(), (std::vector<std::string>{"Connected", "---", "Refresh Agents", "---", "Show Debug View...",
                                                "Agents (2)", "\u25CF demo (pid: 1234)", "  x (tmux: 7)"}));

  // An attached menu is rebuilt each time it opens.
  QMenu attached;
  controller.attach(attached);
  service.updateAgents({});
  emit attached.aboutToShow();
  EXPECT_EQ(attached.actions().back()->text().toStdString(), "  No Claude agents running");

  service.updateAgents({agent("1234", ClaudeAgentType::regular, "demo"), agent("7", ClaudeAgentType::tmux, "x")});
  controller.selectAgent("7");
  controller.selectAgent("gone");
  executor.runUntilIdle();
  EXPECT_EQ(service.selectedAgent->value().id, "7");

  controller.refreshAgents();
  executor.runUntilIdle();
  ASSERT_EQ(forwarder.forwarded.size(), 1u);
  EXPECT_FALSE(forwarder.forwarded[0].contains("from"));

  relay.projectId = "";
  controller.reconnect();
  EXPECT_EQ(relay.connectionError.get(), std::optional<std::string>("projectId required"));

  controller.showDebugView();
  QWidget* window = controller.debugWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Claude Code Debug");
  window->close();
  controller.showDebugView();
  EXPECT_EQ(controller.debugWindow(), window);
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace voxlet
