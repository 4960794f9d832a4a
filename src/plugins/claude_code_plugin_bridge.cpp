#include "plugins/claude_code_plugin_bridge.h"

#include <limits>

#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/uuid.h"

namespace voxlet {

namespace {

void bridgeLog(LogLevel level, const std::string& message) {
  log(level, LogCategory::ClaudeCode, "[PluginBridge] " + message);
}

std::optional<std::string> text(const PluginJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int> integer(const PluginJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Sizes beyond int are no terminal; they count as missing.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(v);
  }
  const auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::optional<ClaudeAgent> ClaudeCodePluginBridge::parseAgent(const PluginJson& object) {
  auto id = text(object, "id");
  auto name = text(object, "name");
  auto type = text(object, "type");
  auto cwd = text(object, "cwd");
  if (!id || !name || !type || !cwd) return std::nullopt;
  ClaudeAgent agent;
  agent.id = *id;
  agent.projectName = *name;
  agent.agentType = *type == "tmux" ? ClaudeAgentType::tmux : ClaudeAgentType::regular;
  agent.canSendInput = agent.agentType == ClaudeAgentType::tmux;
  agent.workingDirectory = *cwd;
  agent.tty = text(object, "tty").value_or("");
  agent.sessionFile = text(object, "sessionFile");
  return agent;
}

void ClaudeCodePluginBridge::handleAgents(const PluginJson& payload) {
  const PluginJson* list = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("agents");
    if (it != payload.end() && it->is_array()) list = &*it;
  }
  bool allObjects = list != nullptr;
  if (list)
    for (const auto& element : *list) allObjects = allObjects && element.is_object();
  if (!allObjects) {
    bridgeLog(LogLevel::WARN, "CLAUDE_AGENTS missing agents array");
    return;
  }
  std::vector<ClaudeAgent> agents;
  for (const auto& element : *list)
    if (auto agent = parseAgent(element)) agents.push_back(std::move(*agent));
  bridgeLog(LogLevel::INFO, "Forwarding " + std::to_string(agents.size()) + " agents to Cloudflare");
  relay_.sendAgents(agents);
  service_.updateAgents(std::move(agents));
}

void ClaudeCodePluginBridge::handleMessage(const PluginJson& payload) {
  auto agentId = text(payload, "agentId");
  const PluginJson* message = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("message");
    if (it != payload.end() && it->is_object()) message = &*it;
  }
  std::optional<std::string> content = message ? text(*message, "content") : std::nullopt;
  if (!agentId || !content) {
    bridgeLog(LogLevel::WARN, "CLAUDE_MESSAGE missing required fields");
    return;
  }
  ClaudeSessionMessage record;
  record.id = Uuid::random().uuidString();
  record.timestamp = clock_.now();
  record.type = text(*message, "type").value_or("assistant");
  if (auto tool = message->find("toolUse"); tool != message->end() && tool->is_object())
    record.toolName = text(*tool, "name");
  bridgeLog(LogLevel::INFO,
            "Forwarding message from agent " + peerText(*agentId) + ": " + privateText(*content, 50, "", "..."));
  record.agentId = *agentId;
  record.content = std::move(*content);
  record.cwd = std::string();
  relay_.sendClaudeMessage(record, *agentId);
}

void ClaudeCodePluginBridge::handleScreen(const PluginJson& payload) {
  auto agentId = text(payload, "agentId");
  const PluginJson* lines = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("lines");
    if (it != payload.end() && it->is_array()) lines = &*it;
  }
  bool allText = lines != nullptr;
  if (lines)
    for (const auto& line : *lines) allText = allText && line.is_string();
  if (!agentId || !allText) {
    bridgeLog(LogLevel::WARN, "CLAUDE_SCREEN missing required fields");
    return;
  }
  const int cols = integer(payload, "cols").value_or(80);
  const int rows = integer(payload, "rows").value_or(24);
  std::string screen;
  for (size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) screen += "\r\n";
    screen += (*lines)[i].get<std::string>();
  }
  bridgeLog(LogLevel::DEBUG, "Forwarding screen update for agent " + peerText(*agentId));
  relay_.sendScreen(screen, *agentId, cols, rows);
}

}  // namespace voxlet
