#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/secret_store.h"
#include "platform/lazy_secret_store.h"
#include "platform/user_defaults.h"
#include "support/held_executor.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {
using nlohmann::json;

TEST(UserDefaultsTest, TypedReadsCoerceLikeTheDesktopDefaults) {
  struct Case {
    json stored;
    bool asBool;
    int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
  };
  const Case cases[] = {
      {true, true, 1, 1.0, "1"},
      {0, false, 0, 0.0, "0"},
      {45, true, 45, 45.0, "45"},
      {0.75, true, 0, 0.75, "0.75"},
      {"30", true, 30, 30.0, "30"},
      {"YES", true, 0, 0.0, "YES"},
      {"no", false, 0, 0.0, "no"},
      {"abc", false, 0, 0.0, "abc"},
      {json::array({1, 2}), false, 0, 0.0, std::nullopt},
  };
  UserDefaults d;
  for (const auto& c : cases) {
    d.set("k", c.stored);
    EXPECT_EQ(d.boolForKey("k"), c.asBool) << c.stored;
    EXPECT_EQ(d.integerForKey("k"), c.asInteger) << c.stored;
    EXPECT_DOUBLE_EQ(d.doubleForKey("k"), c.asDouble) << c.stored;
    EXPECT_EQ(d.stringForKey("k"), c.asString) << c.stored;
  }
  EXPECT_FALSE(d.boolForKey("missing"));
  EXPECT_EQ(d.stringForKey("missing"), std::nullopt);
}

TEST(UserDefaultsTest, RegisteredDefaultsAnswerButAreNeverWritten) {
  testing::TempDir dir;
  const auto file = dir.path() / "voxlet" / "defaults.json";
  {
    UserDefaults d(file);
    d.registerDefaults({{"a", true}, {"b", "x"}});
    EXPECT_TRUE(d.boolForKey("a"));
    EXPECT_FALSE(d.hasPersistedValue("a"));
    EXPECT_FALSE(std::filesystem::exists(file));
    d.set("b", "y");
  }
  UserDefaults reopened(file);
  EXPECT_EQ(reopened.stringForKey("b"), "y");
  EXPECT_FALSE(reopened.hasPersistedValue("a"));
}

std::optional<json> onDisk(const std::filesystem::path& file) {
  auto text = readFile(file);
  if (!text.ok()) return std::nullopt;
  return json::parse(*text, nullptr, false);
}

TEST(UserDefaultsTest, CoalescedChangesAreLiveAtOnceAndWrittenOnceAfterTheySettle) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  testing::VirtualTimeExecutor main;
  testing::HeldExecutor writer;
  const auto file = dir.path() / "defaults.json";
  UserDefaults d(file);
  d.coalesceWrites(main, writer, 500ms);
  for (int step = 0; step <= 34; ++step) {
    d.set("vadSilenceThreshold", 0.3 + 0.05 * step);
    main.advance(100ms);  // a drag: never 500 ms between two steps
  }
  d.set("prompt", "final");
  EXPECT_EQ(d.stringForKey("prompt"), "final");
  EXPECT_TRUE(writer.held.empty());
  main.advance(499ms);
  EXPECT_TRUE(writer.held.empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  main.advance(1ms);
  ASSERT_EQ(writer.held.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));  // written by the writer, not by the timer
  writer.runAll();
  auto stored = onDisk(file);
  ASSERT_TRUE(stored);
  EXPECT_DOUBLE_EQ((*stored)["vadSilenceThreshold"].get<double>(), 0.3 + 0.05 * 34);
  EXPECT_EQ((*stored)["prompt"], "final");
  main.advance(10s);
  EXPECT_TRUE(writer.held.empty());  // nothing new, nothing written
}

