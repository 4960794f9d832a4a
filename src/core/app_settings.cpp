#include "core/app_settings.h"

#include <mutex>

#include "platform/log.h"

namespace voxlet {
namespace {

std::atomic<SecretStore*> gSharedSecrets{nullptr};
std::atomic<AppSettings*> gShared{nullptr};

constexpr const char* kDefaultCustomPrompt = "Rewrite this text to be clear and well-structured.";

nlohmann::json registeredDefaults() {
  return {
      {"autoCopyToClipboard", true},
      {"autoPasteToActiveApp", true},
      {"pauseAudioWhileRecording", false},
      {"floatingWindowPosition", "bottomRight"},
      {"vadSilenceThreshold", 0.75},
      {"showDebugInfo", false},
      {"enableGLiNER2", false},
      {"useLocalLLM", false},
      {"llmPromptPreset", "cleanup"},
      {"llmCustomPrompt", kDefaultCustomPrompt},
      {"llmContextAware", true},
      {"processingMode", "auto"},
      {"chunkDurationThreshold", 15},
      {"selectedTranscriptionModel", "ggml-large-v3-turbo.bin"},
      {"preTransformWithAPI", false},
      {"systemAudioEnabled", false},
      {"recordKey", "rightSuper"},
      {"audioInputDevice", ""},
  };
}

// Registers the defaults before any Setting member reads them.
UserDefaults& registered(UserDefaults& d) {
  d.registerDefaults(registeredDefaults());
  return d;
}

std::function<void(const bool&)> boolWriter(UserDefaults& d, const char* key) {
  return [&d, key](const bool& v) { d.set(key, v); };
}
std::function<void(const std::string&)> stringWriter(UserDefaults& d, const char* key) {
  return [&d, key](const std::string& v) { d.set(key, v); };
}

}  // namespace

std::string_view rawValue(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::automatic: return "auto";
    case ProcessingMode::localOnly: return "localOnly";
    case ProcessingMode::apiOnly: return "apiOnly";
  }
  return "auto";
}

std::optional<ProcessingMode> processingModeFromRaw(std::string_view raw) {
  for (auto m : kAllProcessingModes)
    if (rawValue(m) == raw) return m;
  return std::nullopt;
}

std::optional<ChunkDuration> chunkDurationFromRaw(int64_t seconds) {
  for (auto d : kAllChunkDurations)
    if (rawValue(d) == seconds) return d;
  return std::nullopt;
}

std::string_view rawValue(FloatingWindowPosition position) {
  switch (position) {
    case FloatingWindowPosition::bottomRight: return "bottomRight";
    case FloatingWindowPosition::bottomLeft: return "bottomLeft";
    case FloatingWindowPosition::topRight: return "topRight";
    case FloatingWindowPosition::topLeft: return "topLeft";
  }
  return "bottomRight";
}

