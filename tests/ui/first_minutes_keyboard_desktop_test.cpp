// A new user's first minutes with the keyboard and a screen reader, the real
// application read over the accessibility bus and driven by XTest keys: the
// tray popover's controls are named and walked by Tab; the Contextual Prompts
// sheet reaches and names each row's switch, Edit and Delete, its Add Prompt
// fields are named, Tab leaves the prompt box and an added prompt's row takes
// the focus; menu rows open on Return and
// keypad Enter; the focus stays in place after the first download is
// cancelled and after the last History row is deleted; the download buttons
// name their model, progress bars are on the bus with their value, and the
// API URL field's description does not say it is unset when it is set.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSystemTrayIcon>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "core/history_store.h"
#include "models/model_download_service.h"
#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/loopback_http_server.h"
#include "support/pointer_click.h"
#include "support/screenshot_pixels.h"
#include "support/tab_walk.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace testing::atspi;

const char* const kDictated = "the meeting moved to Thursday";

Node ref(AtspiAccessible* a) { return Node(static_cast<AtspiAccessible*>(g_object_ref(a))); }

// The top-level window that holds `a`.
Node windowOf(AtspiAccessible* a) {
  Node at = ref(a);
  for (int depth = 0; depth < 40; ++depth) {
    Node parent(atspi_accessible_get_parent(at.get(), nullptr));
    if (!parent || roleOf(parent.get()) == ATSPI_ROLE_APPLICATION) return at;
    at = std::move(parent);
  }
  return nullptr;
}

// The main window (the popover carries the same title; the header's History is the main window's own).
Node mainWindow(AtspiAccessible* app) {
  Node history = named(app, "History");
  return history ? windowOf(history.get()) : nullptr;
}

std::string descriptionOf(AtspiAccessible* a) {
  gchar* d = atspi_accessible_get_description(a, nullptr);
  std::string s = d ? d : "";
  g_free(d);
  return s;
}

std::string textOf(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (!text) return "";
  gchar* t = atspi_text_get_text(text, 0, -1, nullptr);
  std::string s = t ? t : "";
  g_free(t);
  g_object_unref(text);
  return s;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "  \"" + n + "\"\n";
  return out;
}

// Every focusable control on the screen in `root` has a name.
void expectAllNamed(AtspiAccessible* root) {
  find(root, [&](AtspiAccessible* a) {
    if (hasState(a, ATSPI_STATE_FOCUSABLE) && hasState(a, ATSPI_STATE_SHOWING) && roleOf(a) != ATSPI_ROLE_LABEL) {
      gchar* role = atspi_accessible_get_role_name(a, nullptr);
      EXPECT_FALSE(nameOf(a).empty()) << "a focusable " << (role ? role : "?") << " has no name\n" << dump(root);
      g_free(role);
    }
    return false;
  });
}

bool closed(AtspiAccessible* window) {
  return waitFor(
             [&]() -> Node {
               return hasState(window, ATSPI_STATE_SHOWING) ? Node() : ref(window);
             },
             std::chrono::seconds(10)) != nullptr;
}

void shot(AtspiAccessible* window, const std::string& name) {
  const QRect box = screenBox(window);
  fs::create_directories(VOXLET_BINARY_DIR "/shots");
  QGuiApplication::primaryScreen()->grabWindow(0).copy(box).save(
      QString::fromStdString(std::string(VOXLET_BINARY_DIR "/shots/") + name + ".png"));
}

// `window` (titled `title`) at its smallest size and at a large one, each
// shot once it has taken that size; then back to where it was.
void shotsAtSizes(AtspiAccessible* window, const std::string& title, const std::string& name) {
  auto found = Process::run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found.ok() || found->standardOutput.empty()) return;
  const std::string id = found->standardOutput.substr(0, found->standardOutput.find('\n'));
  const QSize before = screenBox(window).size();
  for (const auto& [size, suffix] : {std::pair{QSize(1, 1), "_smallest"}, std::pair{QSize(1400, 1000), "_large"}}) {
    const QSize was = screenBox(window).size();
    (void)Process::run({"xdotool", "windowsize", id, std::to_string(size.width()), std::to_string(size.height())});
    testing::pumpUntil([&] { return screenBox(window).size() != was; }, std::chrono::seconds(10));
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(300));  // laid out and drawn
    shot(window, name + suffix);
  }
  (void)Process::run({"xdotool", "windowsize", id, std::to_string(before.width()), std::to_string(before.height())});
  testing::pumpUntil([&] { return screenBox(window).size() == before; }, std::chrono::seconds(10));
}

