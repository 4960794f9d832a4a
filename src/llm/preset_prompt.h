#pragma once
// The writing styles of the local clean-up. The raw value (the case name) is
// what the "llmPromptPreset" setting stores; each preset but `custom` stands
// for a fixed instruction (the caller takes the user's own text for `custom`).
// Free functions on a plain enumeration; thread-safe.

#include <array>
#include <optional>
#include <string_view>

namespace voxlet {

enum class PresetPrompt { cleanup, professional, casual, concise, custom };

inline constexpr std::array<PresetPrompt, 5> kAllPresetPrompts = {
    PresetPrompt::cleanup, PresetPrompt::professional, PresetPrompt::casual, PresetPrompt::concise,
    PresetPrompt::custom};

std::string_view rawValue(PresetPrompt preset);
// Exactly the five raw values, case-sensitive; nothing for any other text.
std::optional<PresetPrompt> presetPromptFromRaw(std::string_view raw);
// The instruction text of a preset; nothing for `custom`.
std::optional<std::string_view> instruction(PresetPrompt preset);

}  // namespace voxlet
