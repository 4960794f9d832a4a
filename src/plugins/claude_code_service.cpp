#include "plugins/claude_code_service.h"

#include <atomic>

#include "platform/log.h"
#include "platform/log_level.h"

namespace voxlet {

namespace {
std::atomic<ClaudeCodeService*> gShared{nullptr};
}  // namespace

ClaudeCodeService* ClaudeCodeService::shared() { return gShared.load(); }
void ClaudeCodeService::setShared(ClaudeCodeService* service) { gShared.store(service); }

void ClaudeCodeService::updateAgents(std::vector<ClaudeAgent> list) {
  const size_t count = list.size();
  const bool selectFirst = !selectedAgent->has_value() && !list.empty();
  std::optional<ClaudeAgent> first = selectFirst ? std::optional(list.front()) : std::nullopt;
  agents = std::move(list);
  if (first) selectedAgent = std::move(first);
  log(LogLevel::INFO, LogCategory::ClaudeCode,
      "Updated agents for UI: " + std::to_string(count) + " agents (no Cloudflare callback)");
}

void ClaudeCodeService::selectAgent(const ClaudeAgent& agent) {
  selectedAgent = agent;
  isMonitoring = true;
  log(LogLevel::INFO, LogCategory::ClaudeCode,
      "Selected agent: " + peerText(agent.projectName) + " (" + std::string(rawValue(agent.agentType)) + ")");
}

std::optional<ClaudeAgent> ClaudeCodeService::agentWithId(const std::string& id) const {
  for (const auto& agent : agents.get())
    if (agent.id == id) return agent;
  return std::nullopt;
}

}  // namespace voxlet
