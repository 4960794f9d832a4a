#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/log.h"

namespace voxlet::paths {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path voxletDirectory() { return homeDirectory() / ".voxlet"; }
std::filesystem::path modelsDirectory() { return voxletDirectory() / "models"; }

namespace {

// Takes group and other access away from `path` (never following a link);
// logs when it changed anything.
void restrictToOwner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return;
  char was[8];
  std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  log(LogLevel::INFO, LogCategory::App, "Restricted " + path.string() + " to its owner (was " + was + ")");
}

}  // namespace

Status ensureVoxletDirectory() {
  const std::filesystem::path folder = voxletDirectory();
  VOXLET_TRY_STATUS(ensureDirectory(folder));
  restrictToOwner(folder);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) restrictToOwner(entry.path());
  return Status::success();
}

std::filesystem::path scratchDirectory() {
  std::filesystem::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    dir = std::filesystem::path(runtime) / "voxlet";
  else
    dir = voxletDirectory() / "scratch";
  (void)ensureDirectory(dir);
  return dir;
}

}  // namespace voxlet::paths
