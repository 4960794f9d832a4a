// The model download card of the main window on a real X display, against a
// loopback model host: a click on "Download" starts the download, the row
// shows its progress with bytes, speed and time left, the server drops one
// of the connections, the row explains it and offers "Resume", and a click on
// "Resume" completes the model file from the chunks already on disk.

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <fstream>

#include "models/model_hosts.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/desktop_target_app.h"
#include "support/fake_parakeet_engine.h"
#include "support/fake_desktop.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "ui/main_window/main_window.h"
#include "support/pointer_click.h"

namespace voxlet {
namespace {

using testing::clickAt;

void clickButton(QAbstractButton* button) { clickAt(button->mapToGlobal(button->rect().center())); }

// The recording side of an application state at rest: nothing records here.
class RestingState : public MainWindowState {
 public:
  const Published<RecordingState>& state() const override { return state_; }
  const Published<double>& recordingDuration() const override { return zero_; }
  Published<std::string>& transcribedText() override { return text_; }
  const Published<std::string>& originalTranscription() const override { return text_; }
  const Published<double>& transcriptionTime() const override { return zero_; }
  const Published<TranscriptionEngine>& transcriptionEngine() const override { return engine_; }
  const Published<std::string>& detectedContext() const override { return text_; }
  const Published<std::string>& appleSpeechText() const override { return text_; }
  const Published<double>& appleSpeechTime() const override { return zero_; }
  const Published<float>& peakLevel() const override { return level_; }
  const Published<SystemAudioTranscription*>& systemAudioService() const override { return systemAudio_; }
  void startRecording() override {}
  void stopRecording() override {}
  void reset() override {}

 private:
  Published<RecordingState> state_;
  Published<SystemAudioTranscription*> systemAudio_{nullptr};
  Published<double> zero_{0};
  Published<std::string> text_;
  Published<float> level_{0};
  Published<TranscriptionEngine> engine_{TranscriptionEngine::whisper};
};

// An application state without a model, whose downloads go to the real downloader.
class DownloadingState final : public RestingState {
 public:
  DownloadingState(MainExecutor& main, ModelDownloadService& downloader) : main_(main), downloader_(downloader) {}
  const Published<bool>& isLoaded() const override { return no_; }
  const Published<bool>& isLoading() const override { return no_; }
  const Published<bool>& wasAutoUnloaded() const override { return no_; }
  const Published<TranscriptionModel>& currentModel() const override { return model_; }
  bool isModelDownloaded(TranscriptionModel) const override { return false; }
  void downloadModel(WhisperModel model) override {
    spawn(main_, downloader_.download(model), [this](Status s) { results.push_back(s); });
  }
  std::vector<Status> results;

