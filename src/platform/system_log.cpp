#include "platform/system_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/paths.h"

namespace voxlet {
namespace {

// journald takes datagrams of a few hundred kilobytes; a log line never needs more.
constexpr size_t kMaxJournalMessage = 64 * 1024;

int priorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return 7;
    case LogLevel::INFO: return 6;
    case LogLevel::WARN: return 4;
    case LogLevel::ERROR: return 3;
  }
  return 6;
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
  }
  return "INFO";
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.empty() || p.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, p.data(), p.size());
  return true;
}

}  // namespace

// --- journal ------------------------------------------------------------------

std::unique_ptr<JournalLogWriter> JournalLogWriter::connect(const std::filesystem::path& socketPath) {
  sockaddr_un address;
  if (!fillAddress(socketPath, address)) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<JournalLogWriter>(new JournalLogWriter(fd));
}

JournalLogWriter::~JournalLogWriter() { ::close(fd_); }

std::string JournalLogWriter::datagram(LogLevel level, std::string_view line, int pid) {
  if (line.size() > kMaxJournalMessage) line = line.substr(0, kMaxJournalMessage);
  std::string d;
  d.reserve(line.size() + 96);
  d += "PRIORITY=";
  d += std::to_string(priorityOf(level));
  d += "\nSYSLOG_IDENTIFIER=";
  d += kIdentifier;
  d += "\nSYSLOG_PID=";
  d += std::to_string(pid);
  // The binary-safe form: a line break inside the message stays in it.
  d += "\nMESSAGE\n";
  uint64_t size = line.size();
  for (int i = 0; i < 8; ++i) d += static_cast<char>((size >> (8 * i)) & 0xff);
  d += line;
  d += '\n';
  return d;
}

void JournalLogWriter::write(LogLevel level, std::string_view line) {
  const std::string d = datagram(level, line, static_cast<int>(::getpid()));
  // A full or restarting journal drops the line; the app never waits for it.
  (void)::send(fd_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::string JournalLogWriter::destination() const {
  return std::string("the systemd journal (journalctl --user -t ") + kIdentifier + ")";
}

// --- file ---------------------------------------------------------------------

FileLogWriter::FileLogWriter(std::filesystem::path file, uintmax_t capBytes) : file_(std::move(file), capBytes) {}

std::filesystem::path FileLogWriter::defaultFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base = (state && *state == '/') ? std::filesystem::path(state)
                                                        : paths::homeDirectory() / ".local" / "state";
  return base / "voxlet" / "voxlet.log";
}

void FileLogWriter::write(LogLevel level, std::string_view line) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[48];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string text(stamp, n);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
  text += ms;
  text += ' ';
  text += levelName(level);
  text += ' ';
  text += line;
  text += '\n';

  std::call_once(folderMade_, [this] {
    std::error_code ec;
    const auto folder = file_.path().parent_path();
    if (!std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      ::chmod(folder.c_str(), 0700);
    }
  });
  (void)file_.append(text);
}

std::unique_ptr<SystemLogWriter> makeSystemLogWriter() {
  if (auto journal = JournalLogWriter::connect()) return journal;
  return std::make_unique<FileLogWriter>(FileLogWriter::defaultFile());
}

}  // namespace voxlet
