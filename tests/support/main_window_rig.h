#pragma once
// A main window's services for benchmarks that drive the window itself: a
// ready model, no download, the shortcut on, a scripted application state.
// Members are declared in the order the services refer to them.

#include "models/model_download_service.h"
#include "platform/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/scripted_window_state.h"
#include "ui/main_window/main_window.h"

namespace voxlet::testing {

struct MainWindowRig {
  explicit MainWindowRig(MainExecutor& main) : downloader(main, UrlSessionFactory{}, defaults), services(makeServices(main)) {
    services.recordKey = &recordKey;
  }

  UserDefaults defaults;
  ModelDownloadService downloader;
  Published<ModelBootstrapService::BootstrapState> boot{
      ModelBootstrapService::BootstrapState::of(ModelBootstrapService::Kind::ready)};
  Published<double> bootProgress{0};
  Published<std::string> bootText;
  Published<bool> shortcut{true};
  Published<RecordKey> recordKey{RecordKey::rightSuper};
  FakePasteboard pasteboard;
  ScriptedWindowState app;
  MainWindowServices services;

 private:
  MainWindowServices makeServices(MainExecutor& main) {
    return MainWindowServices{app, downloader, BootstrapProgress{boot, bootProgress, bootText}, shortcut, pasteboard, main};
  }
};

}  // namespace voxlet::testing