// The processing mode the settings file holds ("" when none is stored).
std::string storedMode(const fs::path& home) {
  std::ifstream in(home / ".config" / "voxlet" / "defaults.json");
  const auto stored = nlohmann::json::parse(in, nullptr, false);
  return stored.is_object() ? stored.value("processingMode", std::string()) : std::string();
}

void writeDefaults(const fs::path& home, const std::string& json) {
  fs::create_directories(home / ".config" / "voxlet");
  std::ofstream(home / ".config" / "voxlet" / "defaults.json") << json;
}

// One finished dictation in the history, an hour ago.
void seedOneDictation(const fs::path& home) {
  testing::VirtualTimeExecutor main;
  HistoryStore history(main, home / ".voxlet" / "history.sqlite", &main);
  TranscriptionRecord kept;
  kept.id = Uuid::random();
  kept.timestamp = std::chrono::system_clock::now() - std::chrono::hours(1);
  kept.duration = 2;
  kept.originalText = kept.correctedText = kDictated;
  history.addRecord(kept);
  main.runUntilIdle();
}

class FirstMinutesKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
    testing::desktopTestApplication();
    fs::create_directories(home.path() / ".voxlet" / "models");
  }
  void TearDown() override {
    if (started) {
      EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
    }
  }
  // Starts with a model in place, up to the idle card; the application on the bus.
  Node startReady() {
    EXPECT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
    started = voxlet.start(home.path());
    if (!started || !voxlet.waitFor("loaded successfully")) return nullptr;
    Node app = application();
    if (!app || !named(app.get(), "Start Recording")) return nullptr;
    return app;
  }

  testing::TempDir home;
  testing::VoxletAppProcess voxlet;
  bool started = false;
};

QImage screenshot() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

TEST_F(FirstMinutesKeyboardTest, TheTrayPopoverHasNamedControlsThatTabWalksAndKeysPress) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "the session has no tray host";
  seedOneDictation(home.path());
  Node app = startReady();
  ASSERT_TRUE(app) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Status item shown in the system tray")) << voxlet.log();

  // The icon: the accent-coloured square in the tray strip along the top.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect strip(screen.right() - 260, 0, 260, 40);
  QRect icon;
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        icon = QRect();
        const QImage image = screenshot();
        for (int y = strip.top(); y <= strip.bottom(); ++y)
          for (int x = strip.left(); x <= strip.right(); ++x)
            if (testing::countNear(image, QRect(x, y, 1, 1), Theme::accentDark(), 60)) icon |= QRect(x, y, 1, 1);
        return icon.width() >= 8;
      },
      std::chrono::seconds(10)))
      << "no status icon in the tray";
  testing::clickAt(icon.center());

  Node toggle = named(app.get(), "Auto-paste");
  ASSERT_TRUE(toggle) << "the popover has no Auto-paste control\n" << dump(app.get());
  Node popover = windowOf(toggle.get());
  ASSERT_TRUE(popover);
  ASSERT_TRUE(waitFor([&]() -> Node { return hasState(popover.get(), ATSPI_STATE_SHOWING) ? ref(popover.get()) : Node(); }))
      << dump(popover.get());
  // What the card and the counts say is read as text.
  EXPECT_TRUE(label(popover.get(), "Ready", std::chrono::seconds(5))) << dump(popover.get());
  EXPECT_TRUE(label(popover.get(), "Total: 1", std::chrono::seconds(5))) << dump(popover.get());

  const auto stops = walkTab(popover.get(), 80);
  for (const std::string& name : std::vector<std::string>{"Record", "Auto-paste", std::string("Copy: ") + kDictated,
                                                          "Open Voxlet", "Settings", "Quit"})
    EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [&](const TabStop& s) { return s.name == name; }))
        << "Tab never reaches \"" << name << "\"\n" << describe(stops) << dump(popover.get());
  expectAllNamed(popover.get());
  shot(popover.get(), "tray_popover_keyboard");

  // Space flips the switch; Return copies a row, whose name then says so.
  Node focused = tabTo(popover.get(), "Auto-paste");
  ASSERT_TRUE(focused) << describe(stops);
  const bool was = isChecked(focused.get());
  testing::tapKey("space");
  EXPECT_TRUE(waitFor([&]() -> Node { return isChecked(focused.get()) != was ? ref(focused.get()) : Node(); },
                      std::chrono::seconds(5)))
      << "Space left Auto-paste as it was";
  ASSERT_TRUE(tabTo(popover.get(), "Copy: "));
  testing::tapKey("Return");
  EXPECT_TRUE(focusWhere(popover.get(), [](AtspiAccessible* a) { return nameOf(a).rfind("Copied: ", 0) == 0; }))
      << "the row's name says nothing of the copy: " << focusName(popover.get());
  shot(popover.get(), "tray_popover_keyboard_copied");
  testing::tapKey("Escape");
  EXPECT_TRUE(closed(popover.get())) << "Escape left the popover open";
}