 private:
  MainExecutor& main_;
  ModelDownloadService& downloader_;
  Published<bool> no_{false};
  Published<TranscriptionModel> model_{TranscriptionModel::whisperLargeV3Turbo};
};

TEST(MainWindowDesktopTest, DownloadShowsProgressSurvivesADroppedConnectionAndCompletes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  testing::TempHome home;
  QtMainExecutor main;
  testing::LoopbackHttpServer server;
  UserDefaults defaults;
  defaults.set(kModelHubBaseURLKey, server.baseUrl());
  constexpr int64_t kSize = 8'000'000;
  const std::string path = "/ggerganov/whisper.cpp/resolve/main/ggml-medium.bin";
  server.addRoute(path, testing::LoopbackHttpServer::Route::pattern(kSize));
  // The first chunk request is held back, then cut off half-way.
  auto fault = testing::LoopbackHttpServer::Fault::pacedBody();
  fault.dropAfterBytes = kSize / 8;
  server.setFault(path, fault.times(1));

  ModelDownloadService downloader(main, CurlUrlSession::factory(), defaults, {{WhisperModel::medium, kSize}});
  DownloadingState app(main, downloader);
  Published<ModelBootstrapService::BootstrapState> boot{
      ModelBootstrapService::BootstrapState::of(ModelBootstrapService::Kind::ready)};
  Published<double> bootProgress{0};
  Published<std::string> bootText;
  Published<bool> shortcut{true};
  testing::FakePasteboard pasteboard;
  MainWindow window(MainWindowServices{app, downloader, BootstrapProgress{boot, bootProgress, bootText}, shortcut,
                                       pasteboard, main});
  window.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible(); }));
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(400));
  auto* view = window.stateContent()->findChild<ModelDownloadView*>("modelDownloadView");
  ASSERT_NE(view, nullptr);
  const auto& medium = view->row(1);
  ASSERT_EQ(medium.model, WhisperModel::medium);

  clickButton(medium.button);
  ASSERT_TRUE(testing::pumpUntil([&] { return downloader.isDownloading.get(); })) << "no download started";
  // Three chunks arrive at once; the held one trickles.
  ASSERT_TRUE(testing::pumpUntil([&] { return downloader.progress.get() >= 0.74; }));
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(700));
  server.allowBytes(path, kSize / 16);
  ASSERT_TRUE(testing::pumpUntil([&] { return !medium.rate->text().isEmpty(); })) << "no speed shown";
  EXPECT_EQ(medium.shownButton, DownloadRowDisplay::Button::pause);
  EXPECT_TRUE(medium.progressBlock->isVisible());
  EXPECT_TRUE(medium.percent->text().startsWith("7") || medium.percent->text().startsWith("8"))
      << medium.percent->text().toStdString();
  EXPECT_TRUE(medium.sizeString->text().contains(" / 8.0 MB")) << medium.sizeString->text().toStdString();
  EXPECT_TRUE(medium.rate->text().contains("/s")) << medium.rate->text().toStdString();
  EXPECT_TRUE(medium.rate->text().contains("left")) << medium.rate->text().toStdString();
  window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_desktop_downloading.png"));

  // The server cuts the held chunk off.
  server.releasePacing(path);
  ASSERT_TRUE(testing::pumpUntil([&] { return app.results.size() == 1; }, std::chrono::seconds(30)));
  EXPECT_FALSE(app.results[0].ok());
  ASSERT_TRUE(testing::pumpUntil([&] { return medium.shownButton == DownloadRowDisplay::Button::resume; }));
  EXPECT_TRUE(medium.errorLine->isVisible());
  EXPECT_TRUE(medium.errorLine->text().contains("Resume")) << medium.errorLine->text().toStdString();
  EXPECT_TRUE(medium.savedBlock->isVisible());
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(300));  // laid out anew
  window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_desktop_dropped.png"));

  clickButton(medium.button);
  ASSERT_TRUE(testing::pumpUntil([&] { return app.results.size() == 2; }, std::chrono::seconds(30)));
  ASSERT_TRUE(app.results[1].ok()) << app.results[1].error().message;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(model_layout::whisperModelFile(WhisperModel::medium), ec),
            static_cast<uintmax_t>(kSize));
  // The resumed run asked only for what was missing.
  int64_t resent = 0;
  for (const auto& r : server.requestsFor(path)) resent += r.bodyBytesSent;
  EXPECT_LT(resent, kSize + kSize / 4);
  EXPECT_TRUE(testing::pumpUntil([&] { return medium.shownButton == DownloadRowDisplay::Button::download; }))
      << static_cast<int>(medium.shownButton);
  EXPECT_FALSE(medium.errorLine->isVisible());
  window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_desktop_done.png"));
}

