#include "plugins/claude_code_agent.h"

namespace voxlet {

std::string_view rawValue(ClaudeAgentType type) { return type == ClaudeAgentType::tmux ? "tmux" : "regular"; }

std::optional<ClaudeAgentType> claudeAgentTypeFromRaw(std::string_view raw) {
  if (raw == "regular") return ClaudeAgentType::regular;
  if (raw == "tmux") return ClaudeAgentType::tmux;
  return std::nullopt;
}

nlohmann::json encodeClaudeAgent(const ClaudeAgent& agent) {
  nlohmann::json json = {{"id", agent.id},
                         {"agentType", rawValue(agent.agentType)},
                         {"workingDirectory", agent.workingDirectory},
                         {"projectName", agent.projectName},
                         {"tty", agent.tty},
                         {"canSendInput", agent.canSendInput}};
  if (agent.sessionFile) json["sessionFile"] = *agent.sessionFile;
  return json;
}

Result<ClaudeAgent> decodeClaudeAgent(const nlohmann::json& json) {
  if (!json.is_object()) return Error("An agent is not a JSON object.");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ClaudeAgent agent;
  auto id = text("id");
  auto type = text("agentType");
  auto directory = text("workingDirectory");
  auto name = text("projectName");
  auto tty = text("tty");
  auto input = json.find("canSendInput");
  if (!id || !type || !directory || !name || !tty || input == json.end() || !input->is_boolean())
    return Error("An agent lacks a required member.");
  auto agentType = claudeAgentTypeFromRaw(*type);
  if (!agentType) return Error("Unknown agent type: " + *type);
  agent.id = *id;
  agent.agentType = *agentType;
  agent.workingDirectory = *directory;
  agent.projectName = *name;
  agent.tty = *tty;
  agent.canSendInput = input->get<bool>();
  if (json.contains("sessionFile")) {
    auto file = text("sessionFile");
    if (!file) return Error("An agent's session file is not a text.");
    agent.sessionFile = *file;
  }
  return agent;
}

}  // namespace voxlet
