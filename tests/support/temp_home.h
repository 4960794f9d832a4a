#pragma once
// Points HOME (and XDG_CONFIG_HOME) at a fresh temporary folder for the
// lifetime of the object and restores them afterwards. Everything under
// ~/.voxlet in a test lands in that folder.

#include <filesystem>
#include <optional>
#include <string>

namespace voxlet::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path voxlet() const { return path_ / ".voxlet"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> oldHome_;
  std::optional<std::string> oldConfig_;
};

// A fresh temporary directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace voxlet::testing
