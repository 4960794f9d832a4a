#pragma once
// What the model bootstrap needs of the services it drives but that live in
// other folders (transcription, the local language model, the entity model).
// The composition root adapts the real services to these; tests use fakes.
// All calls are made on the main executor, except
// BootstrapEntityModels::loadModels, which runs on a utility executor.

#include <filesystem>
#include <string>

#include "platform/async/task.h"
#include "platform/observable.h"
#include "platform/result.h"

namespace voxlet {

class BootstrapTranscriptionService {
 public:
  virtual ~BootstrapTranscriptionService() = default;
  // True when any of the three Whisper model files is in the models folder.
  virtual bool isAnyWhisperModelDownloaded() const = 0;
};

class BootstrapLanguageModel {
 public:
  virtual ~BootstrapLanguageModel() = default;
  virtual bool isModelDownloaded() const = 0;  // all nine files present
  virtual bool isLoaded() const = 0;
  // Fetches the files and loads the model at its end.
  virtual Task<Status> downloadModel() = 0;
  // Reports its own failure; never fails.
  virtual Task<void> loadModel() = 0;
  virtual const Published<double>& downloadProgress() const = 0;     // files done, 0..1
  virtual const Published<double>& currentFileProgress() const = 0;  // current file, 0..1
  virtual const Published<std::string>& loadingProgress() const = 0;
};

class BootstrapEntityModels {
 public:
  virtual ~BootstrapEntityModels() = default;
  // ~/.voxlet/models/gliner2; the model is present when "encoder.mlpackage" is there.
  virtual std::filesystem::path modelDirectory() const = 0;
  // Synchronous; callable on any thread; does nothing when already loaded.
  // Fails with why the model did not load.
  virtual Status loadModels() = 0;
};

}  // namespace voxlet
