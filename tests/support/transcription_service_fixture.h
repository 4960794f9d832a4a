#pragma once
// A GoogleTest fixture for tests built around a TranscriptionService: a
// temporary home, virtual time, settings over fresh defaults and an in-memory
// secret store, and the scripted Parakeet engine. Header-only, so only the
// transcription tests that include it link the transcription library.

#include <memory>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/fake_parakeet_engine.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "transcription/transcription_service.h"

namespace voxlet::testing {

class TranscriptionServiceFixture : public ::testing::Test {
 protected:
  // A service on the fixture's executor, settings and engine, as configured by default.
  std::unique_ptr<TranscriptionService> makeService() {
    return std::make_unique<TranscriptionService>(TranscriptionService::Dependencies{main, settings, engine, &main, &main});
  }
  template <typename T>
  T run(Task<T> task) { return runTask(main, std::move(task)); }

  TempHome home;
  VirtualTimeExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  FakeParakeetEngine engine;
};

}  // namespace voxlet::testing
