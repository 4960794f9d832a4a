#pragma once
// Fetches one model file from a URL into a local path. The composition root
// backs it with the download machinery; tests use loopback servers or fakes.
// The destination appears only when the download is complete.

#include <filesystem>
#include <string>

#include "platform/async/task.h"
#include "platform/result.h"

namespace voxlet {

class ModelFileFetcher {
 public:
  virtual ~ModelFileFetcher() = default;
  virtual Task<Status> fetch(std::string url, std::filesystem::path destination) = 0;
};

}  // namespace voxlet
