#pragma once
// Replaces a model (a file or a folder) so that a kill at any moment leaves
// a whole one: the old model is renamed aside (".<name>.previous" beside it),
// the new one renamed in, and only then the old one deleted. The next start
// calls recoverReplacedModel(): an old model left aside goes back when no
// new one reached the name, and is deleted when one did.
//
// Blocking; the replacement must be on the target's file system.

#include <filesystem>

#include "platform/result.h"

namespace voxlet {

std::filesystem::path replacedModelAside(const std::filesystem::path& target);

Status replaceModel(const std::filesystem::path& replacement, const std::filesystem::path& target);

void recoverReplacedModel(const std::filesystem::path& target);

}  // namespace voxlet
