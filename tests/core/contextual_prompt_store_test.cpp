#include "core/contextual_prompt_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/web_sites.h"
#include "platform/files.h"
#include "platform/graphemes.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

using nlohmann::json;
using Store = ContextualPromptStore;

const std::string kEmail =
    "Format as a professional email. Fix grammar, add greeting and sign-off if missing. Output ONLY the formatted "
    "email text.";
const std::string kTeamChat = "Make clear and concise for chat. Keep casual but professional. Output ONLY the cleaned message.";
const std::string kMeetingChat = "Clean up this chat message. Keep brief and clear. Output ONLY the cleaned message.";
const std::string kTechnical = "Format for technical context. Be clear and precise. Output ONLY the formatted text.";

class ContextualPromptStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.voxlet() / "prompts.json"; }
  json fileJson() const { return json::parse(*readFile(file())); }
  void writePrompts(const std::string& text) {
    ASSERT_TRUE(ensureDirectory(file().parent_path()).ok());
    ASSERT_TRUE(writeFileAtomically(file(), text).ok());
  }

  testing::TempHome home;
  UserDefaults defaults;
  testing::LogCapture logs;
};

TEST_F(ContextualPromptStoreTest, MissingFileIsCreatedWithTheDefaults) {
  Store store(defaults);
  EXPECT_EQ(store.fileURL(), file());
  EXPECT_EQ(graphemes::count(Store::defaultGlobalPrompt()), 333u);
  json doc = fileJson();
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["globalPrompt"], Store::defaultGlobalPrompt());
  ASSERT_EQ(doc["contextualPrompts"].size(), 21u);  // 18 of the table + the three Linux application ids
  for (const auto& [key, entry] : doc["contextualPrompts"].items()) {
    EXPECT_EQ(entry["key"], key);
    EXPECT_EQ(entry["isEnabled"], true) << key;
    EXPECT_EQ(entry.size(), 4u);
  }
  EXPECT_EQ(store.contextualPrompts.get(), Store::defaultPrompts());
  EXPECT_TRUE(store.useContextualMode.get());
  EXPECT_FALSE(logs.contains("[Settings]"));
}

TEST_F(ContextualPromptStoreTest, LookupPrefersEnabledDomainThenAppThenGlobal) {
  Store store(defaults);
  store.togglePrompt(sites::discord);  // a disabled site entry is passed over

  struct Case {
    std::optional<std::string_view> app;
    std::optional<std::string_view> domain;
    std::string expected;
    std::string logLine;
  };
  const std::string global = Store::defaultGlobalPrompt();
  const std::string kCasual = "Clean up for chat. Keep the casual tone. Output ONLY the cleaned message.";
  const Case cases[] = {
      {"thunderbird", std::nullopt, kEmail, "Using contextual prompt for app: thunderbird"},
      {"thunderbird", "example.org", kEmail, "Using contextual prompt for app: thunderbird"},
      {"com.apple.mail", std::nullopt, global, "No contextual prompt found, using global"},
      {"firefox", "github.com", kTechnical, "Using contextual prompt for domain: github.com"},
      {"slack", "github.com", kTechnical, "Using contextual prompt for domain: github.com"},
      {"discord", "discord.com", kCasual, "Using contextual prompt for app: discord"},
      {"firefox", "discord.com", global, "No contextual prompt found, using global"},
      {"Thunderbird", std::nullopt, global, "No contextual prompt found, using global"},
      {std::nullopt, "www.github.com", global, "No contextual prompt found, using global"},
      {std::nullopt, std::nullopt, global, "No contextual prompt found, using global"},
      {"slack", std::nullopt, kTeamChat, "Using contextual prompt for app: slack"},
      {"zoom", std::nullopt, kMeetingChat, "Using contextual prompt for app: zoom"},
      {std::nullopt, "mail.google.com", kEmail, "Using contextual prompt for domain: mail.google.com"},
  };
  for (const auto& c : cases) {
    testing::LogCapture lookup;
    EXPECT_EQ(store.prompt(c.app, c.domain), c.expected) << c.app.value_or("-") << " " << c.domain.value_or("-");
    EXPECT_EQ(lookup.lines().size(), 1u);
    EXPECT_TRUE(lookup.contains("[Settings] " + c.logLine)) << c.logLine;
  }

  store.useContextualMode = false;
  EXPECT_FALSE(defaults.boolForKey("useContextualMode"));
  testing::LogCapture off;
  EXPECT_EQ(store.prompt("thunderbird", "github.com"), global);
  EXPECT_TRUE(off.lines().empty());
}

