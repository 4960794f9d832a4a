#pragma once
// ContextualPromptStore holds the instructions the transformation of the last
// paste gives to the language model: one global prompt and per-application /
// per-website prompts keyed by an application id or a web site's host name.
// The prompts live in ~/.voxlet/prompts.json, rewritten whole (atomically) on
// every assignment of `globalPrompt` or `contextualPrompts`; the contextual
// mode switch lives in the user defaults under "useContextualMode".
//
// Loading a good file writes nothing. A malformed prompts.json is set aside
// (as prompts.json.bak, or .bak.2, ... beside earlier ones) before the
// defaults are written in its place; one that cannot be read, or cannot be
// set aside, is left as it is and not written while the store lives: the
// defaults stand in memory only. Either is kept in loadProblem(). Failures
// are logged under Settings and never raised; an assigned value stays in
// memory even when saving fails.
//
// Threading: main thread only, apart from the creation of the shared instance.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_settings.h"
#include "platform/files.h"
#include "platform/user_defaults.h"

namespace voxlet {

class ContextualPromptStore {
 public:
  struct ContextualPrompt {
    std::string key;  // application id or host name; fixed at creation
    std::string name;
    std::string prompt;
    bool isEnabled = true;
    bool operator==(const ContextualPrompt&) const = default;
  };
  using PromptMap = std::map<std::string, ContextualPrompt, std::less<>>;

  ContextualPromptStore(UserDefaults& defaults, std::filesystem::path file = defaultFile());

  static std::filesystem::path defaultFile();  // ~/.voxlet/prompts.json

  // On UserDefaults::standard() and defaultFile(), created on first use
  // (thread-safe) unless one was registered with setShared.
  static ContextualPromptStore& shared();
  static void setShared(ContextualPromptStore* store);  // null resets

  static const std::string& defaultGlobalPrompt();
  static const PromptMap& defaultPrompts();

  // Assigning either saves the document.
  Setting<std::string> globalPrompt;
  Setting<PromptMap> contextualPrompts;
  // Assigning writes the user default.
  Setting<bool> useContextualMode;

  // The enabled entry of the domain, else of the application, else the global
  // prompt; always the global prompt when contextual mode is off.
  std::string prompt(std::optional<std::string_view> forApp, std::optional<std::string_view> domain) const;
  void togglePrompt(std::string_view key);
  // Sorted by name, plain byte-wise comparison.
  std::vector<ContextualPrompt> sortedPrompts() const;

  const std::filesystem::path& fileURL() const { return file_; }
  // Why the file could not be used at creation, when it could not.
  const std::optional<StoredFileProblem>& loadProblem() const { return loadProblem_; }

 private:
  void load();
  void save();

  std::filesystem::path file_;
  bool suppressSave_ = false;  // set while loading
  std::optional<StoredFileProblem> loadProblem_;
};

// Decodes a prompts.json document; the error text says what is wrong.
struct StoredPrompts {
  std::string globalPrompt;
  ContextualPromptStore::PromptMap contextualPrompts;
};
Result<StoredPrompts> decodeStoredPrompts(std::string_view json);
Result<std::string> encodeStoredPrompts(const StoredPrompts& prompts);

}  // namespace voxlet
