#pragma once
// The records of the Claude Code integration: the agents the local Claude
// Code plugin reports and the messages of their sessions. Plain values; their
// JSON form has the field names as members, optional fields left out.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/async/clock.h"
#include "platform/result.h"

namespace voxlet {

enum class ClaudeAgentType { regular, tmux };
std::string_view rawValue(ClaudeAgentType type);  // "regular", "tmux"
std::optional<ClaudeAgentType> claudeAgentTypeFromRaw(std::string_view raw);

struct ClaudeAgent {
  std::string id;  // for a regular agent, its process id
  ClaudeAgentType agentType = ClaudeAgentType::regular;
  std::string workingDirectory;
  std::string projectName;
  std::string tty;  // empty when the plugin gives none
  std::optional<std::string> sessionFile;
  bool canSendInput = false;  // exactly for tmux agents

  bool operator==(const ClaudeAgent&) const = default;
};

struct ClaudeSessionMessage {
  std::string id;
  WallTime timestamp;  // when the system received it
  std::string type;    // "assistant" when the plugin names none
  std::string sessionId;
  std::optional<std::string> agentId;
  std::string content;
  std::optional<std::string> toolName;
  bool isError = false;
  std::optional<std::string> cwd;
  std::optional<std::string> gitBranch;

  bool operator==(const ClaudeSessionMessage&) const = default;
};

// JSON coding. Decoding fails on a missing or mistyped required member and on
// an agent type other than the two raw texts; other members are ignored.
nlohmann::json encodeClaudeAgent(const ClaudeAgent& agent);
Result<ClaudeAgent> decodeClaudeAgent(const nlohmann::json& json);

}  // namespace voxlet
