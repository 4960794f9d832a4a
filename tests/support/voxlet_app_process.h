#pragma once
// The voxlet binary of this build as a child process with a private home, its
// log read as it runs; XTest key taps; speech fixtures made with espeak-ng.
// For desktop tests and benchmarks inside scripts/desktop-session.sh.
// Header-only (the support library links no toolkit); GUI thread only.

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/x11_includes.h"
#include "platform/process.h"
#include "support/test_paths.h"

namespace voxlet::testing {

class VoxletAppProcess {
 public:
  ~VoxletAppProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }

  // `unset`: variables of the session the app does not get (as when it is
  // started outside the compositor's own environment); `set`: ones it gets
  // in place of the session's.
  bool start(const std::filesystem::path& home, const std::vector<QString>& unset = {},
             const std::vector<std::pair<QString, QString>>& set = {}) {
    auto env = QProcessEnvironment::systemEnvironment();
    for (const auto& name : unset) env.remove(name);
    for (const auto& [name, value] : set) env.insert(name, value);
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    env.remove("VOXLET_TARGET_APP");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");  // toolkit libraries keep allocations until exit
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QString::fromStdString((binaryDir() / "src" / "voxlet").string()), {});
    return process_.waitForStarted(5000);
  }

  // Waits until the log, from `from` on, holds `fragment`; returns the first
  // line containing it.
  std::optional<std::string> waitFor(const std::string& fragment,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60), size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      log_ += process_.readAll().toStdString();
      if (auto at = log_.find(fragment, from); at != std::string::npos) {
        const auto begin = log_.rfind('\n', at);
        const size_t first = begin == std::string::npos ? 0 : begin + 1;
        const auto end = log_.find('\n', at);
        return log_.substr(first, (end == std::string::npos ? log_.size() : end) - first);
      }
      if (std::chrono::steady_clock::now() > deadline || process_.state() == QProcess::NotRunning) return std::nullopt;
      process_.waitForReadyRead(20);
    }
  }

  // Waits until the sound server holds a record stream of this process: a
  // monitor source carries only the audio played after the stream connected.
  // With a `source`, the stream must record from that source.
  bool waitForCaptureStream(std::chrono::milliseconds timeout = std::chrono::seconds(20), const std::string& source = {}) {
    const std::string owner = "application.process.id = \"" + std::to_string(process_.processId()) + "\"";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto outputs = Process::run({"pactl", "list", "source-outputs"});
      if (outputs.ok() && outputs->exitCode == 0 && outputs->standardOutput.find(owner) != std::string::npos &&
          (source.empty() || recordedSource(outputs->standardOutput, owner) == source))
        return true;
      if (std::chrono::steady_clock::now() > deadline || process_.state() == QProcess::NotRunning) return false;
      process_.waitForReadyRead(50);
      log_ += process_.readAll().toStdString();
    }
  }

  // The name of the source the stream of `owner` in `outputs` (pactl's
  // long listing) records from; empty when it cannot be told.
  static std::string recordedSource(const std::string& outputs, const std::string& owner) {
    const size_t ownerAt = outputs.find(owner);
    const size_t blockAt = outputs.rfind("Source Output #", ownerAt);
    if (ownerAt == std::string::npos || blockAt == std::string::npos) return {};
    const size_t sourceAt = outputs.find("\tSource: ", blockAt);
    if (sourceAt == std::string::npos || sourceAt > ownerAt) return {};
    const size_t indexAt = sourceAt + 9;
    const std::string index = outputs.substr(indexAt, outputs.find('\n', indexAt) - indexAt);
    auto sources = Process::run({"pactl", "list", "short", "sources"});
    if (!sources.ok() || sources->exitCode != 0) return {};
    std::istringstream lines(sources->standardOutput);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, name;
      if (fields >> id >> name && id == index) return name;
    }
    return {};
  }

  // Asks the process to quit (SIGTERM); its exit code, or -1 when it had to be killed.
  int terminate() {
    process_.terminate();
    // A sanitized build on a machine whose every core is busy may take many
    // seconds to wind down.
    if (!process_.waitForFinished(30000)) {
      process_.kill();
      process_.waitForFinished(3000);
      return -1;
    }
    log_ += process_.readAll().toStdString();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

  // Ends the process at once (SIGKILL), as the out-of-memory killer or a
  // crash would: nothing of it runs after.
  void kill() {
    process_.kill();
    process_.waitForFinished(10000);
    log_ += process_.readAll().toStdString();
  }

  // Waits for the process to end on its own; its exit code, or none when it
  // still runs after `timeout` or crashed.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const bool ended = process_.waitForFinished(static_cast<int>(timeout.count()));
    log_ += process_.readAll().toStdString();
    if (!ended || process_.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return process_.exitCode();
  }

  const std::string& log() const { return log_; }
  long pid() const { return static_cast<long>(process_.processId()); }

 private:
  QProcess process_;
  std::string log_;
};

// Presses and releases the key of `keysym` ("Super_R") through XTest.
inline void tapKey(const char* keysym) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const auto code = XKeysymToKeycode(d, XStringToKeysym(keysym));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

// `text` spoken by espeak-ng into a 16 kHz mono 16-bit WAV at `wav`, padded
// with silence or cut to `seconds` when given.
inline bool writeSpeechWav(const std::filesystem::path& wav, const std::string& text,
                           std::optional<double> seconds = std::nullopt) {
  const auto raw = wav.parent_path() / (wav.stem().string() + ".raw.wav");
  auto say = Process::run({"espeak-ng", "-w", raw.string(), text});
  if (!say.ok() || say->exitCode != 0) return false;
  std::vector<std::string> sox = {"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "vol", "0.9"};
  if (seconds) {
    const std::string length = std::to_string(*seconds);
    for (const char* arg : {"pad", "0", "30", "trim", "0"}) sox.emplace_back(arg);
    sox.push_back(length);
  }
  auto conv = Process::run(sox);
  std::filesystem::remove(raw);
  return conv.ok() && conv->exitCode == 0;
}

}  // namespace voxlet::testing
