#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

namespace voxlet::testing {
namespace {
std::filesystem::path makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "voxlet-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::optional<std::string> getEnv(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

TempHome::TempHome() : path_(makeTempDir()), oldHome_(getEnv("HOME")), oldConfig_(getEnv("XDG_CONFIG_HOME")) {
  ::setenv("HOME", path_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
}

TempHome::~TempHome() {
  restore("HOME", oldHome_);
  restore("XDG_CONFIG_HOME", oldConfig_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace voxlet::testing
