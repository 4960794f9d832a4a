#pragma once
// The text of a dictation of the voxlet binary, read from its history: the
// log gives only its length (without debug logging). For desktop tests and
// benchmarks; GUI thread only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/history_store.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"

namespace voxlet::testing {

// Waits until the app running with `home` has completed a history row (from
// the log's `from` on), then returns the newest row's text.
inline std::optional<std::string> completedDictation(VoxletAppProcess& voxlet, const std::filesystem::path& home,
                                                     size_t from = 0,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  if (!voxlet.waitFor("Updated status to completed", timeout, from)) return std::nullopt;
  VirtualTimeExecutor main;
  HistoryStore history(main, home / ".voxlet" / "history.sqlite", &main);
  const auto records = history.records().get();
  if (records.empty() || records.front()->status != TranscriptionStatus::completed) return std::nullopt;
  return records.front()->correctedText;
}

}  // namespace voxlet::testing
