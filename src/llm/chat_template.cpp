#include "llm/chat_template.h"

namespace voxlet {

std::string renderChatML(const std::vector<ChatTurn>& turns) {
  std::string prompt;
  for (const auto& turn : turns) {
    const char* role = turn.role == ChatTurn::Role::System ? "system"
                       : turn.role == ChatTurn::Role::User ? "user"
                                                           : "assistant";
    prompt += "<|im_start|>";
    prompt += role;
    prompt += "\n" + turn.content + "<|im_end|>\n";
  }
  return prompt + "<|im_start|>assistant\n";
}

}  // namespace voxlet
