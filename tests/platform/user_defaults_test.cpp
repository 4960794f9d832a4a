#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/secret_store.h"
#include "platform/lazy_secret_store.h"
#include "platform/user_defaults.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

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

TEST(UserDefaultsTest, CorruptFileIsSetAsideNotOverwritten) {
  testing::TempDir dir;
  const auto file = dir.path() / "defaults.json";
  ASSERT_TRUE(writeFileAtomically(file, "{not json").ok());
  testing::LogCapture logs;
  UserDefaults d(file);
  EXPECT_EQ(readFile(dir.path() / "defaults.json.bak").value(), "{not json");
  EXPECT_TRUE(logs.contains("[Settings] User defaults file"));
  d.set("k", 1);
  EXPECT_EQ(readFile(dir.path() / "defaults.json.bak").value(), "{not json");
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