TEST(UserDefaultsTest, FlushWritesPendingChangesAndAStaleQueuedWriteNeverOverwritesThem) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool queuedBefore;  // an older write is already queued on the writer
    bool destroyInstead;  // quit by destruction instead of stopping
  };
  for (auto c : {Case{"pending only", false, false}, Case{"older write queued", true, false},
                 Case{"destroyed", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::VirtualTimeExecutor main;
    testing::HeldExecutor writer;
    const auto file = dir.path() / "defaults.json";
    {
      UserDefaults d(file);
      d.coalesceWrites(main, writer, 500ms);
      d.set("k", "old");
      if (c.queuedBefore) main.advance(500ms);
      d.set("k", "new");
      if (c.destroyInstead) {
        // the domain goes away with its change pending
      } else {
        d.stopCoalescingWrites();
        EXPECT_EQ(onDisk(file).value_or(json())["k"], "new");
        d.set("k", "after");  // back to writing on each change
        EXPECT_EQ(onDisk(file).value_or(json())["k"], "after");
        d.set("k", "new");
      }
    }
    writer.runAll();
    main.advance(1s);
    EXPECT_EQ(onDisk(file).value_or(json())["k"], "new");
    EXPECT_EQ(UserDefaults(file).stringForKey("k"), "new");
  }
}

// A file that does not parse is set aside, each damaged start beside the
// ones before; one that cannot be read (here a folder in its place) is left
// where it is and never written over.
TEST(UserDefaultsTest, OnlyAFileThatDoesNotParseIsSetAsideAndEarlierBackupsStay) {
  testing::TempDir dir;
  const auto file = dir.path() / "defaults.json";
  for (const char* damaged : {"{not json", "[1, 2]", "{also not json"}) {
    ASSERT_TRUE(writeFileAtomically(file, damaged).ok());
    testing::LogCapture logs;
    UserDefaults d(file);
    EXPECT_TRUE(logs.contains("[Settings] User defaults file"));
    d.set("k", 1);
  }
  EXPECT_EQ(readFile(dir.path() / "defaults.json.bak").value(), "{not json");
  EXPECT_EQ(readFile(dir.path() / "defaults.json.bak.2").value(), "[1, 2]");
  EXPECT_EQ(readFile(dir.path() / "defaults.json.bak.3").value(), "{also not json");
  EXPECT_EQ(json::parse(readFile(file).value())["k"], 1);

  testing::TempDir other;
  const auto unreadable = other.path() / "defaults.json";
  std::filesystem::create_directory(unreadable);
  std::ofstream(unreadable / "inside") << "kept";
  testing::LogCapture logs;
  UserDefaults d(unreadable);
  EXPECT_TRUE(logs.contains("could not be read"));
  EXPECT_FALSE(d.hasPersistedValue("k"));
  d.set("k", 2);
  d.flush();
  EXPECT_EQ(d.integerForKey("k"), 2);
  EXPECT_TRUE(std::filesystem::is_directory(unreadable));
  EXPECT_EQ(readFile(unreadable / "inside").value(), "kept");
  EXPECT_FALSE(std::filesystem::exists(other.path() / "defaults.json.bak"));
}

// A file the program cannot read, or cannot even tell is there (a link
// that loops: asking fails with an error, not "no such file"), is left as it
// is for the whole session, however many settings change; what happened is
// kept for the Settings window.
TEST(UserDefaultsTest, AFileThatCannotBeReadOrToldIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::function<void(const std::filesystem::path&)> check;
  };
  const Case cases[] = {
      {"a folder in its place",
       [](const auto& file) {
         std::filesystem::create_directory(file);
         std::ofstream(file / "inside") << "kept";
       },
       [](const auto& file) {
         EXPECT_TRUE(std::filesystem::is_directory(file));
         EXPECT_EQ(readFile(file / "inside").value(), "kept");
       }},
      {"a link to itself", [](const auto& file) { std::filesystem::create_symlink(file.filename(), file); },
       [](const auto& file) {
         ASSERT_TRUE(std::filesystem::is_symlink(file));
         EXPECT_EQ(std::filesystem::read_symlink(file), file.filename());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    c.make(file);
    testing::LogCapture logs;
    {
      UserDefaults d(file);
      EXPECT_TRUE(logs.contains("could not be read"));
      ASSERT_TRUE(d.loadProblem().has_value());
      EXPECT_EQ(d.loadProblem()->file, file);
      EXPECT_FALSE(d.loadProblem()->setAsideAs.has_value());
      d.set("k", 2);
      d.flush();
      EXPECT_EQ(d.integerForKey("k"), 2);
    }
    c.check(file);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "defaults.json.bak"));
  }
}

// A damaged file says where it went; a good or missing one says nothing.
TEST(UserDefaultsTest, TheLoadProblemSaysWhereADamagedFileWent) {
  testing::TempDir dir;
  const auto file = dir.path() / "defaults.json";
  EXPECT_FALSE(UserDefaults(file).loadProblem().has_value());
  ASSERT_TRUE(writeFileAtomically(file, "{\"k\": 1}").ok());
  EXPECT_FALSE(UserDefaults(file).loadProblem().has_value());
  ASSERT_TRUE(writeFileAtomically(dir.path() / "defaults.json.bak", "earlier").ok());
  ASSERT_TRUE(writeFileAtomically(file, "{not json").ok());
  UserDefaults d(file);
  ASSERT_TRUE(d.loadProblem().has_value());
  EXPECT_EQ(d.loadProblem()->setAsideAs, dir.path() / "defaults.json.bak.2");
  EXPECT_EQ(d.loadProblem()->reason, "it is not valid JSON");
  EXPECT_EQ(readFile(dir.path() / "defaults.json.bak").value(), "earlier");
}

TEST(FileSecretStoreTest, KeepsSecretsInAPrivateFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "private" / "secrets.json";
  FileSecretStore store(file);
  EXPECT_EQ(store.read("apiKey").value(), std::nullopt);
  ASSERT_TRUE(store.write("apiKey", "sk-123").ok());
  EXPECT_EQ(store.read("apiKey").value(), "sk-123");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store.remove("apiKey").ok());
  EXPECT_EQ(FileSecretStore(file).read("apiKey").value(), std::nullopt);
}

TEST(LazySecretStoreTest, ReachesTheRealStoreOnlyAtTheFirstUseAndOnce) {
  // Start-up must not wait on a keyring that asks the user for a password.
  std::atomic<int> made{0};
  LazySecretStore store([&made]() -> std::unique_ptr<SecretStore> {
    ++made;
    auto memory = std::make_unique<MemorySecretStore>();
    (void)memory->write("apiKey", "sk-123");
    return memory;
  });
  EXPECT_EQ(made.load(), 0);
  EXPECT_FALSE(store.isCreated());

  std::vector<std::thread> readers;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      auto value = store.read("apiKey");
      if (value.ok() && *value == std::optional<std::string>("sk-123")) ++found;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(found.load(), 4);
  EXPECT_TRUE(store.isCreated());
}

TEST(LazySecretStoreTest, NoStoreFromTheFactoryFallsBackToThePrivateFile) {
  testing::TempHome home;
  LazySecretStore store([]() -> std::unique_ptr<SecretStore> { return nullptr; });
  ASSERT_TRUE(store.write("apiKey", "sk-9").ok());
  EXPECT_EQ(FileSecretStore().read("apiKey").value(), "sk-9");
}

}  // namespace
}  // namespace voxlet
