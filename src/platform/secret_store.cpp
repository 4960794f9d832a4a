#include "platform/secret_store.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/paths.h"

namespace voxlet {
namespace {
Result<nlohmann::json> loadSecrets(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return nlohmann::json::object();
  auto text = readFile(file);
  if (!text.ok()) return text.error();
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Error("Secret file " + file.string() + " is unreadable");
  return parsed;
}
}  // namespace

FileSecretStore::FileSecretStore() : file_(paths::voxletDirectory() / "secrets.json") {}
FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<std::optional<std::string>> FileSecretStore::read(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto all = VOXLET_TRY(loadSecrets(file_));
  auto it = all.find(key);
  if (it == all.end() || !it->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(it->get<std::string>());
}

Status FileSecretStore::write(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  auto all = VOXLET_TRY(loadSecrets(file_));
  all[key] = value;
  VOXLET_TRY_STATUS(ensureDirectory(file_.parent_path()));
  return writeFileAtomically(file_, all.dump(), 0600);
}

Status FileSecretStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto all = VOXLET_TRY(loadSecrets(file_));
  if (all.erase(key) == 0) return Status::success();
  return writeFileAtomically(file_, all.dump(), 0600);
}

Result<std::optional<std::string>> MemorySecretStore::read(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::write(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  return Status::success();
}

Status MemorySecretStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  return Status::success();
}

}  // namespace voxlet