TEST_F(ContextualPromptStoreTest, ContextualModeIsKeptInTheUserDefaults) {
  {
    Store store(defaults);
    store.useContextualMode = false;
  }
  Store again(defaults);
  EXPECT_FALSE(again.useContextualMode.get());
}

TEST_F(ContextualPromptStoreTest, ToggleWritesOnlyForKnownKeys) {
  Store store(defaults);
  std::filesystem::remove(file());
  store.togglePrompt("com.unknown.app");
  EXPECT_FALSE(std::filesystem::exists(file()));

  store.togglePrompt("thunderbird");
  EXPECT_EQ(fileJson()["contextualPrompts"]["thunderbird"]["isEnabled"], false);
  std::filesystem::remove(file());
  store.togglePrompt("thunderbird");
  EXPECT_EQ(fileJson()["contextualPrompts"]["thunderbird"]["isEnabled"], true);
  EXPECT_EQ(store.contextualPrompts.get(), Store::defaultPrompts());
}

TEST_F(ContextualPromptStoreTest, ValidFileIsLoadedAndRewrittenCompactly) {
  writePrompts(R"({
    "globalPrompt": "Be brief.",
    "extra": 1,
    "contextualPrompts": {
      "org.gnome.TextEditor": {"key": "org.gnome.TextEditor", "name": "Text Editor", "prompt": "Plain.", "isEnabled": false, "note": "x"},
      "kagi.com": {"key": "kagi.com", "name": "Kagi", "prompt": "Search words.", "isEnabled": true}
    }
  })");
  Store store(defaults);
  EXPECT_EQ(store.globalPrompt.get(), "Be brief.");
  ASSERT_EQ(store.contextualPrompts.get().size(), 2u);
  EXPECT_FALSE(store.contextualPrompts.get().at("org.gnome.TextEditor").isEnabled);
  EXPECT_EQ(store.prompt("org.gnome.TextEditor", "kagi.com"), "Search words.");
  EXPECT_EQ(store.prompt("org.gnome.TextEditor", std::nullopt), "Be brief.");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".bak"));
  // The first change writes the whole state, in the encoder's form.
  store.togglePrompt("kagi.com");
  std::string rewritten = *readFile(file());
  EXPECT_EQ(rewritten.find('\n'), std::string::npos);
  EXPECT_EQ(rewritten.find("extra"), std::string::npos);
  EXPECT_EQ(fileJson()["globalPrompt"], "Be brief.");
  EXPECT_EQ(fileJson()["contextualPrompts"].size(), 2u);
}

