// The whole road in a real desktop session: the voxlet binary runs with a
// private home holding a generated Whisper model; a Right Super tap sent by
// XTest starts a recording, espeak-ng speech played into the virtual
// microphone is recorded, a second tap stops it, and the transcription lands
// in the focused line edit of another process and in the history.

#include <QClipboard>
#include <QProcess>
#include <QGuiApplication>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/dictation_fixture.h"
#include "support/atspi_tree.h"
#include "support/closed_loopback_port.h"
#include "support/loopback_http_server.h"
#include "support/raw_tcp_server.h"

namespace voxlet {
namespace {

// The record key, tapped by XTest, starts and stops the recording.
const testing::Dictation::Controls kRecordKeyTaps{[] { testing::tapKey("Super_R"); },
                                                  [] { testing::tapKey("Super_R"); }};

TEST(DictationRoadDesktopTest, TapRecordTapPastesTheTranscription) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start());
  auto& voxlet = dictation.voxlet;
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();

  const std::string text = dictation.dictate([] {}, kRecordKeyTaps);
  ASSERT_FALSE(text.empty()) << voxlet.log();
  // A short dictation takes the short road.
  EXPECT_TRUE(voxlet.waitFor(">>> PASTE RAW (transform via Right Alt): ", std::chrono::seconds(1))) << voxlet.log();
  EXPECT_TRUE(dictation.target.waitForText(text)) << "pasted: " << dictation.target.lastText().value_or("<nothing>");
  dictation.expectOneCompletedRow(text);
}

// Paste keys on a focused button would press it and put the text nowhere;
// with auto-copy off the clipboard would then be put back over the
// dictation. The keys are held back instead: the result card tells the user
// to paste, and the clipboard keeps the dictation.
TEST(DictationRoadDesktopTest, ADictationForAFocusedButtonWaitsOnTheClipboard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start({.settings = R"({"autoCopyToClipboard": false})", .target = "button"}));
  auto& voxlet = dictation.voxlet;
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  testing::atspi::Node app = testing::atspi::application();
  ASSERT_TRUE(app) << "Voxlet is not on the accessibility bus";

  const std::string dictated = dictation.dictate([] {}, kRecordKeyTaps);
  ASSERT_FALSE(dictated.empty()) << voxlet.log();
  EXPECT_TRUE(voxlet.waitFor("The focused control takes no text")) << voxlet.log();
  EXPECT_TRUE(testing::atspi::label(app.get(), "Copied — press Ctrl+V"))
      << "the result card says otherwise:\n" << testing::atspi::dump(app.get());
  EXPECT_TRUE(testing::pumpUntil([&] { return QGuiApplication::clipboard()->text().toStdString() == dictated; }))
      << "the clipboard holds \"" << QGuiApplication::clipboard()->text().toStdString() << "\"";
  dictation.expectOneCompletedRow(dictated);
}

