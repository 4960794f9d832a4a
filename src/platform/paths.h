#pragma once
// Where the system keeps its files. Everything derives from $HOME at the time
// of the call, so tests point HOME at a temporary folder.

#include <filesystem>

namespace voxlet::paths {

std::filesystem::path homeDirectory();
std::filesystem::path voxletDirectory();  // ~/.voxlet
std::filesystem::path modelsDirectory();  // ~/.voxlet/models
// Per-user scratch folder for copies of clipboard images and screenshots:
// $XDG_RUNTIME_DIR/voxlet, else ~/.voxlet/scratch (created 0700).
std::filesystem::path scratchDirectory();

}  // namespace voxlet::paths
