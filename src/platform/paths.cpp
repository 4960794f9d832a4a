#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"

namespace voxlet::paths {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path voxletDirectory() { return homeDirectory() / ".voxlet"; }
std::filesystem::path modelsDirectory() { return voxletDirectory() / "models"; }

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
