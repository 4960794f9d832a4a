#pragma once
// Where sway's IPC socket is when SWAYSOCK is not set (an app started by an
// autostart entry, another session's terminal, a systemd user unit without
// the variable): as swaymsg looks for it, then the socket sway names after
// itself, sway-ipc.<uid>.<pid>.sock, in the runtime folder. A socket counts
// only when the process listening on it is the compositor this process draws
// on (its pid and uid from the Wayland socket's peer) or a running sway of
// this user, and its file is owned by that same user: a name and an owner
// are no proof, any process of that user can make a socket so named. The
// path that `sway --get-socketpath` answers is held to the same test.
//
// Any thread; reads the file system and /proc.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace voxlet {

struct SwaySocketSearch {
  std::string swaysock;        // $SWAYSOCK
  std::string runtimeDir;      // $XDG_RUNTIME_DIR
  std::string waylandDisplay;  // $WAYLAND_DISPLAY: a name in runtimeDir, or a path
  pid_t compositorPid = 0;     // 0: unknown
  uid_t compositorUid = static_cast<uid_t>(-1);
  uid_t ownUid = 0;
  // What `sway --get-socketpath` prints (nothing when it fails).
  std::function<std::string()> askSway;
};

struct FoundSwaySocket {
  std::string path;
  std::string source;  // for the log line: where it came from

  bool operator==(const FoundSwaySocket&) const = default;
};

std::optional<FoundSwaySocket> findSwaySocket(const SwaySocketSearch& search);

}  // namespace voxlet
