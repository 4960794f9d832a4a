#include "model_archive_fixtures.h"

#include <filesystem>
#include <stdexcept>

#include "platform/files.h"
#include "platform/process.h"
#include "temp_home.h"

namespace voxlet::testing {

namespace fs = std::filesystem;

std::string makeModelArchive(const std::map<std::string, std::string>& files) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  std::vector<std::string> argv = {"/usr/bin/tar", "-czf", (dir.path() / "a.tar.gz").string(), "-C", root.string()};
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    if (!writeFileAtomically(root / path, content).ok()) throw std::runtime_error("cannot write fixture file");
    argv.push_back(path);
  }
  auto made = Process::run(argv);
  if (!made.ok() || made->exitCode != 0) throw std::runtime_error("tar could not build the fixture");
  auto bytes = readFile(dir.path() / "a.tar.gz");
  if (!bytes.ok()) throw std::runtime_error("cannot read the fixture archive");
  return *bytes;
}

std::string makeHostileArchive(const std::string& top, HostileMember kind, const std::string& name,
                               const std::string& target) {
  TempDir dir;
  const fs::path out = dir.path() / "h.tar.gz";
  const char* kindName = kind == HostileMember::parentPath     ? "file"
                         : kind == HostileMember::absolutePath ? "file"
                         : kind == HostileMember::symlink      ? "symlink"
                                                               : "hardlink";
  const std::string script = R"PY(
import io, sys, tarfile
out, top, kind, name, target = sys.argv[1:6]
with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as t:
    def add(member_name, data):
        info = tarfile.TarInfo(member_name); info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    d = tarfile.TarInfo(top); d.type = tarfile.DIRTYPE; d.mode = 0o755; t.addfile(d)
    add(top + "/ok.txt", b"ok")
    if kind == "file":
        add(name, b"escaped")
    else:
        info = tarfile.TarInfo(name)
        info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
        info.linkname = target
        t.addfile(info)
)PY";
  auto made = Process::run({"python3", "-c", script, out.string(), top, kindName, name, target});
  if (!made.ok() || made->exitCode != 0) throw std::runtime_error("python could not build the hostile fixture");
  auto bytes = readFile(out);
  if (!bytes.ok()) throw std::runtime_error("cannot read the hostile archive");
  return *bytes;
}

}  // namespace voxlet::testing