TEST_F(FirstMinutesKeyboardTest, SettingsMenusPromptsAndTheApiFieldWorkFromTheKeyboard) {
  writeDefaults(home.path(), R"({"useContextualMode": true, "apiBaseURL": "http://127.0.0.1:9"})");
  Node app = startReady();
  ASSERT_TRUE(app) << voxlet.log();
  Node main = mainWindow(app.get());
  ASSERT_TRUE(main) << dump(app.get());
  Node gear = named(main.get(), "Settings");
  ASSERT_TRUE(gear && press(gear.get()));
  Node settings = window(app.get(), "Settings");
  ASSERT_TRUE(settings) << dump(app.get());

  // A set address: the field's description no longer says it is unset.
  Node address = named(settings.get(), "API URL");
  ASSERT_TRUE(address) << dump(settings.get());
  EXPECT_EQ(textOf(address.get()), "http://127.0.0.1:9");
  EXPECT_EQ(descriptionOf(address.get()).find("Not set"), std::string::npos) << descriptionOf(address.get());

  // A menu row opens on Return and on keypad Enter as on Space: the key
  // opens the menu, Down moves to an option and the key chooses it, which
  // the settings file then holds.
  std::string chosen = storedMode(home.path());
  for (const auto& [key, downs] : {std::pair{"Return", 2}, std::pair{"KP_Enter", 1}}) {
    SCOPED_TRACE(key);
    Node picker = tabTo(settings.get(), "Processing Mode");
    ASSERT_TRUE(picker) << "Tab never reaches Processing Mode";
    testing::tapKey(key);
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(500));  // the menu maps
    for (int i = 0; i < downs; ++i) testing::tapKey("Down");
    testing::tapKey(key);
    const std::string before = chosen;
    EXPECT_TRUE(testing::pumpUntil([&] { return (chosen = storedMode(home.path())) != before; },
                                   std::chrono::seconds(5)))
        << key << " did not open the menu: the mode stays \"" << before << "\"";
  }
  shotsAtSizes(settings.get(), "Settings", "settings_keyboard");

  // The Contextual Prompts sheet: every row's switch, Edit and Delete is a
  // Tab stop that says whose prompt it is.
  Node edit = named(settings.get(), "Edit \u203A");
  ASSERT_TRUE(edit && press(edit.get())) << dump(settings.get());
  Node sheet = window(app.get(), "Contextual Prompts");
  ASSERT_TRUE(sheet) << dump(app.get());
  const auto stops = walkTab(sheet.get(), 120);
  EXPECT_TRUE(hasStopNamed(stops, "Edit Thunderbird")) << describe(stops);
  EXPECT_TRUE(hasStopNamed(stops, "Delete Thunderbird")) << describe(stops);
  EXPECT_TRUE(hasStopNamed(stops, "Thunderbird")) << "the row's switch is no stop\n" << describe(stops);
  for (const auto& stop : stops) EXPECT_FALSE(stop.name.empty()) << "an unnamed stop\n" << describe(stops);
  expectAllNamed(sheet.get());
  Node rowSwitch = named(sheet.get(), "Thunderbird");
  ASSERT_TRUE(rowSwitch);
  EXPECT_TRUE(roleOf(rowSwitch.get()) == ATSPI_ROLE_TOGGLE_BUTTON || roleOf(rowSwitch.get()) == ATSPI_ROLE_CHECK_BOX)
      << atspi_role_get_name(roleOf(rowSwitch.get()));
  ASSERT_TRUE(tabTo(sheet.get(), "Edit Thunderbird"));
  shot(sheet.get(), "contextual_prompts_keyboard");

  // Add Prompt: named fields, and Tab in the prompt box moves on.
  ASSERT_TRUE(tabTo(sheet.get(), "Add Prompt")) << describe(stops);
  testing::tapKey("space");
  Node add = window(app.get(), "Add Prompt");
  ASSERT_TRUE(add) << dump(app.get());
  for (const char* field : {"Key (Application or Domain)", "Display Name", "Prompt"})
    EXPECT_TRUE(named(add.get(), field, std::chrono::seconds(5))) << "no field named \"" << field << "\"\n"
                                                                  << dump(add.get());
  Node promptBox = tabTo(add.get(), "Prompt", 8);
  ASSERT_TRUE(promptBox) << "Tab never reaches the prompt box: " << focusName(add.get()) << "\n" << dump(add.get());
  testing::tapKey("x");
  testing::tapKey("Tab");
  EXPECT_TRUE(focusWhere(add.get(), [](AtspiAccessible* a) { return nameOf(a) == "Cancel"; }, std::chrono::seconds(5)))
      << "Tab in the prompt box went to " << focusName(add.get());
  EXPECT_EQ(textOf(promptBox.get()), "x");
  shot(add.get(), "add_prompt_keyboard");

  // Added, the prompt's row has the focus (its switch, named after it), not Add Prompt.
  for (const auto& [field, letter] : {std::pair{"Key (Application or Domain)", "k"}, std::pair{"Display Name", "q"}}) {
    ASSERT_TRUE(tabTo(add.get(), field, 8)) << focusName(add.get());
    testing::tapKey(letter);
  }
  ASSERT_TRUE(tabTo(add.get(), [](AtspiAccessible* a) { return nameOf(a) == "Add"; }, 8)) << focusName(add.get());
  testing::tapKey("space");
  EXPECT_TRUE(closed(add.get()));
  Node added = focusWhere(sheet.get(), [](AtspiAccessible* a) { return nameOf(a) == "q"; });
  EXPECT_TRUE(added) << "after Add the focus is on " << focusName(sheet.get()) << "\n" << dump(sheet.get());
  testing::tapKey("Escape");
  EXPECT_TRUE(closed(sheet.get()));
}

