#include "plugins/plugin_wire.h"

namespace voxlet::plugin_wire {

void pluginLog(LogLevel level, const std::string& message) {
  log(level, LogCategory::ClaudeCode, "[PluginServer] " + message);
}

std::optional<std::string> serialized(const PluginJson& message) {
  try {
    return message.dump();
  } catch (const PluginJson::exception&) {
    pluginLog(LogLevel::ERROR, "Failed to serialize message");
    return std::nullopt;
  }
}

std::string typeOf(const PluginJson& message) {
  return message.is_object() && message.contains("type") && message["type"].is_string()
             ? message["type"].get<std::string>()
             : "unknown";
}

}  // namespace voxlet::plugin_wire
