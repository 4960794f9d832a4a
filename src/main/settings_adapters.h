#pragma once
// The real services behind the settings window's seams (the model list's is
// ui/settings/settings_transcription_models.h): the local language model,
// the cloud API's address, and what the Linux desktop grants (PulseAudio
// sources and the default output's monitor, the AT-SPI bus switch, opening
// files). Main thread only.

#include "cloud/api_service.h"
#include "llm/llm_service.h"
#include "ui/settings/settings_services.h"

namespace voxlet {

class SettingsLanguageModel final : public LanguageModelControls {
 public:
  explicit SettingsLanguageModel(LLMService& llm) : llm_(llm) {}
  const Published<bool>& isLoaded() const override { return llm_.isLoaded; }
  const Published<bool>& isLoading() const override { return llm_.isLoading; }
  const Published<std::string>& loadingProgress() const override { return llm_.loadingProgress; }
  const Published<std::optional<std::string>>& error() const override { return llm_.error; }
  const Published<std::string>& currentFileName() const override { return llm_.currentFileName; }
  const Published<int>& currentFileIndex() const override { return llm_.currentFileIndex; }
  const Published<int>& totalFiles() const override { return llm_.totalFiles; }
  const Published<int64_t>& downloadedBytes() const override { return llm_.downloadedBytes; }
  const Published<int64_t>& totalBytes() const override { return llm_.totalBytes; }
  const Published<double>& currentFileProgress() const override { return llm_.currentFileProgress; }
  const Published<double>& downloadProgress() const override { return llm_.downloadProgress; }
  bool isModelDownloaded() const override { return llm_.isModelDownloaded(); }
  Task<void> loadModel() override { return llm_.loadModel(); }
  Task<Status> downloadModel() override { return llm_.downloadModel(); }

 private:
  LLMService& llm_;
};

class SettingsCloudAddress final : public CloudApiAddress {
 public:
  explicit SettingsCloudAddress(UserDefaults& defaults) : defaults_(defaults) {}
  std::string baseURL() const override;
  // No built-in cloud service: until the user sets one, nothing is sent.
  std::string defaultBaseURL() const override { return {}; }
  void setBaseURL(const std::string& url) override { defaults_.set(APIService::kBaseURLDefaultsKey, url); }
  bool isAcceptedBaseURL(const std::string& url) const override;

 private:
  UserDefaults& defaults_;
};

class LinuxDesktopPermissions final : public DesktopPermissionChecks {
 public:
  Result<Microphones> microphones() const override;
  Subscription watchMicrophones(std::function<void()> onChange) override;
  Result<std::string> defaultSinkMonitor() const override;
  bool isAccessibilityEnabled() const override;
  Status enableAccessibility() override;
  void openPath(const std::string& path) override;
  std::vector<FacilityRoad> desktopRoads() const override { return roads; }

  std::vector<FacilityRoad> roads;  // set once the roads are chosen
};

}  // namespace voxlet
