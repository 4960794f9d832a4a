#include "models/archive_extractor.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

#include "platform/log.h"
#include "platform/process.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTar = "/usr/bin/tar";

Error tarFailed(int exitCode) {
  return Error("tar extraction failed (exit " + std::to_string(exitCode) + ")", kArchiveTarFailed);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The member path without leading "./" parts; nullopt when it must be refused.
std::optional<fs::path> safeMemberPath(const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path relative;
  for (const auto& part : fs::path(name)) {
    const std::string p = part.string();
    if (p == "..") return std::nullopt;
    if (p == "." || p.empty()) continue;
    relative /= part;
  }
  return relative;
}

}  // namespace

Status extractModelArchive(const fs::path& archive, const fs::path& modelsDirectory, const std::string& topFolder) {
  // GNU tar lists one member per line (unusual characters escaped) in both
  // forms; the long form gives each member's type.
  auto names = Process::run({kTar, "-tzf", archive.string()});
  if (!names.ok()) return names.error();
  if (names->exitCode != 0) return tarFailed(names->exitCode);
  auto verbose = Process::run({kTar, "-tzvf", archive.string()});
  if (!verbose.ok()) return verbose.error();
  if (verbose->exitCode != 0) return tarFailed(verbose->exitCode);

  const auto memberNames = lines(names->standardOutput);
  const auto memberLines = lines(verbose->standardOutput);
  if (memberNames.size() != memberLines.size())
    return Error("Archive refused: its member list could not be read", kArchiveUnsafeMember);
  bool hasTopFolder = false;
  for (size_t i = 0; i < memberNames.size(); ++i) {
    const char type = memberLines[i].empty() ? '?' : memberLines[i][0];
    const auto path = safeMemberPath(memberNames[i]);
    if (!path || (type != '-' && type != 'd')) {
      log(LogLevel::ERROR, LogCategory::Bootstrap, "Archive member refused: " + memberNames[i]);
      return Error("Archive refused: unsafe member \"" + memberNames[i] + "\"", kArchiveUnsafeMember);
    }
    if (!path->empty() && path->begin()->string() == topFolder) hasTopFolder = true;
  }
  if (!hasTopFolder) return Error("Model files not found after extraction", kArchiveTopFolderMissing);

  std::string pattern = (modelsDirectory / ".extract-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return Error("Cannot create a folder in " + modelsDirectory.string(), kArchiveTarFailed);
  const fs::path staging = pattern;
  auto cleanUp = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };

  auto extracted = Process::run({kTar, "-xzf", archive.string(), "-C", staging.string(), "--no-same-owner"});
  if (!extracted.ok()) {
    cleanUp();
    return extracted.error();
  }
  if (extracted->exitCode != 0) {
    cleanUp();
    return tarFailed(extracted->exitCode);
  }

  const fs::path unpacked = staging / topFolder;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(unpacked, ec))) {
    cleanUp();
    return Error("Model files not found after extraction", kArchiveTopFolderMissing);
  }
  const fs::path destination = modelsDirectory / topFolder;
  if (fs::exists(fs::symlink_status(destination, ec))) {
    // Moved aside first so the new folder appears in one rename.
    fs::rename(destination, staging / (".previous-" + topFolder), ec);
    if (ec) {
      cleanUp();
      return Error("Cannot replace " + destination.string() + ": " + ec.message(), kArchiveTarFailed);
    }
  }
  fs::rename(unpacked, destination, ec);
  if (ec) {
    const std::string text = ec.message();
    std::error_code ignored;
    fs::rename(staging / (".previous-" + topFolder), destination, ignored);
    cleanUp();
    return Error("Cannot move " + topFolder + " into place: " + text, kArchiveTarFailed);
  }
  cleanUp();
  return Status::success();
}

}  // namespace voxlet