// Loading writes nothing, so a write that would fail part-way (a nearly full
// disk) cannot leave the file without the user's prompts; a change then
// writes the whole state once.
TEST_F(ContextualPromptStoreTest, LoadingWritesNothingAndAChangeWritesTheWholeStateOnce) {
  json entries = json::object();
  for (int i = 0; i < 22; ++i) {
    const std::string key = "app" + std::to_string(i);
    entries[key] = {{"key", key}, {"name", "App " + std::to_string(i)}, {"prompt", "Prompt " + std::to_string(i)},
                    {"isEnabled", true}};
  }
  const std::string text = json{{"globalPrompt", "Mine."}, {"contextualPrompts", entries}}.dump(2);
  writePrompts(text);
  {
    // Room for the global prompt alone, not for the entries.
    testing::ScopedFileSizeLimit nearlyFull(200);
    testing::LogCapture load;
    Store store(defaults);
    EXPECT_EQ(store.contextualPrompts.get().size(), 22u);
    EXPECT_EQ(store.globalPrompt.get(), "Mine.");
    EXPECT_FALSE(load.contains("Failed to save prompts"));
    EXPECT_EQ(*readFile(file()), text);
  }
  Store store(defaults);
  EXPECT_EQ(*readFile(file()), text);
  const auto before = std::filesystem::last_write_time(file());
  store.globalPrompt = "Shorter.";
  EXPECT_NE(std::filesystem::last_write_time(file()), before);
  EXPECT_EQ(fileJson()["globalPrompt"], "Shorter.");
  EXPECT_EQ(fileJson()["contextualPrompts"], entries);
}

TEST_F(ContextualPromptStoreTest, UnreadableFileIsSetAsideAndDefaultsAreUsed) {
  const char* bad[] = {
      "{not json",
      "[]",
      R"({"contextualPrompts": {}})",
      R"({"globalPrompt": "g", "contextualPrompts": []})",
      R"({"globalPrompt": "g", "contextualPrompts": {"a": {"key": "a", "name": "A", "prompt": "p"}}})",
      R"({"globalPrompt": "g", "contextualPrompts": {"a": {"key": "a", "name": "A", "prompt": "p", "isEnabled": "yes"}}})",
      R"({"globalPrompt": 3, "contextualPrompts": {}})",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::filesystem::remove(file().string() + ".bak");
    writePrompts(text);
    testing::LogCapture load;
    Store store(defaults);
    EXPECT_TRUE(load.contains("[Settings] Failed to load prompts: "));
    EXPECT_EQ(store.contextualPrompts.get(), Store::defaultPrompts());
    EXPECT_EQ(store.globalPrompt.get(), Store::defaultGlobalPrompt());
    EXPECT_EQ(*readFile(file().string() + ".bak"), text);
    EXPECT_EQ(fileJson()["contextualPrompts"].size(), Store::defaultPrompts().size());
  }
}

// Every damaged start keeps its own copy: a second one no longer lands on
// the first backup, which may hold the user's only prompts.
TEST_F(ContextualPromptStoreTest, EachDamagedFileIsSetAsideBesideTheEarlierOnes) {
  const char* damaged[] = {R"({"globalPrompt": "Mine, cut off)", "{not json either"};
  for (const char* text : damaged) {
    writePrompts(text);
    Store store(defaults);
    ASSERT_TRUE(store.loadProblem().has_value());
    EXPECT_EQ(store.loadProblem()->file, file());
    EXPECT_EQ(store.loadProblem()->setAsideAs, std::filesystem::path(file().string() + (text == damaged[0] ? ".bak" : ".bak.2")));
    EXPECT_EQ(fileJson()["globalPrompt"], Store::defaultGlobalPrompt());
  }
  EXPECT_EQ(*readFile(file().string() + ".bak"), damaged[0]);
  EXPECT_EQ(*readFile(file().string() + ".bak.2"), damaged[1]);
  EXPECT_FALSE(Store(defaults).loadProblem().has_value());
}

// A file that cannot be read (a folder in its place), or that cannot even be
// told to be there (a link to itself), is not damage: it is neither set
// aside nor written over, also when the prompts change afterwards.
TEST_F(ContextualPromptStoreTest, AFileThatCannotBeReadIsLeftAsItIsAllSession) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::function<void(const std::filesystem::path&)> check;
  };
  const Case cases[] = {
      {"a folder in its place",
       [](const auto& f) {
         std::filesystem::create_directories(f);
         ASSERT_TRUE(writeFileAtomically(f / "inside", "kept").ok());
       },
       [](const auto& f) {
         EXPECT_TRUE(std::filesystem::is_directory(f));
         EXPECT_EQ(*readFile(f / "inside"), "kept");
       }},
      {"a link to itself",
       [](const auto& f) {
         ASSERT_TRUE(ensureDirectory(f.parent_path()).ok());
         std::filesystem::create_symlink(f.filename(), f);
       },
       [](const auto& f) {
         ASSERT_TRUE(std::filesystem::is_symlink(f));
         EXPECT_EQ(std::filesystem::read_symlink(f), f.filename());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.voxlet());
    c.make(file());
    testing::LogCapture load;
    Store store(defaults);
    EXPECT_TRUE(load.contains("[Settings] Failed to load prompts: "));
    EXPECT_EQ(store.contextualPrompts.get(), Store::defaultPrompts());
    EXPECT_EQ(store.globalPrompt.get(), Store::defaultGlobalPrompt());
    ASSERT_TRUE(store.loadProblem().has_value());
    EXPECT_FALSE(store.loadProblem()->setAsideAs.has_value());
    store.globalPrompt = "Mine.";
    store.togglePrompt("slack");
    EXPECT_EQ(store.globalPrompt.get(), "Mine.");
    EXPECT_TRUE(load.contains("[Settings] Failed to save prompts: "));
    c.check(file());
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".bak"));
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".bak.2"));
  }
}