TEST_F(FirstMinutesKeyboardTest, DeletingTheLastHistoryRowLeavesTheFocusOnAControlOnTheScreen) {
  seedOneDictation(home.path());
  Node app = startReady();
  ASSERT_TRUE(app) << voxlet.log();
  Node main = mainWindow(app.get());
  Node history = named(main.get(), "History");
  ASSERT_TRUE(history && press(history.get()));
  Node sheet = window(app.get(), "History");
  ASSERT_TRUE(sheet) << dump(app.get());
  ASSERT_TRUE(focusWhere(sheet.get(), [](AtspiAccessible* a) { return nameOf(a) == "Search"; }))
      << focusName(sheet.get());
  testing::tapKey("Down");
  // The list and its current row both say they are focused.
  ASSERT_TRUE(waitFor([&]() -> Node {
    return find(sheet.get(), [](AtspiAccessible* a) {
      return hasState(a, ATSPI_STATE_FOCUSED) && nameOf(a).rfind(kDictated, 0) == 0;
    });
  })) << focusName(sheet.get()) << "\n" << dump(sheet.get());
  testing::tapKey("Delete");
  Node now = focusWhere(sheet.get(), [](AtspiAccessible* a) {
    return nameOf(a) != "Transcriptions" && nameOf(a).rfind(kDictated, 0) != 0 && hasState(a, ATSPI_STATE_SHOWING);
  });
  EXPECT_TRUE(now) << "the focus sits on " << focusName(sheet.get()) << ", which is not on the screen\n"
                   << dump(sheet.get());
  if (now) {
    EXPECT_EQ(nameOf(now.get()), "Done");
  }
  shotsAtSizes(sheet.get(), "History", "history_after_last_delete");
}