// With auto-copy off the user's clipboard comes back a second after the
// paste's keys. A next dictation started before that does not take it for
// something the user copied while speaking: the field holds the two
// dictations and nothing else, and the user's copy is on the clipboard at
// the end.
TEST(DictationRoadDesktopTest, TheNextDictationDoesNotPasteTheUsersClipboardWithItsWords) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start({.settings = R"({"autoCopyToClipboard": false})"}));
  auto& voxlet = dictation.voxlet;
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  const std::string secret = "the user copied this secret line";
  QGuiApplication::clipboard()->setText(QString::fromStdString(secret));

  const std::string first = dictation.dictate([] {}, kRecordKeyTaps);
  ASSERT_FALSE(first.empty()) << voxlet.log();
  ASSERT_TRUE(dictation.targetHolds(first)) << "pasted: " << dictation.target.lastText().value_or("<nothing>");
  // At once, well within the second before the put-back.
  const std::string second = dictation.dictate([] {}, kRecordKeyTaps);
  ASSERT_FALSE(second.empty()) << voxlet.log();
  EXPECT_TRUE(dictation.target.waitForText(first + second))
      << "the field holds: " << dictation.target.lastText().value_or("<nothing>");
  QProcess reader;
  const auto clipboard = [&] {
    reader.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
    testing::pumpUntil([&] { return reader.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
    return reader.readAllStandardOutput().toStdString();
  };
  EXPECT_TRUE(testing::pumpUntil([&] { return clipboard() == secret; }, std::chrono::seconds(20)))
      << "the clipboard holds: " << clipboard();
  EXPECT_EQ(dictation.target.lastText(), first + second);
}

// A recording with nothing said, longer than the 15 s chunk (the long
// road), ends as no speech with auto-copy on: the user's clipboard stays as
// it was, nothing is pasted, and History keeps no completed row of no words.
TEST(DictationRoadDesktopTest, ASilentLongRecordingLeavesTheUsersClipboardAsItWas) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start());
  auto& voxlet = dictation.voxlet;
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  const auto silence = dictation.home() / "silence.wav";
  auto made = Process::run({"sox", "-n", "-r", "16000", "-c", "1", silence.string(), "trim", "0", "20"});
  ASSERT_TRUE(made.ok() && made->exitCode == 0);
  QGuiApplication::clipboard()->setText(QStringLiteral("the user's clipboard"));

  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Session started") && voxlet.waitForCaptureStream()) << voxlet.log();
  // Twenty seconds of silence reach the recording; this process keeps
  // serving its clipboard meanwhile.
  QProcess player;
  player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_feed"),
                                          QString::fromStdString(silence.string())});
  ASSERT_TRUE(testing::pumpUntil([&] { return player.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
  ASSERT_EQ(player.exitCode(), 0);
  testing::tapKey("Super_R");

  ASSERT_TRUE(voxlet.waitFor("[VAD] VAD stats: ", std::chrono::seconds(120))) << voxlet.log();
  EXPECT_TRUE(voxlet.waitFor("The transcription is empty: no speech detected", std::chrono::seconds(5))) << voxlet.log();
  EXPECT_EQ(voxlet.log().find("PASTE RAW"), std::string::npos) << voxlet.log();
  // Read through the X server, as another application would: whoever owns
  // the clipboard now answers (this process, while it still does).
  QProcess reader;
  reader.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
  ASSERT_TRUE(testing::pumpUntil([&] { return reader.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
  EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "the user's clipboard");
  EXPECT_EQ(dictation.target.lastText().value_or(""), "");
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  testing::VirtualTimeExecutor main;
  HistoryStore history(main, dictation.home() / ".voxlet" / "history.sqlite", &main);
  ASSERT_EQ(history.records().get().size(), 1u);
  EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::cancelled);
  EXPECT_EQ(history.records().get().front()->failureReason, "No speech detected");
}

// A new user's first dictation, tapped as soon as the app takes it, in Auto
// with no cloud address and the local language model switched on, whose
// download the model hub holds: the speech model loads beside that
// download, so the dictation ends completed with the local text while the
// download still waits. The user sees the same whichever road the recording
// takes: the voice detector ending the speech before the stop (the
// transcription started then), or the stop's own transcription.
TEST(DictationRoadDesktopTest, ADictationTappedDuringTheStartUpLoadEndsWithTheLocalText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  for (const bool endedBeforeTheStop : {true, false}) {
    SCOPED_TRACE(endedBeforeTheStop ? "the speech ended before the stop" : "the stop's own transcription");
    testing::RawTcpServer hub;  // takes every request and answers none until stopped
    for (int i = 0; i < 16; ++i) hub.enqueue(testing::ConnectionScript().holdOpen());
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / ".voxlet" / "models");
    ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
    std::filesystem::create_directories(home.path() / ".config" / "voxlet");
    std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json")
        << R"({"useLocalLLM": true, "transcribeAtEndOfSpeech": )" << (endedBeforeTheStop ? "true" : "false")
        << R"(, "modelHubBaseURL": "http://127.0.0.1:)" << hub.port() << "\"}";
    // Ended before the stop: two seconds of silence after the words reach
    // the recording before the stop tap.
    const auto spoken = home.path() / "spoken.wav";
    ASSERT_TRUE(testing::writeSpeechWav(spoken, "hello world this is a test"));
    const auto speech = home.path() / "speech.wav";
    auto padded = Process::run({"sox", spoken.string(), speech.string(), "pad", "0", endedBeforeTheStop ? "2" : "0"});
    ASSERT_TRUE(padded.ok() && padded->exitCode == 0);

    testing::VoxletAppProcess voxlet;
    ASSERT_TRUE(voxlet.start(home.path()));
    ASSERT_TRUE(voxlet.waitFor("Downloading LLM model...")) << voxlet.log();
    ASSERT_TRUE(voxlet.waitFor("Found main window")) << voxlet.log();
    voxlet.waitFor("setupShortcutIfNeeded", std::chrono::seconds(5));
    testing::DesktopTargetApp target;
    ASSERT_TRUE(target.start("lineedit"));
    ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();

    testing::tapKey("Super_R");
    ASSERT_TRUE(voxlet.waitFor("Session started") && voxlet.waitForCaptureStream()) << voxlet.log();
    auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
    ASSERT_TRUE(play.ok() && play->exitCode == 0);
    QThread::msleep(300);
    testing::tapKey("Super_R");

    // What the user is shown: the row completed, the text in the field.
    const auto dictated = testing::completedDictation(voxlet, home.path(), 0, std::chrono::seconds(120));
    ASSERT_TRUE(dictated) << voxlet.log();
    ASSERT_FALSE(dictated->empty());
    EXPECT_TRUE(target.waitForText(*dictated)) << "pasted: " << target.lastText().value_or("<nothing>");
    // Its own model's load, not the language model's download, was what it
    // waited for: the model loaded while the hub still held that download.
    const std::string log = voxlet.log();
    EXPECT_LT(log.find("Model Whisper Turbo loaded successfully"), log.find("Bootstrap complete")) << log;
    EXPECT_EQ(log.find("Using the transcription started at the end of speech") != std::string::npos,
              endedBeforeTheStop)
        << log;
    EXPECT_EQ(log.find("transcribeAPI"), std::string::npos) << log;
    hub.stop();
    EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
    testing::VirtualTimeExecutor main;
    HistoryStore history(main, home.path() / ".voxlet" / "history.sqlite", &main);
    ASSERT_EQ(history.records().get().size(), 1u);
    EXPECT_EQ(history.records().get().front()->status, TranscriptionStatus::completed);
    EXPECT_EQ(history.records().get().front()->mode, TranscriptionMode::local);
  }
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What the user says stays out of the log and the journal (standard error,
// which the journal takes when the app is started from the desktop): the
// cloud API gives the text, the log lines about it give only its length.
TEST(DictationRoadDesktopTest, ADictationLeavesNoWordOfItInTheLog) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  const std::vector<std::string> words = {"quokka", "marmalade", "periwinkle"};
  testing::LoopbackHttpServer api;
  api.addRoute("/api/voxlet/stt",
               testing::LoopbackHttpServer::Route::bytes(R"({"text": "Quokka marmalade on periwinkle toast."})",
                                                         "application/json"));
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".config" / "voxlet");
  std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json")
      << R"({"processingMode": "apiOnly", "apiBaseURL": ")" << api.baseUrl()
      << R"(", "modelHubBaseURL": "http://127.0.0.1:)" << testing::closedLoopbackPort() << "\"}";
  // A second of silence on either side: the capture stream may connect while
  // the player already plays, and the end of speech reaches the recording.
  const auto spoken = home.path() / "spoken.wav";
  ASSERT_TRUE(testing::writeSpeechWav(spoken, "hello world this is a test"));
  const auto speech = home.path() / "speech.wav";
  auto padded = Process::run({"sox", spoken.string(), speech.string(), "pad", "1", "1"});
  ASSERT_TRUE(padded.ok() && padded->exitCode == 0);

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path(), {"XDG_STATE_HOME"}));
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  testing::tapKey("Super_R");

  ASSERT_TRUE(voxlet.waitFor(">>> PASTE RAW (transform via Right Alt): (", std::chrono::seconds(60))) << voxlet.log();
  const auto dictated = testing::completedDictation(voxlet, home.path());
  ASSERT_TRUE(dictated) << voxlet.log();
  EXPECT_NE(lowercased(*dictated).find("quokka marmalade"), std::string::npos) << *dictated;
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();

  std::string logged = voxlet.log();
  const auto file = home.path() / ".local" / "state" / "voxlet" / "voxlet.log";
  if (voxlet.log().find("Logging to " + file.string()) != std::string::npos) {
    std::ostringstream content;
    content << std::ifstream(file).rdbuf();
    ASSERT_FALSE(content.str().empty());
    logged += content.str();
  }
  logged = lowercased(logged);
  for (const auto& word : words) EXPECT_EQ(logged.find(word), std::string::npos) << word << " in:\n" << logged;
}

}  // namespace
}  // namespace voxlet
