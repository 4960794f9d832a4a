#include "plugins/plugin_refusal_log.h"

#include <utility>
#include <vector>

namespace voxlet {
namespace {

// Adds `value` unless the set is full; true when it had to be left out.
template <typename T>
bool keep(std::set<T>& values, const T& value, size_t most) {
  if (values.count(value)) return false;
  if (values.size() >= most) return true;
  values.insert(value);
  return false;
}

template <typename T, typename Show>
std::string listed(const std::set<T>& values, bool more, Show show) {
  std::string text;
  for (const T& value : values) text += (text.empty() ? "" : ", ") + show(value);
  return more ? text + ", ..." : text;
}

}  // namespace

bool PluginRefusalLog::counted() { return !std::exchange(pending_, true); }

bool PluginRefusalLog::notePeer(const Result<std::optional<uint32_t>>& owner) {
  std::lock_guard lock(mutex_);
  if (!owner.ok()) {
    ++unknown_;
    if (lookupError_.empty()) lookupError_ = owner.error().message;
  } else if (!*owner) {
    ++unheld_;
  } else {
    ++otherUsers_;
    if (keep(users_, **owner, kListedUsers)) moreUsers_ = true;
  }
  return counted();
}

bool PluginRefusalLog::noteOrigin(const std::optional<std::string>& origin) {
  std::lock_guard lock(mutex_);
  ++origins_;
  // The cap may cut a UTF-8 sequence; browsers send origins in ASCII.
  if (keep(originsSeen_, origin.value_or("(none)").substr(0, kOriginCharacters), kListedOrigins)) moreOrigins_ = true;
  return counted();
}

bool PluginRefusalLog::noteTurnedAway() {
  std::lock_guard lock(mutex_);
  ++turnedAway_;
  return counted();
}

std::optional<std::string> PluginRefusalLog::takeSummary() {
  std::lock_guard lock(mutex_);
  pending_ = false;
  const size_t total = otherUsers_ + unheld_ + unknown_ + origins_ + turnedAway_;
  if (total == 0) return std::nullopt;
  std::vector<std::string> parts;
  if (otherUsers_ > 0)
    parts.push_back(std::to_string(otherUsers_) + " from processes of other users (" +
                    listed(users_, moreUsers_,
                           [](uint32_t uid) { return "user " + std::to_string(uid); }) +
                    ")");
  if (unheld_ > 0) parts.push_back(std::to_string(unheld_) + " from sockets no process held any more");
  if (unknown_ > 0) parts.push_back(std::to_string(unknown_) + " whose owner could not be looked up: " + lookupError_);
  if (origins_ > 0)
    parts.push_back(std::to_string(origins_) + " from refused origins (" +
                    listed(originsSeen_, moreOrigins_,
                           [](const std::string& origin) { return origin; }) +
                    ")");
  if (turnedAway_ > 0) parts.push_back(std::to_string(turnedAway_) + " while the most connections were open");
  std::string line = "Refused " + std::to_string(total) + (total == 1 ? " connection" : " connections") +
                     " in the last minute: ";
  for (size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  otherUsers_ = unheld_ = unknown_ = origins_ = turnedAway_ = 0;
  users_.clear();
  originsSeen_.clear();
  lookupError_.clear();
  moreUsers_ = moreOrigins_ = false;
  return line;
}

}  // namespace voxlet
