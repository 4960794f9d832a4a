#include "models/model_replacement.h"

#include "models/crash_points.h"
#include "platform/log.h"

namespace voxlet {

namespace fs = std::filesystem;

fs::path replacedModelAside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".previous");
}

Status replaceModel(const fs::path& replacement, const fs::path& target) {
  recoverReplacedModel(target);
  const fs::path aside = replacedModelAside(target);
  std::error_code ec;
  const bool hadOld = fs::exists(fs::symlink_status(target, ec));
  if (hadOld) {
    fs::rename(target, aside, ec);
    if (ec) return Error("Cannot move " + target.filename().string() + " aside: " + ec.message());
  }
  crash_points::reached("old model aside");
  fs::rename(replacement, target, ec);
  if (ec) {
    const std::string cause = ec.message();
    std::error_code ignored;
    if (hadOld) fs::rename(aside, target, ignored);
    return Error("Cannot move " + target.filename().string() + " into place: " + cause);
  }
  crash_points::reached("new model in");
  fs::remove_all(aside, ec);
  return Status::success();
}

void recoverReplacedModel(const fs::path& target) {
  const fs::path aside = replacedModelAside(target);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(aside, ec))) return;
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(aside, ec);
    return;
  }
  fs::rename(aside, target, ec);
  log(LogLevel::WARN, LogCategory::Bootstrap,
      ec ? "Cannot put back " + target.string() + " after an interrupted replacement: " + ec.message()
         : "Put back " + target.string() + " after an interrupted replacement");
}

}  // namespace voxlet
