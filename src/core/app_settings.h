#pragma once
// The user's choices, one published property per setting, each backed by the
// user-defaults key of the same name. Defaults are registered (never
// persisted) at creation; every assignment writes its key back at once, even
// an unchanged value. Main thread only, apart from creation.
//
// The user's own cloud API key is not a user default here: it lives in the
// SecretStore (a key found in the defaults file is moved there once).

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "platform/observable.h"
#include "platform/secret_store.h"
#include "platform/user_defaults.h"

namespace voxlet {

enum class ProcessingMode { automatic, localOnly, apiOnly };
std::string_view rawValue(ProcessingMode mode);  // "auto", "localOnly", "apiOnly"
std::optional<ProcessingMode> processingModeFromRaw(std::string_view raw);
inline constexpr std::array<ProcessingMode, 3> kAllProcessingModes = {ProcessingMode::automatic, ProcessingMode::localOnly,
                                                                      ProcessingMode::apiOnly};

enum class ChunkDuration : int { fifteenSeconds = 15, thirtySeconds = 30, oneMinute = 60 };
inline int rawValue(ChunkDuration d) { return static_cast<int>(d); }
std::optional<ChunkDuration> chunkDurationFromRaw(int64_t seconds);
inline constexpr std::array<ChunkDuration, 3> kAllChunkDurations = {ChunkDuration::fifteenSeconds, ChunkDuration::thirtySeconds,
                                                                    ChunkDuration::oneMinute};

enum class FloatingWindowPosition { bottomRight, bottomLeft, topRight, topLeft };
std::string_view rawValue(FloatingWindowPosition position);
std::optional<FloatingWindowPosition> floatingWindowPositionFromRaw(std::string_view raw);
bool isRightEdge(FloatingWindowPosition position);
bool isTopEdge(FloatingWindowPosition position);
inline constexpr std::array<FloatingWindowPosition, 4> kAllFloatingWindowPositions = {
    FloatingWindowPosition::bottomRight, FloatingWindowPosition::bottomLeft, FloatingWindowPosition::topRight,
    FloatingWindowPosition::topLeft};

// The desktop key whose tap starts and stops a recording (the platform's
// Right Command): many PC keyboards have no Right Super, so Right Ctrl and
// the Menu key stand in. Stored as "rightSuper", "rightCtrl", "menu".
enum class RecordKey { rightSuper, rightCtrl, menu };
std::string_view rawValue(RecordKey key);
std::optional<RecordKey> recordKeyFromRaw(std::string_view raw);
inline constexpr std::array<RecordKey, 3> kAllRecordKeys = {RecordKey::rightSuper, RecordKey::rightCtrl, RecordKey::menu};

// A setting: a Published value whose assignments go through `assign`, which
// writes the user default.
template <typename T>
class Setting {
 public:
  Setting(std::function<void(const T&)> writeBack, T initial)
      : writeBack_(std::move(writeBack)), value_(std::move(initial)) {}

  const T& get() const { return value_.get(); }
  operator const T&() const { return value_.get(); }  // NOLINT(implicit)
  void set(T v) {
    value_.set(std::move(v));
    writeBack_(value_.get());
  }
  Setting& operator=(T v) {
    set(std::move(v));
    return *this;
  }
  const Published<T>& published() const { return value_; }

 private:
  std::function<void(const T&)> writeBack_;
  Published<T> value_;
};

class AppSettings {
 public:
  AppSettings(UserDefaults& defaults, SecretStore& secrets);

  // The process-wide instance on UserDefaults::standard() and the registered
  // secret store, created on first use (thread-safe).
  static AppSettings& shared();
  static void setSharedSecretStore(SecretStore* store);
  // Replaces the shared instance (composition root and tests); null resets.
  static void setShared(AppSettings* settings);

  Setting<bool> autoCopyToClipboard;
  Setting<bool> autoPasteToActiveApp;
  Setting<bool> pauseAudioWhileRecording;
  Setting<FloatingWindowPosition> floatingWindowPosition;
  Setting<double> vadSilenceThreshold;
  Setting<bool> showDebugInfo;
  Setting<bool> enableGLiNER2;
  Setting<bool> useLocalLLM;
  Setting<std::string> llmPromptPreset;
  Setting<std::string> llmCustomPrompt;
  Setting<bool> llmContextAware;
  Setting<ProcessingMode> processingMode;
  Setting<ChunkDuration> chunkDurationThreshold;
  Setting<std::string> selectedTranscriptionModel;
  Setting<bool> preTransformWithAPI;
  Setting<bool> systemAudioEnabled;
  // The desktop's additions: the record key, and the sound server's input
  // device to record from (empty: the server's default source).
  Setting<RecordKey> recordKey;
  Setting<std::string> audioInputDevice;

  // The user's own cloud API key; absent when none is set. An empty value
  // removes it. Failures of the secret store are logged, never the key.
  std::optional<std::string> userApiKey() const;
  void setUserApiKey(const std::string& key);
  Signal<> userApiKeyChanged;

  UserDefaults& defaults() const { return defaults_; }

  static constexpr const char* kApiKeySecret = "apiKey";
  static constexpr const char* kLegacyApiKeyDefault = "groqApiKey";

 private:
  void migrateLegacyApiKey();

  UserDefaults& defaults_;
  SecretStore& secrets_;
};

}  // namespace voxlet
