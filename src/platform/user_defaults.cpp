#include "platform/user_defaults.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {
namespace {
std::atomic<UserDefaults*> gStandard{nullptr};

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}
}  // namespace

// Writes snapshots of the domain to its file, the newest only: a snapshot
// older than the one on disk is dropped, whichever thread comes last.
struct UserDefaults::FileWriter {
  std::filesystem::path file;
  std::mutex mutex;
  std::uint64_t written = 0;

  void write(const std::string& text, std::uint64_t version) {
    std::lock_guard lock(mutex);
    if (version <= written) return;
    written = version;
    if (auto s = ensureDirectory(file.parent_path()); !s.ok()) {
      log(LogLevel::ERROR, LogCategory::Settings, "Failed to save user defaults: " + s.error().message);
      return;
    }
    if (auto s = writeFileAtomically(file, text, 0600); !s.ok())
      log(LogLevel::ERROR, LogCategory::Settings, "Failed to save user defaults: " + s.error().message);
  }
};

UserDefaults::UserDefaults() = default;

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  writer_ = std::make_shared<FileWriter>();
  writer_->file = *file_;
  load();
}

UserDefaults::~UserDefaults() {
  *alive_ = nullptr;
  stopCoalescingWrites();
}

void UserDefaults::coalesceWrites(MainExecutor& timers, Executor& writer, Duration delay) {
  std::lock_guard lock(mutex_);
  timers_ = &timers;
  writeOn_ = &writer;
  delay_ = delay;
}

void UserDefaults::stopCoalescingWrites() {
  {
    std::lock_guard lock(mutex_);
    settle_.cancel();
    timers_ = nullptr;
    writeOn_ = nullptr;
  }
  flush();
}

void UserDefaults::flush() {
  if (!writer_) return;
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    settle_.cancel();
    text = persisted_.dump(2);
    version = version_;
  }
  writer_->write(text, version);
}

void UserDefaults::writeSettled() {
  std::lock_guard lock(mutex_);
  if (!writeOn_) return;  // flushed and stopped meanwhile
  writeOn_->post([writer = writer_, text = persisted_.dump(2), version = version_] { writer->write(text, version); });
}

std::filesystem::path UserDefaults::defaultFile() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) base = xdg;
  else base = paths::homeDirectory() / ".config";
  return base / "voxlet" / "defaults.json";
}

UserDefaults& UserDefaults::standard() {
  if (UserDefaults* d = gStandard.load()) return *d;
  static UserDefaults fallback(defaultFile());
  UserDefaults* expected = nullptr;
  gStandard.compare_exchange_strong(expected, &fallback);
  return *gStandard.load();
}

void UserDefaults::setStandard(UserDefaults* defaults) { gStandard.store(defaults); }

void UserDefaults::load() {
  std::error_code ec;
  // NOTE: only a file known to be absent starts empty; one whose presence
  // could not be told is read like any other, and a read that fails keeps it.
  if (!std::filesystem::exists(*file_, ec) && !ec) return;
  auto text = readFile(*file_);
  if (!text.ok()) {
    // NOTE: a read that failed says nothing about the file's content: it is
    // neither set aside nor written over, and this session's changes live in
    // memory only.
    writer_.reset();
    loadProblem_ = StoredFileProblem{*file_, std::nullopt, text.error().message};
    log(LogLevel::ERROR, LogCategory::Settings,
        "User defaults file " + file_->string() + " could not be read (" + text.error().message +
            "); it is left as it is and settings changed now are not saved");
    return;
  }
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    persisted_ = std::move(parsed);
    return;
  }
  const std::string damage = parsed.is_discarded() ? "it is not valid JSON" : "it is not a JSON object";
  // Keep the user's file for inspection instead of writing over it; an
  // earlier one set aside stays too.
  auto backup = setFileAside(*file_);
  if (!backup.ok()) {
    writer_.reset();
    loadProblem_ = StoredFileProblem{*file_, std::nullopt, damage};
    log(LogLevel::ERROR, LogCategory::Settings,
        "User defaults file " + file_->string() + " is unreadable and could not be set aside (" +
            backup.error().message + "); it is left as it is and settings changed now are not saved");
    return;
  }
  loadProblem_ = StoredFileProblem{*file_, *backup, damage};
  log(LogLevel::ERROR, LogCategory::Settings,
      "User defaults file " + file_->string() + " is unreadable; moved to " + backup->string() +
          " and starting from defaults");
}

void UserDefaults::persistLocked() {
  if (!writer_) return;
  ++version_;
  if (!timers_) {
    writer_->write(persisted_.dump(2), version_);
    return;
  }
  settle_.cancel();
  std::weak_ptr<UserDefaults*> alive = alive_;
  settle_ = timers_->postAfter(delay_, [alive] {
    auto self = alive.lock();
    if (self && *self) (*self)->writeSettled();
  });
}

void UserDefaults::registerDefaults(const nlohmann::json& values) {
  if (!values.is_object()) return;
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : values.items()) registered_[key] = value;
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = persisted_.find(key); it != persisted_.end()) return *it;
  if (auto it = registered_.find(key); it != registered_.end()) return *it;
  return std::nullopt;
}

bool UserDefaults::hasPersistedValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return persisted_.contains(key);
}

bool UserDefaults::coerceBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    std::string_view s = trimLeft(v.get_ref<const std::string&>());
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    while (!s.empty() && s.front() == '0') s.remove_prefix(1);
    if (s.empty()) return false;
    const char c = s.front();
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return false;
}

double UserDefaults::coerceDouble(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(d)) return 0.0;
    return d;
  }
  return 0.0;
}

int64_t UserDefaults::coerceInteger(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = coerceDouble(v);
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

std::optional<std::string> UserDefaults::coerceString(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  auto v = object(key);
  return v ? coerceBool(*v) : false;
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
  auto v = object(key);
  return v ? coerceInteger(*v) : 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  auto v = object(key);
  return v ? coerceDouble(*v) : 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto v = object(key);
  return v ? coerceString(*v) : std::nullopt;
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    persisted_[key] = std::move(value);
    persistLocked();
  }
  changed.notify(key);
}

void UserDefaults::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (persisted_.erase(key) == 0) return;
    persistLocked();
  }
  changed.notify(key);
}

}  // namespace voxlet
