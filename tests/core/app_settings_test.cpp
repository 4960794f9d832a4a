#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "support/log_capture.h"

namespace voxlet {
namespace {
using nlohmann::json;

const char* kKeys[] = {"autoCopyToClipboard", "autoPasteToActiveApp", "pauseAudioWhileRecording",
                       "floatingWindowPosition", "vadSilenceThreshold", "showDebugInfo", "enableGLiNER2",
                       "useLocalLLM", "llmPromptPreset", "llmCustomPrompt", "llmContextAware", "processingMode",
                       "chunkDurationThreshold", "selectedTranscriptionModel", "preTransformWithAPI",
                       "systemAudioEnabled"};

TEST(AppSettingsTest, FreshDomainGivesRegisteredDefaultsAndWritesNothing) {
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings s(defaults, secrets);
  EXPECT_TRUE(s.autoCopyToClipboard.get());
  EXPECT_TRUE(s.autoPasteToActiveApp.get());
  EXPECT_FALSE(s.pauseAudioWhileRecording.get());
  EXPECT_EQ(s.floatingWindowPosition.get(), FloatingWindowPosition::bottomRight);
  EXPECT_DOUBLE_EQ(s.vadSilenceThreshold.get(), 0.75);
  EXPECT_EQ(s.llmPromptPreset.get(), "cleanup");
  EXPECT_EQ(s.llmCustomPrompt.get(), "Rewrite this text to be clear and well-structured.");
  EXPECT_TRUE(s.llmContextAware.get());
  EXPECT_EQ(s.processingMode.get(), ProcessingMode::automatic);
  EXPECT_EQ(s.chunkDurationThreshold.get(), ChunkDuration::fifteenSeconds);
  EXPECT_EQ(s.selectedTranscriptionModel.get(), "ggml-large-v3-turbo.bin");
  EXPECT_FALSE(s.systemAudioEnabled.get());
  for (const char* key : kKeys) EXPECT_FALSE(defaults.hasPersistedValue(key)) << key;
}

TEST(AppSettingsTest, StoredValuesAreReadWithFallbacks) {
  struct Case {
    const char* key;
    json stored;
    std::function<bool(const AppSettings&)> check;
  };
  const Case cases[] = {
      {"chunkDurationThreshold", 45, [](auto& s) { return s.chunkDurationThreshold.get() == ChunkDuration::fifteenSeconds; }},
      {"chunkDurationThreshold", 0, [](auto& s) { return s.chunkDurationThreshold.get() == ChunkDuration::fifteenSeconds; }},
      {"chunkDurationThreshold", "abc", [](auto& s) { return s.chunkDurationThreshold.get() == ChunkDuration::fifteenSeconds; }},
      {"chunkDurationThreshold", 30, [](auto& s) { return s.chunkDurationThreshold.get() == ChunkDuration::thirtySeconds; }},
      {"chunkDurationThreshold", 60, [](auto& s) { return s.chunkDurationThreshold.get() == ChunkDuration::oneMinute; }},
      {"floatingWindowPosition", "center", [](auto& s) { return s.floatingWindowPosition.get() == FloatingWindowPosition::bottomRight; }},
      {"floatingWindowPosition", "topLeft", [](auto& s) { return s.floatingWindowPosition.get() == FloatingWindowPosition::topLeft; }},
      {"processingMode", "cloud", [](auto& s) { return s.processingMode.get() == ProcessingMode::automatic; }},
      {"processingMode", "apiOnly", [](auto& s) { return s.processingMode.get() == ProcessingMode::apiOnly; }},
      {"llmCustomPrompt", json::array({"x"}), [](auto& s) { return s.llmCustomPrompt.get().empty(); }},
  };
  for (const auto& c : cases) {
    UserDefaults defaults;
    MemorySecretStore secrets;
    defaults.set(c.key, c.stored);
    AppSettings s(defaults, secrets);
    EXPECT_TRUE(c.check(s)) << c.key << " = " << c.stored;
  }
}

TEST(AppSettingsTest, EveryAssignmentWritesItsTypedValue) {
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings s(defaults, secrets);
  int writes = 0;
  auto sub = defaults.changed.connect([&](const std::string&) { ++writes; });
  s.chunkDurationThreshold = ChunkDuration::thirtySeconds;
  EXPECT_EQ(*defaults.object("chunkDurationThreshold"), json(30));
  s.floatingWindowPosition = FloatingWindowPosition::topLeft;
  EXPECT_EQ(*defaults.object("floatingWindowPosition"), json("topLeft"));
  s.processingMode = ProcessingMode::localOnly;
  EXPECT_EQ(*defaults.object("processingMode"), json("localOnly"));
  s.autoCopyToClipboard = true;  // unchanged value is written again
  EXPECT_EQ(*defaults.object("autoCopyToClipboard"), json(true));
  EXPECT_EQ(writes, 4);
}

TEST(AppSettingsTest, RecordKeyAndInputDeviceOfTheDesktop) {
  UserDefaults defaults;
  MemorySecretStore secrets;
  {
    AppSettings settings(defaults, secrets);
    EXPECT_EQ(settings.recordKey.get(), RecordKey::rightSuper);
    EXPECT_EQ(settings.audioInputDevice.get(), "");
    settings.recordKey = RecordKey::menu;
    settings.audioInputDevice = "alsa_input.usb";
    EXPECT_EQ(defaults.stringForKey("recordKey"), "menu");
    EXPECT_EQ(defaults.stringForKey("audioInputDevice"), "alsa_input.usb");
  }
  for (const auto& [stored, key] : {std::pair{"rightCtrl", RecordKey::rightCtrl}, {"menu", RecordKey::menu},
                                    {"capsLock", RecordKey::rightSuper}, {"", RecordKey::rightSuper}}) {
    defaults.set("recordKey", stored);
    AppSettings settings(defaults, secrets);
    EXPECT_EQ(settings.recordKey.get(), key) << stored;
  }
}

TEST(AppSettingsTest, PositionEdges) {
  struct Case {
    FloatingWindowPosition p;
    bool right, top;
  };
  for (auto c : {Case{FloatingWindowPosition::topLeft, false, true}, Case{FloatingWindowPosition::topRight, true, true},
                 Case{FloatingWindowPosition::bottomLeft, false, false},
                 Case{FloatingWindowPosition::bottomRight, true, false}}) {
    EXPECT_EQ(isRightEdge(c.p), c.right) << rawValue(c.p);
    EXPECT_EQ(isTopEdge(c.p), c.top) << rawValue(c.p);
  }
  EXPECT_EQ(chunkDurationFromRaw(45), std::nullopt);
  EXPECT_EQ(processingModeFromRaw("Auto"), std::nullopt);
}

TEST(AppSettingsTest, ApiKeyLivesInTheSecretStoreAndALegacyKeyMovesThereOnce) {
  UserDefaults defaults;
  MemorySecretStore secrets;
  defaults.set("groqApiKey", "sk-legacy");
  testing::LogCapture logs;
  AppSettings s(defaults, secrets);
  EXPECT_FALSE(defaults.hasPersistedValue("groqApiKey"));
  EXPECT_EQ(s.userApiKey(), "sk-legacy");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-legacy"), std::string::npos);

  s.setUserApiKey("");
  EXPECT_EQ(s.userApiKey(), std::nullopt);
  s.setUserApiKey("sk-new");
  EXPECT_EQ(secrets.read("apiKey").value(), "sk-new");
}

}  // namespace
}  // namespace voxlet
