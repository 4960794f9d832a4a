#pragma once
// Where the system keeps its files. Everything derives from $HOME at the time
// of the call, so tests point HOME at a temporary folder.

#include <filesystem>

#include "platform/result.h"

namespace voxlet::paths {

std::filesystem::path homeDirectory();
std::filesystem::path voxletDirectory();  // ~/.voxlet
// Makes ~/.voxlet the user's alone: creates it 0700 when missing, and
// otherwise takes group and other access away from it and from the files
// and folders directly in it (an older version made them readable by every
// local user), logging each one it changes. Run at start, before any store
// opens its file.
Status ensureVoxletDirectory();
std::filesystem::path modelsDirectory();  // ~/.voxlet/models
// Per-user scratch folder for copies of clipboard images and screenshots:
// $XDG_RUNTIME_DIR/voxlet, else ~/.voxlet/scratch (created 0700).
std::filesystem::path scratchDirectory();

}  // namespace voxlet::paths