// The offline first start: the start-up's Turbo download fails (the hub
// answers 503), the card says why and offers "Try Again", the cloud way and
// every model; once the hub serves again, "Try Again" fetches the file.
TEST(MainWindowDesktopTest, FirstStartCardRetriesTheFailedTurboDownload) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  testing::TempHome home;
  QtMainExecutor main;
  testing::LoopbackHttpServer server;
  UserDefaults defaults;
  defaults.set(kModelHubBaseURLKey, server.baseUrl());
  constexpr int64_t kSize = 2'000'000;
  const std::string path = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  server.addRoute(path, testing::LoopbackHttpServer::Route::pattern(kSize));
  server.setFault(path, testing::LoopbackHttpServer::Fault::httpStatus(503));

  ModelDownloadService downloader(main, CurlUrlSession::factory(), defaults, {{WhisperModel::largev3turbo, kSize}});
  DownloadingState app(main, downloader);
  Published<ModelBootstrapService::BootstrapState> boot{
      ModelBootstrapService::BootstrapState::of(ModelBootstrapService::Kind::downloadingWhisper)};
  Published<double> bootProgress{0};
  Published<std::string> bootText;
  Published<bool> shortcut{true};
  testing::FakePasteboard pasteboard;
  MainWindow window(MainWindowServices{app, downloader, BootstrapProgress{boot, bootProgress, bootText}, shortcut,
                                       pasteboard, main});
  int settingsOpened = 0;
  window.onSettings = [&] { ++settingsOpened; };
  window.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible(); }));

  // While the start-up fetches the model, recording now is promised only
  // when a cloud address could take it (none here).
  auto* note = window.stateContent()->findChild<QLabel*>("bootstrapNote");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text().toStdString(), bootstrapNote(false));
  Status first = Error("not run");
  bool firstDone = false;
  spawn(main, downloader.download(WhisperModel::largev3turbo), [&](Status s) {
    first = s;
    firstDone = true;
  });
  ASSERT_TRUE(testing::pumpUntil([&] { return firstDone; }, std::chrono::seconds(30)));
  ASSERT_FALSE(first.ok());
  boot = ModelBootstrapService::BootstrapState::of(ModelBootstrapService::Kind::ready);

  ASSERT_TRUE(testing::pumpUntil([&] { return window.stateContent()->findChild<ModelDownloadView*>("modelDownloadView"); }));
  auto* view = window.stateContent()->findChild<ModelDownloadView*>("modelDownloadView");
  std::vector<WhisperModel> offered;
  for (size_t i = 0; i < downloadRows().size(); ++i) offered.push_back(view->row(i).model);
  EXPECT_EQ(offered, (std::vector<WhisperModel>{WhisperModel::largev3turbo, WhisperModel::medium, WhisperModel::largev3}));
  const auto& turbo = view->row(0);
  ASSERT_TRUE(testing::pumpUntil([&] { return turbo.shownButton == DownloadRowDisplay::Button::tryAgain; }))
      << static_cast<int>(turbo.shownButton) << " " << downloader.error.get().value_or("<no error>") << " "
      << downloader.currentModel.get().has_value();
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(300));  // laid out and shown
  EXPECT_EQ(turbo.button->text(), "Try Again");
  EXPECT_TRUE(turbo.errorLine->isVisible());
  EXPECT_TRUE(turbo.errorLine->text().contains("answered with an error")) << turbo.errorLine->text().toStdString();
  EXPECT_EQ(turbo.sizeText->text(), "1.6 GB");
  auto* cloud = view->findChild<QAbstractButton*>("useCloudButton");
  ASSERT_NE(cloud, nullptr);
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(800));  // the scroll to the card settles
  window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_first_start_min.png"));
  window.resize(1000, 780);
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(800));
  window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_first_start_large.png"));
  clickButton(cloud);
  ASSERT_TRUE(testing::pumpUntil([&] { return settingsOpened == 1; }));

  // The hub serves again: the same button fetches the file.
  server.clearFault(path);
  app.results.clear();
  clickButton(turbo.button);
  ASSERT_TRUE(testing::pumpUntil([&] { return app.results.size() == 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(app.results[0].ok()) << app.results[0].error().message;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(model_layout::whisperModelFile(WhisperModel::largev3turbo), ec),
            static_cast<uintmax_t>(kSize));
  EXPECT_FALSE(turbo.errorLine->isVisible());
}

// The real transcription service behind the window: "Download" fetches the
// file through the real downloader and loads it.
class LoadingState final : public RestingState {
 public:
  LoadingState(MainExecutor& main, ModelDownloadService& downloader, TranscriptionService& service)
      : main_(main), downloader_(downloader), service_(service) {}
  const Published<bool>& isLoaded() const override { return service_.isLoaded; }
  const Published<bool>& isLoading() const override { return service_.isLoading; }
  const Published<bool>& wasAutoUnloaded() const override { return service_.wasAutoUnloaded; }
  const Published<TranscriptionModel>& currentModel() const override { return service_.currentModel; }
  bool isModelDownloaded(TranscriptionModel model) const override { return service_.isModelDownloaded(model); }
  std::optional<WhisperModel> setAsideModel() const override { return service_.setAsideModel.get(); }
  void downloadModel(WhisperModel model) override {
    spawn(main_, service_.switchModel(transcriptionModelOf(model), &adapter_), [this](Status s) { results.push_back(s); });
  }
  std::vector<Status> results;

 private:
  struct Adapter final : WhisperModelDownloader {
    explicit Adapter(ModelDownloadService& d) : downloads(d) {}
    Task<Status> download(WhisperModel model) override {
      auto result = co_await downloads.download(model);
      co_return result;
    }
    ModelDownloadService& downloads;
  };
  MainExecutor& main_;
  ModelDownloadService& downloader_;
  TranscriptionService& service_;
  Adapter adapter_{downloader_};
};

// A start-up that has finished, a registered shortcut, a pasteboard.
struct ReadyStart {
  Published<ModelBootstrapService::BootstrapState> boot{
      ModelBootstrapService::BootstrapState::of(ModelBootstrapService::Kind::ready)};
  Published<double> bootProgress{0};
  Published<std::string> bootText;
  Published<bool> shortcut{true};
  testing::FakePasteboard pasteboard;
  MainWindowServices services(MainWindowState& app, ModelDownloadService& downloader, MainExecutor& main) {
    return MainWindowServices{app, downloader, BootstrapProgress{boot, bootProgress, bootText}, shortcut, pasteboard,
                              main};
  }
};

// A hub file of the expected size that is no model: the download reaches its
// end, the load refuses the file, and the card says it was damaged and set
// aside, and offers the download again; one damaged copy is kept, not more.
TEST(MainWindowDesktopTest, ADamagedDownloadIsSaidAndOfferedAgain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  testing::TempHome home;
  QtMainExecutor main;
  testing::LoopbackHttpServer server;
  UserDefaults defaults;
  defaults.set(kModelHubBaseURLKey, server.baseUrl());
  MemorySecretStore secrets;
  AppSettings settings(defaults, secrets);
  constexpr int64_t kSize = 2'000'000;
  const std::string path = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  server.addRoute(path, testing::LoopbackHttpServer::Route::pattern(kSize));
  // Left by an earlier damaged download of another model.
  const auto olderAside = model_layout::refusedModelFile(model_layout::whisperModelFile(WhisperModel::largev3));
  std::filesystem::create_directories(olderAside.parent_path());
  std::ofstream(olderAside) << "older damage";

  ModelDownloadService downloader(main, CurlUrlSession::factory(), defaults, {{WhisperModel::largev3turbo, kSize}});
  testing::FakeParakeetEngine parakeet;
  TranscriptionService service({main, settings, parakeet});
  LoadingState app(main, downloader, service);
  ReadyStart start;
  MainWindow window(start.services(app, downloader, main));
  window.onSettings = [] {};
  window.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible(); }));
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));  // laid out and scrolled
  auto* view = window.stateContent()->findChild<ModelDownloadView*>("modelDownloadView");
  ASSERT_NE(view, nullptr);
  clickButton(view->row(0).button);
  ASSERT_TRUE(testing::pumpUntil([&] { return app.results.size() == 1; }, std::chrono::seconds(30)))
      << "downloading " << downloader.isDownloading.get() << ", loading " << service.isLoading.get();
  EXPECT_FALSE(app.results[0].ok());

  const auto file = model_layout::whisperModelFile(WhisperModel::largev3turbo);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(model_layout::refusedModelFile(file)));
  EXPECT_FALSE(std::filesystem::exists(olderAside));
  ASSERT_TRUE(testing::pumpUntil([&] {
    view = window.stateContent()->findChild<ModelDownloadView*>("modelDownloadView");
    return view && view->row(0).errorLine->isVisible();
  }));
  EXPECT_EQ(view->row(0).errorLine->text().toStdString(), kSetAsideModelText);
  EXPECT_EQ(view->row(0).button->text(), "Download");
  for (const QSize size : {QSize(480, 520), QSize(1000, 780)}) {
    window.resize(size);
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(800));  // laid out and scrolled
    window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_desktop_set_aside_") +
                       QString::number(size.width()) + ".png");
  }
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// The download card's rectangle in the scroll area's viewport, and whether
// it lies wholly inside it.
QRect shownPart(MainWindow& window, QWidget* card) {
  QScrollArea* scroll = window.findChild<QScrollArea*>();
  if (!scroll || !card) return {};
  QWidget* viewport = scroll->viewport();
  return QRect(card->mapTo(viewport, QPoint(0, 0)), card->size());
}
bool wholeInView(MainWindow& window, QWidget* card) {
  QScrollArea* scroll = window.findChild<QScrollArea*>();
  return scroll && card && scroll->viewport()->rect().contains(shownPart(window, card));
}

