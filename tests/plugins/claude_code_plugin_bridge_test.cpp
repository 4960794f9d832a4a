// The plugin bridge's parsing of the Claude Code plugin's reports, with a
// recording relay sender and the real agent service.

#include "plugins/claude_code_plugin_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::LogCapture;

struct RecordingRelay final : ClaudeCodeRelaySender {
  std::vector<std::vector<ClaudeAgent>> agentLists;
  std::vector<std::pair<ClaudeSessionMessage, std::string>> messages;
  struct Screen {
    std::string text, agentId;
    int cols, rows;
  };
  std::vector<Screen> screens;
  void sendAgents(const std::vector<ClaudeAgent>& a) override { agentLists.push_back(a); }
  void sendClaudeMessage(const ClaudeSessionMessage& m, const std::string& id) override { messages.emplace_back(m, id); }
  void sendScreen(const std::string& s, const std::string& id, int c, int r) override { screens.push_back({s, id, c, r}); }
};

class BridgeTest : public ::testing::Test {
 protected:
  testing::VirtualTimeExecutor executor;
  RecordingRelay relay;
  ClaudeCodeService service;
  ClaudeCodePluginBridge bridge{relay, service, executor.clock()};
};

TEST_F(BridgeTest, AgentReportsSkipIncompleteAgentsAndRejectNonObjects) {
  LogCapture logs;
  bridge.handleAgents(PluginJson::parse(R"({"agents":[
      {"id":"1","name":"one","type":"regular","cwd":"/1","tty":"pts/1","sessionFile":"a.jsonl"},
      {"id":"2","name":"two","type":"tmux"},
      {"id":"3","name":"three","type":"TMUX","cwd":"/3","tty":7}]})"));
  ASSERT_EQ(relay.agentLists.size(), 1u);
  const auto& sent = relay.agentLists[0];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (ClaudeAgent{"1", ClaudeAgentType::regular, "/1", "one", "pts/1", "a.jsonl", false}));
  EXPECT_EQ(sent[1], (ClaudeAgent{"3", ClaudeAgentType::regular, "/3", "three", "", std::nullopt, false}));
  EXPECT_EQ(service.agents.get(), sent);
  EXPECT_EQ(service.selectedAgent->value().id, "1");
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginBridge] Forwarding 2 agents to Cloudflare"));

  for (const char* bad : {R"({"agents":[{"id":"9","name":"n","type":"tmux","cwd":"/"}, 5]})", R"({"agents":{}})", "{}"}) {
    SCOPED_TRACE(bad);
    bridge.handleAgents(PluginJson::parse(bad));
    EXPECT_EQ(relay.agentLists.size(), 1u);
    EXPECT_EQ(service.agents->size(), 2u);
  }
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginBridge] CLAUDE_AGENTS missing agents array"));

  bridge.handleAgents(PluginJson::parse(R"({"agents":[]})"));
  ASSERT_EQ(relay.agentLists.size(), 2u);
  EXPECT_TRUE(relay.agentLists[1].empty());
  EXPECT_TRUE(service.agents->empty());
  EXPECT_EQ(service.selectedAgent->value().id, "1");  // the selection outlives the list
}

