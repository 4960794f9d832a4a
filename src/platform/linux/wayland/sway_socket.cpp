#include "platform/linux/wayland/sway_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace voxlet {

namespace {

struct Candidate {
  std::string path;
  uid_t uid;
  pid_t pid;
};

// sway-ipc.<uid>.<pid>.sock
std::optional<Candidate> parseName(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const std::string prefix = "sway-ipc.", suffix = ".sock";
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dot = middle.find('.');
  if (dot == std::string::npos) return std::nullopt;
  unsigned long uid = 0;
  long pid = 0;
  const char* begin = middle.data();
  if (std::from_chars(begin, begin + dot, uid).ptr != begin + dot) return std::nullopt;
  if (std::from_chars(begin + dot + 1, begin + middle.size(), pid).ptr != begin + middle.size() || pid <= 0)
    return std::nullopt;
  return Candidate{file.string(), static_cast<uid_t>(uid), static_cast<pid_t>(pid)};
}

bool isSocketOwnedBy(const std::string& path, uid_t uid) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == uid;
}

// Who listens on the socket at `path`, as the kernel recorded it when that
// process listened. Never waits: a listener that does not accept at once
// is nobody we talk to.
std::optional<ucred> listenerOf(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<ucred> result;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials)
    result = credentials;
  ::close(fd);
  return result;
}

bool listensThere(const std::string& path, pid_t pid, uid_t uid) {
  const auto listener = listenerOf(path);
  return listener && listener->pid == pid && listener->uid == uid;
}

// A running sway of `uid` (its name and the owner of its /proc entry).
bool isSwayOf(pid_t pid, uid_t uid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0 || info.st_uid != uid) return false;
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "sway";
}

// A socket whose path came from elsewhere (sway's own answer): it counts on
// the same terms as one found by its name, by who listens on it.
bool isTrustedListener(const std::string& path, const SwaySocketSearch& search) {
  const auto listener = listenerOf(path);
  if (!listener || !isSocketOwnedBy(path, listener->uid)) return false;
  if (listener->pid == search.compositorPid && listener->uid == search.compositorUid) return true;
  return listener->uid == search.ownUid && isSwayOf(listener->pid, search.ownUid);
}

}  // namespace

std::optional<FoundSwaySocket> findSwaySocket(const SwaySocketSearch& search) {
  if (!search.swaysock.empty()) return FoundSwaySocket{search.swaysock, "SWAYSOCK"};
  if (search.askSway) {
    std::string answer = search.askSway();
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
    // NOTE: sway answers from SWAYSOCK or I3SOCK when set, else from a look
    // at the runtime folder; a path from there is checked like the scan's.
    if (!answer.empty() && isTrustedListener(answer, search)) return FoundSwaySocket{answer, "sway --get-socketpath"};
  }
  // The runtime folder, and the compositor's own when the display is named by path.
  std::vector<std::filesystem::path> folders;
  if (!search.runtimeDir.empty()) folders.emplace_back(search.runtimeDir);
  if (!search.waylandDisplay.empty() && search.waylandDisplay.front() == '/')
    folders.push_back(std::filesystem::path(search.waylandDisplay).parent_path());
  std::optional<FoundSwaySocket> ofThisUser;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      auto candidate = parseName(entry.path());
      if (!candidate || !isSocketOwnedBy(candidate->path, candidate->uid)) continue;
      if (candidate->pid == search.compositorPid && candidate->uid == search.compositorUid &&
          listensThere(candidate->path, candidate->pid, candidate->uid))
        return FoundSwaySocket{candidate->path,
                               "the IPC socket of the compositor (sway, pid " + std::to_string(candidate->pid) + ")"};
      if (!ofThisUser && candidate->uid == search.ownUid && isSwayOf(candidate->pid, search.ownUid) &&
          listensThere(candidate->path, candidate->pid, candidate->uid))
        ofThisUser = FoundSwaySocket{candidate->path,
                                     "the IPC socket of this user's sway (pid " + std::to_string(candidate->pid) + ")"};
    }
  }
  return ofThisUser;
}

}  // namespace voxlet
