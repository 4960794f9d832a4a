#include "llm/preset_prompt.h"

namespace voxlet {

std::string_view rawValue(PresetPrompt preset) {
  switch (preset) {
    case PresetPrompt::cleanup: return "cleanup";
    case PresetPrompt::professional: return "professional";
    case PresetPrompt::casual: return "casual";
    case PresetPrompt::concise: return "concise";
    case PresetPrompt::custom: return "custom";
  }
  return "cleanup";
}

std::optional<PresetPrompt> presetPromptFromRaw(std::string_view raw) {
  for (auto preset : kAllPresetPrompts)
    if (rawValue(preset) == raw) return preset;
  return std::nullopt;
}

std::optional<std::string_view> instruction(PresetPrompt preset) {
  switch (preset) {
    case PresetPrompt::cleanup:
      return "Fix spelling, punctuation, and misheard words from speech recognition. Keep the meaning and style "
             "unchanged.";
    case PresetPrompt::professional: return "Rewrite this text to be professional and clear. Fix any grammar issues.";
    case PresetPrompt::casual: return "Rewrite this text in a casual, friendly tone. Keep it natural.";
    case PresetPrompt::concise: return "Make this text more concise. Remove unnecessary words.";
    case PresetPrompt::custom: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace voxlet
