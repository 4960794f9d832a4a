#pragma once
// Builds small gzip-compressed tar archives for tests of model downloads:
// a well-formed model archive from a list of files, and hostile ones whose
// single member escapes the target folder or is a link.

#include <map>
#include <string>

namespace voxlet::testing {

// Files (relative path → content) packed with /usr/bin/tar; folders are
// created as needed. Returns the archive's bytes.
std::string makeModelArchive(const std::map<std::string, std::string>& files);

enum class HostileMember { parentPath, absolutePath, symlink, hardlink };
// An archive holding "<top>/ok.txt" and one hostile member named `name`
// (for links: a link called `name` pointing at `target`). Built with Python's
// tarfile, which writes such members as asked.
std::string makeHostileArchive(const std::string& top, HostileMember kind, const std::string& name,
                               const std::string& target = "/etc/passwd");

}  // namespace voxlet::testing
