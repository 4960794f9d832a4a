#pragma once
// Shared set-up of the model download tests: a temporary HOME, the virtual
// main executor, a loopback HTTP server that both model hosts point at, real
// libcurl URL sessions and a log capture.

#include <gtest/gtest.h>

#include <filesystem>

#include "models/model_hosts.h"
#include "platform/files.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/user_defaults.h"
#include "support/entity_model_repo.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {

class DownloadFixture : public ::testing::Test {
 protected:
  DownloadFixture() {
    defaults.set(kModelHubBaseURLKey, server.baseUrl());
    defaults.set(kEntityModelRepoKey, std::string(testing::kTestEntityModelRepo));
  }

  template <typename T>
  T run(Task<T> task) {
    return testing::runTask(main, std::move(task));
  }

  static std::string whisperPath(WhisperModel model) {
    return "/ggerganov/whisper.cpp/resolve/main/" + std::string(rawValue(model));
  }

  static bool exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  testing::LoopbackHttpServer server;
  UserDefaults defaults;
  UrlSessionFactory sessions = CurlUrlSession::factory();
  testing::LogCapture logs;
};

}  // namespace voxlet
