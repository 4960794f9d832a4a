#pragma once
// Private copies of captured pictures (clipboard image data, screenshots).
// They go to the per-user scratch folder (paths::scratchDirectory(): 0700,
// $XDG_RUNTIME_DIR/voxlet or ~/.voxlet/scratch), never to the shared /tmp,
// each file created exclusively with mode 0600 under the name
// prefix + eight upper-case hexadecimal digits + ".png". A copy goes when
// nothing refers to it any more: its item was left out, skipped or deleted,
// or its recording ended without a paste that took (the context stream and
// the delivery remove it); one a paste named in its "sources:" block stays
// for kScratchKeepTime, so the user can still follow the path, and is swept
// at a later capture.
//
// Thread-safety: callable from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

// Writes `bytes` to a new scratch file; returns its path.
Result<std::filesystem::path> writeScratchFile(std::string_view prefix, std::string_view bytes);

// Copies the file at `source` into a new scratch file; returns its path.
Result<std::filesystem::path> copyToScratchFile(std::string_view prefix, const std::filesystem::path& source);

inline constexpr std::string_view kClipboardScratchPrefix = "voxlet-clip-";
inline constexpr std::string_view kScreenshotScratchPrefix = "voxlet-ss-";
// How long a copy a paste may have named outlives its recording.
inline constexpr std::chrono::hours kScratchKeepTime{24};

// Whether `path` is one of our scratch copies: in the scratch folder, named
// as above with one of the two prefixes.
bool isScratchCopy(const std::filesystem::path& path);

// Removes `path` when it is one of our scratch copies; anything else is
// left alone. Says whether a file went.
bool removeScratchCopy(const std::filesystem::path& path);

// Removes the scratch copies last modified before `before`; answers how many
// went. A link named like a copy is judged by itself (its own time), and
// only the link goes: what it points to is never touched.
size_t sweepScratchCopies(std::filesystem::file_time_type before);

// The scratch copies a rendered export may name, handed from the recording
// to its delivery: they go with their last holder, unless keep() said that a
// write naming them reached the clipboard (the sweep takes those later).
// Thread-safety: keep() on one thread at a time; the end on any thread.
class ScratchCopies {
 public:
  explicit ScratchCopies(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
  ~ScratchCopies();
  ScratchCopies(const ScratchCopies&) = delete;
  ScratchCopies& operator=(const ScratchCopies&) = delete;

  void keep() { kept_ = true; }

 private:
  std::vector<std::filesystem::path> paths_;
  bool kept_ = false;
};

// Eight random upper-case hexadecimal digits (the start of a random UUID).
std::string randomHexTag();

// Reads at most `maxBytes` of the regular file at `path`; fails when the file
// is larger, is not a regular file or cannot be read.
Result<std::string> readFileBounded(const std::filesystem::path& path, std::uint64_t maxBytes);

}  // namespace voxlet
