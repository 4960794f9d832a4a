#pragma once
// Shared set-up of the language-model service tests: a temporary HOME, the
// virtual main executor (which also runs the service's worker queue), a
// scripted runtime, an in-memory defaults domain and a log capture.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "support/fake_language_model_runtime.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "llm/llm_service.h"

namespace voxlet {

class LLMServiceFixture : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    return testing::runTask(main, std::move(task));
  }

  std::unique_ptr<LLMService> makeService(LanguageModelRuntime& runtime, LLMServiceOptions options = {}) {
    options.workerExecutor = &main;
    return std::make_unique<LLMService>(main, runtime, sessions, defaults, std::move(options));
  }
  std::unique_ptr<LLMService> makeService() { return makeService(runtime); }

  // Writes every required file of `service` with `bytes` each.
  static void writeModelFiles(const LLMService& service, const std::string& bytes = "") {
    ASSERT_TRUE(ensureDirectory(service.modelDirectory()).ok());
    for (const auto& file : service.requiredFiles())
      ASSERT_TRUE(writeFileAtomically(service.modelDirectory() / file.name, bytes).ok());
  }

  static bool exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  testing::FakeLanguageModelRuntime runtime;
  UserDefaults defaults;
  UrlSessionFactory sessions;
  testing::LogCapture logs;
};

}  // namespace voxlet