std::optional<FloatingWindowPosition> floatingWindowPositionFromRaw(std::string_view raw) {
  for (auto p : kAllFloatingWindowPositions)
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

std::string_view rawValue(RecordKey key) {
  switch (key) {
    case RecordKey::rightSuper: return "rightSuper";
    case RecordKey::rightCtrl: return "rightCtrl";
    case RecordKey::menu: return "menu";
  }
  return "rightSuper";
}

std::optional<RecordKey> recordKeyFromRaw(std::string_view raw) {
  for (auto k : kAllRecordKeys)
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

bool isRightEdge(FloatingWindowPosition p) {
  return p == FloatingWindowPosition::bottomRight || p == FloatingWindowPosition::topRight;
}
bool isTopEdge(FloatingWindowPosition p) {
  return p == FloatingWindowPosition::topRight || p == FloatingWindowPosition::topLeft;
}

AppSettings::AppSettings(UserDefaults& defaults, SecretStore& secrets)
    : autoCopyToClipboard(boolWriter(defaults, "autoCopyToClipboard"), registered(defaults).boolForKey("autoCopyToClipboard")),
      autoPasteToActiveApp(boolWriter(defaults, "autoPasteToActiveApp"), defaults.boolForKey("autoPasteToActiveApp")),
      pauseAudioWhileRecording(boolWriter(defaults, "pauseAudioWhileRecording"),
                               defaults.boolForKey("pauseAudioWhileRecording")),
      floatingWindowPosition(
          [&defaults](const FloatingWindowPosition& v) { defaults.set("floatingWindowPosition", std::string(rawValue(v))); },
          floatingWindowPositionFromRaw(defaults.stringForKey("floatingWindowPosition").value_or(""))
              .value_or(FloatingWindowPosition::bottomRight)),
      vadSilenceThreshold([&defaults](const double& v) { defaults.set("vadSilenceThreshold", v); },
                          defaults.doubleForKey("vadSilenceThreshold")),
      showDebugInfo(boolWriter(defaults, "showDebugInfo"), defaults.boolForKey("showDebugInfo")),
      enableGLiNER2(boolWriter(defaults, "enableGLiNER2"), defaults.boolForKey("enableGLiNER2")),
      useLocalLLM(boolWriter(defaults, "useLocalLLM"), defaults.boolForKey("useLocalLLM")),
      llmPromptPreset(stringWriter(defaults, "llmPromptPreset"), defaults.stringForKey("llmPromptPreset").value_or("cleanup")),
      llmCustomPrompt(stringWriter(defaults, "llmCustomPrompt"), defaults.stringForKey("llmCustomPrompt").value_or("")),
      llmContextAware(boolWriter(defaults, "llmContextAware"), defaults.boolForKey("llmContextAware")),
      processingMode([&defaults](const ProcessingMode& v) { defaults.set("processingMode", std::string(rawValue(v))); },
                     processingModeFromRaw(defaults.stringForKey("processingMode").value_or(""))
                         .value_or(ProcessingMode::automatic)),
      chunkDurationThreshold([&defaults](const ChunkDuration& v) { defaults.set("chunkDurationThreshold", rawValue(v)); },
                             chunkDurationFromRaw(defaults.integerForKey("chunkDurationThreshold"))
                                 .value_or(ChunkDuration::fifteenSeconds)),
      selectedTranscriptionModel(stringWriter(defaults, "selectedTranscriptionModel"),
                                 defaults.stringForKey("selectedTranscriptionModel").value_or("ggml-large-v3-turbo.bin")),
      preTransformWithAPI(boolWriter(defaults, "preTransformWithAPI"), defaults.boolForKey("preTransformWithAPI")),
      systemAudioEnabled(boolWriter(defaults, "systemAudioEnabled"), defaults.boolForKey("systemAudioEnabled")),
      recordKey([&defaults](const RecordKey& v) { defaults.set("recordKey", std::string(rawValue(v))); },
                recordKeyFromRaw(defaults.stringForKey("recordKey").value_or("")).value_or(RecordKey::rightSuper)),
      audioInputDevice(stringWriter(defaults, "audioInputDevice"), defaults.stringForKey("audioInputDevice").value_or("")),
      defaults_(defaults),
      secrets_(secrets) {
  migrateLegacyApiKey();
}

AppSettings& AppSettings::shared() {
  if (AppSettings* s = gShared.load()) return *s;
  static std::once_flag once;
  static std::unique_ptr<FileSecretStore> fallbackSecrets;
  static std::unique_ptr<AppSettings> instance;
  std::call_once(once, [] {
    SecretStore* secrets = gSharedSecrets.load();
    if (!secrets) {
      fallbackSecrets = std::make_unique<FileSecretStore>();
      secrets = fallbackSecrets.get();
    }
    instance = std::make_unique<AppSettings>(UserDefaults::standard(), *secrets);
    AppSettings* expected = nullptr;
    gShared.compare_exchange_strong(expected, instance.get());
  });
  return *gShared.load();
}

void AppSettings::setSharedSecretStore(SecretStore* store) { gSharedSecrets.store(store); }
void AppSettings::setShared(AppSettings* settings) { gShared.store(settings); }

void AppSettings::migrateLegacyApiKey() {
  if (!defaults_.hasPersistedValue(kLegacyApiKeyDefault)) return;
  auto legacy = defaults_.stringForKey(kLegacyApiKeyDefault);
  if (legacy && !legacy->empty()) {
    if (auto s = secrets_.write(kApiKeySecret, *legacy); !s.ok()) {
      log(LogLevel::ERROR, LogCategory::Settings, "Could not move the API key into the secret store: " + s.error().message);
      return;  // keep it where it is rather than lose it
    }
  }
  defaults_.remove(kLegacyApiKeyDefault);
  log(LogLevel::INFO, LogCategory::Settings, "Moved the API key from the defaults file into the secret store");
}

std::optional<std::string> AppSettings::userApiKey() const {
  auto value = secrets_.read(kApiKeySecret);
  if (!value.ok()) {
    log(LogLevel::ERROR, LogCategory::Settings, "Could not read the API key: " + value.error().message);
    return std::nullopt;
  }
  if (!*value || (*value)->empty()) return std::nullopt;
  return *value;
}

void AppSettings::setUserApiKey(const std::string& key) {
  Status s = key.empty() ? secrets_.remove(kApiKeySecret) : secrets_.write(kApiKeySecret, key);
  if (!s.ok()) {
    log(LogLevel::ERROR, LogCategory::Settings, "Could not store the API key: " + s.error().message);
    return;
  }
  userApiKeyChanged.notify();
}

}  // namespace voxlet
