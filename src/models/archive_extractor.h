#pragma once
// Unpacks a model archive (gzip-compressed tar) into the models folder with
// /usr/bin/tar, run with an argument vector (no shell):
//  1. the members are listed first; an absolute path, a ".." component or any
//     member that is not a plain file or folder (links, devices) refuses the
//     whole archive;
//  2. it is unpacked into a fresh temporary folder inside the models folder;
//  3. the expected top folder must be there; it then replaces any folder of
//     that name in the models folder by a rename, and the temporary folder goes.
// Nothing lands outside the models folder, and a failed run leaves the
// existing model folder as it was. Blocking; thread-safe.

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace voxlet {

inline constexpr int kArchiveTarFailed = 1;      // "tar extraction failed (exit N)"
inline constexpr int kArchiveUnsafeMember = 2;   // a member was refused
inline constexpr int kArchiveTopFolderMissing = 3;

Status extractModelArchive(const std::filesystem::path& archive, const std::filesystem::path& modelsDirectory,
                           const std::string& topFolder);

}  // namespace voxlet
