#pragma once
// What the plugin server's dispatch and its broadcaster share: their log
// lines, and a message's bytes and type as it goes out. Thread-safe.

#include <optional>
#include <string>

#include "platform/log.h"
#include "plugins/plugin_application.h"

namespace voxlet::plugin_wire {

void pluginLog(LogLevel level, const std::string& message);
// Null (and logged) for a message that cannot be serialised.
std::optional<std::string> serialized(const PluginJson& message);
// The message's "type", or "unknown".
std::string typeOf(const PluginJson& message);

}  // namespace voxlet::plugin_wire
