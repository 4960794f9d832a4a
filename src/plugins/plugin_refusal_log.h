#pragma once
// What the plugin server refused at its door, counted between two log lines:
// peers held by other users or by no process, peers whose owner could not be
// looked up, handshakes from refused origins, and peers beyond the most
// connections. Another local user or a web page can open connections as fast
// as it likes; one line a minute keeps them from pushing the user's own lines
// out of the log.
//
// Thread-safe: the listener's thread counts, the main thread takes the line.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/result.h"

namespace voxlet {

class PluginRefusalLog {
 public:
  // Each returns true for the first refusal since the last line was taken:
  // the caller then arranges for the next line.
  bool notePeer(const Result<std::optional<uint32_t>>& owner);
  bool noteOrigin(const std::optional<std::string>& origin);
  // A peer closed because the most connections were open.
  bool noteTurnedAway();

  // The line for what was counted since the last one, and a fresh count;
  // nothing when nothing was refused.
  std::optional<std::string> takeSummary();

  // Named in a line at most, so that one line stays short.
  static constexpr size_t kListedUsers = 8;
  static constexpr size_t kListedOrigins = 4;
  static constexpr size_t kOriginCharacters = 100;

 private:
  bool counted();  // with mutex_ held

  std::mutex mutex_;
  // All guarded by mutex_.
  size_t otherUsers_ = 0;
  std::set<uint32_t> users_;
  bool moreUsers_ = false;  // users that did not fit the line
  size_t unheld_ = 0;
  size_t unknown_ = 0;
  std::string lookupError_;  // the first of the period
  size_t origins_ = 0;
  size_t turnedAway_ = 0;
  std::set<std::string> originsSeen_;
  bool moreOrigins_ = false;
  bool pending_ = false;
};

}  // namespace voxlet
