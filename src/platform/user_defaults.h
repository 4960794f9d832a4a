#pragma once
// The user-defaults domain: registered defaults (never persisted) under
// persisted values, with the typed reads the settings rely on:
//   boolForKey     true/false; numbers: non-zero; texts: "YES"/"true"/"1"... (first
//                  significant character Y, y, T, t or a non-zero digit)
//   integerForKey  numbers truncated; Booleans 0/1; texts: leading integer, else 0
//   doubleForKey   numbers; Booleans 0/1; texts: leading number, else 0
//   stringForKey   texts; numbers as their text; anything else: no value
// Stored as one JSON object in a file, rewritten atomically on each set, or,
// once coalesceWrites() is on, once changes settle (a slider drag or typing
// in a text field then costs one write, not one per step). A file that does
// not parse is moved aside to "<file>.bak" ("<file>.bak.2", ... when earlier
// ones are there; logged at ERROR) and the domain starts empty; one that
// cannot be read (or whose presence cannot be told) is left alone and
// nothing is written over it that session. Either is kept in loadProblem().
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/async/executor.h"
#include "platform/files.h"
#include "platform/observable.h"

namespace voxlet {

class UserDefaults {
 public:
  // In-memory domain (tests); nothing is written.
  UserDefaults();
  // Domain backed by `file` (created on first write).
  explicit UserDefaults(std::filesystem::path file);
  // Writes what is still pending.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // From now on a change is live at once, but the file is written `delay`
  // after the last change (a timer on `timers`), by `writer`, never by the
  // thread that made the change. Both executors must outlive the coalescing:
  // stopCoalescingWrites() (or destruction) before they go.
  void coalesceWrites(MainExecutor& timers, Executor& writer,
                      Duration delay = std::chrono::milliseconds(500));
  // Writes the pending changes now, on the calling thread (at quit), and
  // goes back to writing on each change.
  void stopCoalescingWrites();
  // Writes the pending changes now, on the calling thread. A write already
  // queued on the writer for older values is then skipped, never applied over
  // newer ones.
  void flush();

  // $XDG_CONFIG_HOME/voxlet/defaults.json, else ~/.config/voxlet/defaults.json.
  static std::filesystem::path defaultFile();
  // The process-wide domain: the one registered with setStandard, else one on
  // defaultFile() created at first use.
  static UserDefaults& standard();
  static void setStandard(UserDefaults* defaults);

  // Registered values answer for keys that hold nothing persisted.
  void registerDefaults(const nlohmann::json& values);

  std::optional<nlohmann::json> object(const std::string& key) const;
  bool hasPersistedValue(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;

  void set(const std::string& key, nlohmann::json value);
  void remove(const std::string& key);

  // Why the file could not be used at creation, when it could not.
  const std::optional<StoredFileProblem>& loadProblem() const { return loadProblem_; }

  // Emitted with the key after each set/remove, on the writing thread.
  Signal<std::string> changed;

  static bool coerceBool(const nlohmann::json& v);
  static int64_t coerceInteger(const nlohmann::json& v);
  static double coerceDouble(const nlohmann::json& v);
  static std::optional<std::string> coerceString(const nlohmann::json& v);

 private:
  struct FileWriter;
  void load();
  void persistLocked();
  void writeSettled();

  mutable std::mutex mutex_;
  std::shared_ptr<FileWriter> writer_;
  std::uint64_t version_ = 0;  // bumped on each change
  MainExecutor* timers_ = nullptr;
  Executor* writeOn_ = nullptr;
  Duration delay_{};
  TimerHandle settle_;
  std::shared_ptr<UserDefaults*> alive_ = std::make_shared<UserDefaults*>(this);
  std::optional<std::filesystem::path> file_;
  std::optional<StoredFileProblem> loadProblem_;  // set at creation only
  nlohmann::json persisted_ = nlohmann::json::object();
  nlohmann::json registered_ = nlohmann::json::object();
};

}  // namespace voxlet
