#pragma once
// Where log lines go besides standard error, so that a user who starts the
// app from a menu can still read them: the systemd journal when its socket
// is there (identifier "voxlet": `journalctl --user -t voxlet`), else a
// size-capped file under $XDG_STATE_HOME/voxlet/ (one older file is kept).
//
// Thread-safe: write() may be called from any thread (the logging routine
// calls it under its own lock anyway).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/capped_log_file.h"
#include "platform/log.h"

namespace voxlet {

// A second destination of the logging routine that also gets the level: a
// SystemLogWriter in the app, a capture in tests. None by default. Returns
// the previous one.
using LevelledLogSink = std::function<void(LogLevel level, std::string_view line)>;
LevelledLogSink setLevelledLogSink(LevelledLogSink sink);

class SystemLogWriter {
 public:
  virtual ~SystemLogWriter() = default;
  virtual void write(LogLevel level, std::string_view line) = 0;
  // Where the lines go, for the start-up line and the README's promise.
  virtual std::string destination() const = 0;
};

// Sends each line as one native-protocol datagram to journald.
class JournalLogWriter final : public SystemLogWriter {
 public:
  static constexpr const char* kDefaultSocket = "/run/systemd/journal/socket";
  static constexpr const char* kIdentifier = "voxlet";

  // Null when no journal listens at `socketPath`.
  static std::unique_ptr<JournalLogWriter> connect(const std::filesystem::path& socketPath = kDefaultSocket);
  ~JournalLogWriter() override;

  void write(LogLevel level, std::string_view line) override;
  std::string destination() const override;

  // The datagram for one line (native protocol; MESSAGE in the binary-safe form).
  static std::string datagram(LogLevel level, std::string_view line, int pid);

 private:
  explicit JournalLogWriter(int fd) : fd_(fd) {}
  int fd_;
};

// Appends time-stamped lines to a file; once it passes the cap it becomes
// "<name>.1" (replacing an older one) and a fresh file starts.
class FileLogWriter final : public SystemLogWriter {
 public:
  static constexpr uintmax_t kDefaultCapBytes = 2 * 1024 * 1024;

  FileLogWriter(std::filesystem::path file, uintmax_t capBytes = kDefaultCapBytes);

  void write(LogLevel level, std::string_view line) override;
  std::string destination() const override { return file_.path().string(); }

  // $XDG_STATE_HOME/voxlet/voxlet.log, $XDG_STATE_HOME defaulting to ~/.local/state.
  static std::filesystem::path defaultFile();

 private:
  CappedLogFile file_;
  std::once_flag folderMade_;
};

// The journal when it is there, else the default file.
std::unique_ptr<SystemLogWriter> makeSystemLogWriter();

}  // namespace voxlet
