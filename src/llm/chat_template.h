#pragma once
// The chat template of the Qwen family (ChatML), the one template the
// language-model runtime supports: every turn is "<|im_start|>" + role + line
// feed + content + "<|im_end|>" + line feed, and the prompt ends with an open
// assistant turn for the model to complete.

#include <string>
#include <vector>

namespace voxlet {

struct ChatTurn {
  enum class Role { System, User, Assistant };
  Role role;
  std::string content;
};

// The prompt text for `turns` followed by the opening of the assistant's turn.
std::string renderChatML(const std::vector<ChatTurn>& turns);

}  // namespace voxlet