// A first start's main window: no model yet, the bootstrap done.
struct FirstStartWindow {
  FirstStartWindow()
      : downloader(main, CurlUrlSession::factory(), defaults, {}),
        app(main, downloader),
        window(MainWindowServices{app, downloader, BootstrapProgress{boot, bootProgress, bootText}, shortcut,
                                  pasteboard, main}) {
    window.onSettings = [] {};
  }

  testing::TempHome home;
  QtMainExecutor main;
  UserDefaults defaults;
  ModelDownloadService downloader;
  DownloadingState app;
  Published<ModelBootstrapService::BootstrapState> boot{
      ModelBootstrapService::BootstrapState::of(ModelBootstrapService::Kind::ready)};
  Published<double> bootProgress{0};
  Published<std::string> bootText;
  Published<bool> shortcut{true};
  testing::FakePasteboard pasteboard;
  MainWindow window;
};

// On a first start the card is built while the window is still hidden (the
// window shows half a second into the start, the bootstrap has failed by
// then). Once shown, at the smallest size and at a large one, the whole card
// is in view, its last control included, without the user scrolling.
TEST(MainWindowDesktopTest, TheFirstStartDownloadCardIsWhollyInViewAtEverySize) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  FirstStartWindow first;
  MainWindow& window = first.window;
  window.stateContent();  // built, still hidden
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
  window.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible(); }));
  auto* card = window.findChild<ModelDownloadView*>("modelDownloadView");
  ASSERT_NE(card, nullptr);
  auto* cloud = card->findChild<QAbstractButton*>("useCloudButton");
  ASSERT_NE(cloud, nullptr);
  for (const QSize size : {QSize(480, 520), QSize(1000, 780), QSize(480, 520)}) {
    window.resize(size);
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));  // laid out and scrolled
    const QRect part = shownPart(window, card);
    EXPECT_TRUE(wholeInView(window, card)) << size.width() << "x" << size.height() << ": card at " << part.y() << ", "
                                           << part.height() << " high, viewport "
                                           << window.findChild<QScrollArea*>()->viewport()->height();
    EXPECT_TRUE(cloud->isVisible());
    window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_first_start_card_") +
                       QString::number(size.width()) + ".png");
  }
}