TEST_F(ContextualPromptStoreTest, SortedPromptsOrderByName) {
  Store store(defaults);
  std::vector<std::string> names;
  for (const auto& p : store.sortedPrompts()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Discord", "Discord (web)", "Evolution", "Geary", "GitHub", "Gmail",
                                             "Gmail (mail.google.com)", "Google Docs", "LinkedIn", "Notion",
                                             "Obsidian", "Office 365", "Outlook", "Signal", "Slack", "Slack (web)",
                                             "Telegram", "Thunderbird", "Twitter/X", "X", "Zoom"}));
}

// The default application keys are the ids the workspace reports on this
// desktop (lower-case WM_CLASS classes), never another platform's bundle ids,
// and no two defaults share a name.
TEST_F(ContextualPromptStoreTest, DefaultKeysAreThisDesktopsApplicationIds) {
  std::set<std::string> names;
  for (const auto& [key, prompt] : Store::defaultPrompts()) {
    EXPECT_EQ(key.find("com."), std::string::npos) << key;
    EXPECT_EQ(key, prompt.key);
    bool lower = true;
    for (char c : key) lower = lower && !(c >= 'A' && c <= 'Z');
    EXPECT_TRUE(lower) << key;
    EXPECT_TRUE(names.insert(prompt.name).second) << prompt.name;
  }
}

TEST_F(ContextualPromptStoreTest, RestoringDefaultsRemovesUserEntries) {
  Store store(defaults);
  auto map = store.contextualPrompts.get();
  map["kagi.com"] = {"kagi.com", "Kagi", "Search words.", true};
  store.contextualPrompts = map;
  store.globalPrompt = "Mine.";
  EXPECT_TRUE(fileJson()["contextualPrompts"].contains("kagi.com"));

  store.globalPrompt = Store::defaultGlobalPrompt();
  store.contextualPrompts = Store::defaultPrompts();
  auto decoded = decodeStoredPrompts(*readFile(file()));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->globalPrompt, Store::defaultGlobalPrompt());
  EXPECT_EQ(decoded->contextualPrompts, Store::defaultPrompts());
}

TEST_F(ContextualPromptStoreTest, FailedSaveKeepsTheValueInMemory) {
  Store store(defaults);
  std::string before = *readFile(file());
  store.globalPrompt = std::string("bad \xff bytes");
  EXPECT_TRUE(logs.contains("[Settings] Failed to save prompts: "));
  EXPECT_EQ(store.globalPrompt.get(), "bad \xff bytes");
  EXPECT_EQ(*readFile(file()), before);
}

}  // namespace
}  // namespace voxlet