// The first start downloads the speech model from a loopback hub that trickles.
TEST_F(FirstMinutesKeyboardTest, TheFirstDownloadShowsItsProgressNamesItsModelsAndCancelKeepsTheFocusInTheCard) {
  using Server = testing::LoopbackHttpServer;
  const std::string turbo = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  constexpr int64_t kFirstBytes = 4 << 20;
  Server hub;
  hub.addRoute(turbo, Server::Route::pattern(ModelDownloadService::expectedSizes().at(WhisperModel::largev3turbo)));
  hub.setFault(turbo, Server::Fault::pacedBody());
  hub.allowBytes(turbo, kFirstBytes);
  writeDefaults(home.path(), "{\"modelHubBaseURL\": \"" + hub.baseUrl() + "\"}");
  started = voxlet.start(home.path());
  ASSERT_TRUE(started);
  ASSERT_TRUE(voxlet.waitFor("Downloading Whisper model...")) << voxlet.log();
  ASSERT_TRUE(hub.waitForBytesSent(turbo, kFirstBytes));
  Node app = application();
  ASSERT_TRUE(app);
  Node main = mainWindow(app.get());
  ASSERT_TRUE(main) << dump(app.get());

  // The progress bar is on the bus, with its value in percent.
  Node bar = waitFor([&]() -> Node {
    return find(main.get(), [](AtspiAccessible* a) {
      if (roleOf(a) != ATSPI_ROLE_PROGRESS_BAR || !hasState(a, ATSPI_STATE_SHOWING)) return false;
      AtspiValue* value = atspi_accessible_get_value_iface(a);
      if (!value) return false;
      const double most = atspi_value_get_maximum_value(value, nullptr);
      g_object_unref(value);
      return most == 100;
    });
  });
  EXPECT_TRUE(bar) << "no progress bar with a value\n" << dump(main.get());
  if (bar) {
    EXPECT_FALSE(nameOf(bar.get()).empty());
  }
  shot(main.get(), "first_start_downloading");

  Node cancel = tabTo(main.get(), "Cancel", 20);
  ASSERT_TRUE(cancel) << "Tab never reaches Cancel\n" << dump(main.get());
  // Named after its model, as the model rows' buttons are; so is Pause.
  EXPECT_EQ(nameOf(cancel.get()), "Cancel download of Whisper Turbo");
  EXPECT_TRUE(named(main.get(), "Pause Whisper Turbo", std::chrono::seconds(0))) << dump(main.get());
  testing::tapKey("space");
  ASSERT_TRUE(voxlet.waitFor("Whisper download failed: Download was cancelled")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Saved model Whisper Turbo not")) << voxlet.log();

  // The card that follows has the focus, not the header.
  Node settled = focusWhere(
      main.get(),
      [](AtspiAccessible* a) {
        const std::string name = nameOf(a);
        return hasState(a, ATSPI_STATE_SHOWING) && name.rfind("Cancel", 0) != 0 && name.rfind("Pause", 0) != 0;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(settled) << "the focus sits on " << focusName(main.get()) << "\n" << dump(main.get());
  for (const char* header : {"Entities", "History", "Settings"})
    EXPECT_NE(nameOf(settled.get()), header) << "the focus fell back to the header";

  // Each model's Download button says which model it fetches.
  std::vector<std::string> downloads;
  waitFor([&]() -> Node {
    downloads.clear();
    find(main.get(), [&](AtspiAccessible* a) {
      if (roleOf(a) == ATSPI_ROLE_PUSH_BUTTON && nameOf(a).rfind("Download", 0) == 0 && hasState(a, ATSPI_STATE_SHOWING))
        downloads.push_back(nameOf(a));
      return false;
    });
    return downloads.size() >= 2 ? ref(main.get()) : Node();
  });
  ASSERT_GE(downloads.size(), 2u) << dump(main.get());
  EXPECT_EQ(std::set<std::string>(downloads.begin(), downloads.end()).size(), downloads.size())
      << "buttons share a name:\n" << listed(downloads);
  for (const auto& name : downloads) EXPECT_NE(name, "Download") << "a Download button without its model";
  shotsAtSizes(main.get(), "Voxlet", "first_start_cancelled_keyboard");
}

}  // namespace
}  // namespace voxlet