TEST_F(BridgeTest, MessagesGetDefaultsAndAFreshRecord) {
  LogCapture logs;
  bridge.handleMessage(PluginJson::parse(R"({"agentId":"7","message":{"content":"0123456789","toolUse":{"id":1}}})"));
  bridge.handleMessage(
      PluginJson::parse(R"({"agentId":"7","message":{"content":"x","type":"tool","toolUse":{"name":"Bash"}}})"));
  ASSERT_EQ(relay.messages.size(), 2u);
  const auto& [first, agentId] = relay.messages[0];
  EXPECT_EQ(agentId, "7");
  EXPECT_EQ(first.type, "assistant");
  EXPECT_EQ(first.toolName, std::nullopt);
  EXPECT_EQ(first.content, "0123456789");
  EXPECT_EQ(first.agentId, std::optional<std::string>("7"));
  EXPECT_EQ(first.cwd, std::optional<std::string>(""));
  EXPECT_EQ(first.gitBranch, std::nullopt);
  EXPECT_FALSE(first.isError);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.timestamp, executor.now());
  EXPECT_NE(relay.messages[1].first.id, first.id);
  EXPECT_EQ(relay.messages[1].first.type, "tool");
  EXPECT_EQ(relay.messages[1].first.toolName, std::optional<std::string>("Bash"));
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginBridge] Forwarding message from agent 7: 0123456789..."));

  for (const char* bad : {R"({"message":{"content":"x"}})", R"({"agentId":"7","message":"x"})",
                          R"({"agentId":"7","message":{"content":3}})"}) {
    bridge.handleMessage(PluginJson::parse(bad));
  }
  EXPECT_EQ(relay.messages.size(), 2u);
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginBridge] CLAUDE_MESSAGE missing required fields"));

  // Without debug logging, what an agent says is given by its length.
  testing::ScopedMinimumLogLevel level(LogLevel::INFO);
  bridge.handleMessage(PluginJson::parse(R"({"agentId":"7","message":{"content":"abcdefgh"}})"));
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginBridge] Forwarding message from agent 7: (8 characters)"));
  EXPECT_FALSE(logs.contains("abcdefgh"));
}

TEST_F(BridgeTest, ScreensJoinLinesWithCarriageReturnLineFeed) {
  LogCapture logs;
  bridge.handleScreen(PluginJson::parse(R"({"agentId":"7","lines":["a","b"],"rows":40})"));
  bridge.handleScreen(PluginJson::parse(R"({"agentId":"7","lines":[],"cols":"wide"})"));
  ASSERT_EQ(relay.screens.size(), 2u);
  EXPECT_EQ(relay.screens[0].text, "a\r\nb");
  EXPECT_EQ(relay.screens[0].cols, 80);
  EXPECT_EQ(relay.screens[0].rows, 40);
  EXPECT_EQ(relay.screens[1].text, "");
  EXPECT_EQ(relay.screens[1].rows, 24);
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginBridge] Forwarding screen update for agent 7"));
  bridge.handleScreen(PluginJson::parse(R"({"agentId":"7","lines":["a",1]})"));
  bridge.handleScreen(PluginJson::parse(R"({"lines":["a"]})"));
  EXPECT_EQ(relay.screens.size(), 2u);
  EXPECT_TRUE(logs.contains("[ClaudeCode] [PluginBridge] CLAUDE_SCREEN missing required fields"));
}

TEST(ClaudeCodeServiceTest, FirstReportSelectsLaterReportsNeverChangeTheSelection) {
  LogCapture logs;
  ClaudeCodeService service;
  ClaudeAgent a{"1", ClaudeAgentType::regular, "/a", "a", "", std::nullopt, false};
  ClaudeAgent b{"2", ClaudeAgentType::tmux, "/b", "b", "", std::nullopt, true};
  service.updateAgents({});
  EXPECT_FALSE(service.selectedAgent->has_value());
  service.updateAgents({b, a});
  EXPECT_EQ(service.selectedAgent->value(), b);
  EXPECT_FALSE(service.isMonitoring.get());
  service.updateAgents({a});
  EXPECT_EQ(service.selectedAgent->value(), b);
  EXPECT_TRUE(logs.contains("[ClaudeCode] Updated agents for UI: 1 agents (no Cloudflare callback)"));
  service.selectAgent(a);
  service.selectAgent(a);
  EXPECT_TRUE(service.isMonitoring.get());
  EXPECT_EQ(service.selectedAgent->value(), a);
  EXPECT_TRUE(logs.contains("[ClaudeCode] Selected agent: a (regular)"));
}

TEST(ClaudeAgentCodingTest, RoundTripAndRefusals) {
  ClaudeAgent agent{"7", ClaudeAgentType::tmux, "/w", "p", "pts/2", std::nullopt, true};
  auto json = encodeClaudeAgent(agent);
  EXPECT_FALSE(json.contains("sessionFile"));
  auto back = decodeClaudeAgent(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, agent);
  json["agentType"] = "screen";
  EXPECT_FALSE(decodeClaudeAgent(json).ok());
  json["agentType"] = "regular";
  json.erase("tty");
  EXPECT_FALSE(decodeClaudeAgent(json).ok());
}

}  // namespace
}  // namespace voxlet