// A first start opens at its top, offline (the model rows) and while the
// start-up fetches the model (its progress): nothing above the card is cut
// off, the card is whole, and no record key is offered that would only be
// refused.
TEST(MainWindowDesktopTest, TheFirstStartOpensAtTheTop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  for (const auto kind : {ModelBootstrapService::Kind::ready, ModelBootstrapService::Kind::downloadingWhisper}) {
    const bool downloading = kind == ModelBootstrapService::Kind::downloadingWhisper;
    SCOPED_TRACE(downloading ? "downloading" : "offline");
    FirstStartWindow first;
    first.boot = ModelBootstrapService::BootstrapState::of(kind);
    first.bootProgress = 0.02;
    first.bootText = "38.3 MB / 1.62 GB";
    MainWindow& window = first.window;
    window.show();
    ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible(); }));
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));  // laid out and scrolled
    EXPECT_EQ(window.size(), QSize(480, 520));  // the size it opens at
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
    QWidget* card = downloading ? static_cast<QWidget*>(window.findChild<BootstrapProgressView*>("bootstrapProgress"))
                                : window.findChild<ModelDownloadView*>("modelDownloadView");
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(wholeInView(window, card)) << "card at " << shownPart(window, card).y() << ", "
                                           << card->height() << " high";
    for (QLabel* label : window.findChildren<QLabel*>()) {
      if (!label->isVisibleTo(&window)) continue;
      EXPECT_FALSE(label->text().startsWith("Press ")) << label->text().toStdString();
    }
    window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_first_start_top_") +
                       (downloading ? "downloading" : "offline") + ".png");
  }
}

// Tiled narrow (sway gives a tile of 425 px whatever the window asks for),
// the first start's card fits the width: what does not wrap is elided with
// its whole text as a tooltip, and nothing scrolls sideways.
TEST(MainWindowDesktopTest, TheFirstStartCardFitsTheNarrowestTileWithoutScrollingSideways) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  FirstStartWindow first;
  MainWindow& window = first.window;
  window.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return window.isVisible(); }));
  auto* scroll = window.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  auto* cloud = window.findChild<QAbstractButton*>("useCloudButton");
  ASSERT_NE(cloud, nullptr);
  for (const QSize size : {QSize(425, 600), QSize(1000, 780)}) {
    window.resize(size);
    ASSERT_TRUE(testing::pumpUntil([&] { return window.width() == size.width(); })) << window.width();
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(300));  // laid out
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "at " << size.width() << " px";
    EXPECT_LE(cloud->mapTo(&window, QPoint(cloud->width(), 0)).x(), scroll->viewport()->width());
    // Cut short, the pill says in full what it opens.
    const bool elided = cloud->width() < cloud->sizeHint().width();
    EXPECT_EQ(cloud->toolTip().isEmpty(), !elided);
    window.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_first_start_tile_") +
                       QString::number(size.width()) + ".png");
  }
}

}  // namespace
}  // namespace voxlet
