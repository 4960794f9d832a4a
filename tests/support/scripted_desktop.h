#pragma once
// Scripted stand-ins for the desktop's pasteboard and workspace, for tests
// that must set exactly what another application copied or which window is
// frontmost. Main thread only, like the real ones.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/pasteboard.h"
#include "platform/desktop/workspace.h"
#include "support/scoped_environment.h"

namespace voxlet::testing {

class ScriptedPasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() const override { return changeCount_; }
  std::vector<PasteboardItem> items() const override { return items_; }
  Task<std::vector<PasteboardItem>> readItems(std::vector<std::string> types) override {
    if (holding_) {
      const Completion<Unit> held = held_;
      co_await held;
    }
    co_return onlyTypes(items_, types);
  }
  void clearContents() override {
    items_.clear();
    ++changeCount_;
    changed.notify();
  }
  PasteboardWrite writeItems(std::vector<PasteboardItem> items) override {
    put(std::move(items));
    return PasteboardWrite::took;
  }

  // What another application's copy looks like: one item with these types.
  void copy(std::vector<std::pair<std::string, std::string>> typesAndBytes) {
    PasteboardItem item;
    for (auto& [type, bytes] : typesAndBytes) item.setData(type, std::move(bytes));
    put({std::move(item)});
  }
  void copyText(std::string text) { copy({{std::string(pasteboard_types::plainText), std::move(text)}}); }
  // While held, readItems() waits until finishReads(): an application slow
  // to hand its content over.
  void holdReads() {
    held_ = Completion<Unit>();
    holding_ = true;
  }
  void finishReads() {
    holding_ = false;
    held_.resolve({});
  }
  void copyFiles(const std::vector<std::string>& paths) {
    PasteboardItem item;
    item.setFilePaths(paths);
    put({std::move(item)});
  }

 private:
  void put(std::vector<PasteboardItem> items) {
    items_ = std::move(items);
    ++changeCount_;
    changed.notify();
  }

  std::int64_t changeCount_ = 1;
  std::vector<PasteboardItem> items_;
  bool holding_ = false;
  Completion<Unit> held_;
};

class ScriptedWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmostApplication() const override { return frontmost; }
  std::optional<std::string> frontmostWindowTitle() const override { return title; }

  void activate(std::string bundleId, std::string name, std::optional<std::string> windowTitle) {
    frontmost = RunningApplication{std::move(bundleId), std::move(name), 4242};
    title = std::move(windowTitle);
    didActivateApplication.notify(frontmost);
  }

  std::optional<RunningApplication> frontmost;
  std::optional<std::string> title;
};

}  // namespace voxlet::testing
