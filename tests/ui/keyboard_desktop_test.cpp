// The real application worked from the keyboard alone, as a screen reader
// user would, checked through the accessibility tree: every control Tab
// reaches in the main window and in Settings has a name, Tab walks them in
// reading order, Escape closes Settings and the sheets, Return presses a
// sheet's default button, and when the main window's card is rebuilt under
// the keyboard the focus lands on a control of the new card. The History
// and Entities sheets, opened from the keyboard, are walked the same way:
// every control is reached, named and ringed, and a card's actions are keys.

#include <gtest/gtest.h>

#include <QApplication>
#include <QRect>

#include <QGuiApplication>
#include <QScreen>
#include <X11/keysym.h>

#include "audio/audio_saving_service.h"
#include "audio/wav_writer.h"
#include "core/entity_store.h"
#include "core/history_store.h"
#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/screenshot_pixels.h"
#include "support/tab_walk.h"
#include "support/virtual_time_executor.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

using namespace testing::atspi;

// The controls a user can reach: focusable and on the screen (labels whose
// text can be selected with the pointer are focusable, but no controls).
std::vector<Node> focusableControls(AtspiAccessible* root) {
  std::vector<Node> controls;
  find(root, [&](AtspiAccessible* a) {
    if (hasState(a, ATSPI_STATE_FOCUSABLE) && hasState(a, ATSPI_STATE_SHOWING) && hasState(a, ATSPI_STATE_ENABLED) &&
        roleOf(a) != ATSPI_ROLE_LABEL)
      controls.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(a)));
    return false;
  });
  return controls;
}

// Reading order: down the page, and left to right within a row (controls
// whose tops are within `rowSlack` of each other share a row).
void expectReadingOrder(const std::vector<TabStop>& visited, int rowSlack = 12) {
  ASSERT_FALSE(visited.empty());
  std::vector<const TabStop*> stops;
  for (const auto& s : visited) stops.push_back(&s);
  // The walk may start anywhere in the cycle: begin at the first control on the page.
  auto first = std::min_element(stops.begin(), stops.end(), [&](const TabStop* a, const TabStop* b) {
    if (std::abs(a->at.y() - b->at.y()) > rowSlack) return a->at.y() < b->at.y();
    return a->at.x() < b->at.x();
  });
  std::rotate(stops.begin(), first, stops.end());
  for (size_t i = 1; i < stops.size(); ++i) {
    const QPoint a = stops[i - 1]->at;
    const QPoint b = stops[i]->at;
    const bool sameRow = std::abs(a.y() - b.y()) <= rowSlack;
    EXPECT_TRUE(sameRow ? b.x() > a.x() : b.y() > a.y())
        << "\"" << stops[i]->name << "\" comes after \"" << stops[i - 1]->name << "\" out of reading order:\n"
        << describe(visited);
  }
}

// Every focusable control on the screen is named, and Tab reaches each (a
// list's rows through the list: the arrow keys move among them).
void expectNamedAndReached(AtspiAccessible* window, const std::vector<TabStop>& stops) {
  auto stopped = [&](AtspiAccessible* a) {
    return std::any_of(stops.begin(), stops.end(), [&](const TabStop& s) { return s.node.get() == a; });
  };
  for (const Node& control : focusableControls(window)) {
    gchar* role = atspi_accessible_get_role_name(control.get(), nullptr);
    EXPECT_FALSE(nameOf(control.get()).empty()) << "a focusable " << (role ? role : "?") << " has no name\n"
                                                << dump(window);
    g_free(role);
    bool reached = stopped(control.get());
    if (!reached && roleOf(control.get()) == ATSPI_ROLE_LIST_ITEM) {
      Node list(atspi_accessible_get_parent(control.get(), nullptr));
      reached = list && stopped(list.get());
    }
    EXPECT_TRUE(reached) << "Tab never reaches \"" << nameOf(control.get()) << "\"\n" << describe(stops);
  }
}

bool gone(AtspiAccessible* app, const std::string& title) {
  return waitFor(
             [&]() -> Node {
               Node w = window(app, title, std::chrono::seconds(0));
               if (!w || !hasState(w.get(), ATSPI_STATE_SHOWING))
                 return Node(static_cast<AtspiAccessible*>(g_object_ref(app)));
               return Node();
             },
             std::chrono::seconds(10)) != nullptr;
}

// `keysym` pressed while `modifier` is held, through XTest.
void tapChord(const char* modifier, const char* keysym) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const auto mod = XKeysymToKeycode(d, XStringToKeysym(modifier));
  const auto key = XKeysymToKeycode(d, XStringToKeysym(keysym));
  XTestFakeKeyEvent(d, mod, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XTestFakeKeyEvent(d, mod, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

// Whether the keyboard focus ring (the accent's dark shade) is drawn on the
// screen around `a`: a ring may sit on the control's frame a little outside it.
bool ringed(AtspiAccessible* a) {
  const QColor ring(0x5A, 0x9A, 0x91);
  const QRect box = screenBox(a).adjusted(-14, -14, 14, 14);
  // The app repaints in its own time: on a busy machine that may take seconds.
  return waitUntil(
      [&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return testing::countNear(shot, box, ring, 30) >= 24;
      },
      std::chrono::seconds(10));
}

// The screen under `window`, saved beside the test binaries.
void saveShot(AtspiAccessible* window, const char* name) {
  QGuiApplication::primaryScreen()->grabWindow(0).copy(screenBox(window)).save(
      QString(VOXLET_BINARY_DIR "/") + name + ".png");
}

// Tab from the main window's first control to `name`, and press it with Space.
// At least one Tab first: only a focus the keyboard moved shows its ring, and
// the window may have given `name` the focus at start.
bool openFromKeyboard(AtspiAccessible* main, const std::string& name) {
  if (!pressAndFollowFocus(main) || !tabTo(main, name, 12)) return false;
  testing::tapKey("space");
  return true;
}

// Whether nothing in `root` has a name holding `text`, once that is so.
bool goneFrom(AtspiAccessible* root, const std::string& text) {
  return waitFor([&]() -> Node {
           Node there = find(root, [&](AtspiAccessible* a) { return nameOf(a).find(text) != std::string::npos; });
           return there ? Node() : Node(static_cast<AtspiAccessible*>(g_object_ref(root)));
         }) != nullptr;
}

class KeyboardDesktopTest : public ::testing::Test {
 protected:
  // What the home holds before the application starts.
  virtual void seed() {}

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
    testing::desktopTestApplication();
    // A model, so the main window rests on its idle card.
    std::filesystem::create_directories(home.path() / ".voxlet" / "models");
    ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
    seed();
    ASSERT_TRUE(voxlet.start(home.path()));
    ASSERT_TRUE(voxlet.waitFor("loaded successfully")) << voxlet.log();
    app = application();
    ASSERT_TRUE(app) << "the application is not on the accessibility bus";
    main = window(app.get(), "Voxlet");
    ASSERT_TRUE(main) << dump(app.get());
    ASSERT_TRUE(named(main.get(), "Start Recording")) << dump(main.get());
  }

  void TearDown() override {
    if (app) {
      EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
    }
  }

  testing::TempDir home;
  testing::VoxletAppProcess voxlet;
  Node app;
  Node main;
};

TEST_F(KeyboardDesktopTest, TabWalksNamedControlsInReadingOrderAndEscapeCloses) {
  // The main window: header buttons, the idle card's Start Recording.
  const auto mainStops = walkTab(main.get(), 60);
  ASSERT_GE(mainStops.size(), 3u) << describe(mainStops) << dump(main.get());
  expectNamedAndReached(main.get(), mainStops);
  expectReadingOrder(mainStops);

  // Settings: opened from the keyboard's reach of its header button.
  Node gear = named(main.get(), "Settings");
  ASSERT_TRUE(gear && press(gear.get()));
  Node settings = window(app.get(), "Settings");
  ASSERT_TRUE(settings) << dump(app.get());
  ASSERT_TRUE(named(settings.get(), "Done")) << dump(settings.get());
  const auto settingsStops = walkTab(settings.get(), 120);
  ASSERT_GE(settingsStops.size(), 10u) << describe(settingsStops);
  expectNamedAndReached(settings.get(), settingsStops);
  expectReadingOrder(settingsStops);
  testing::tapKey("Escape");
  EXPECT_TRUE(gone(app.get(), "Settings")) << "Escape left Settings open";

  // A sheet: Escape closes it, Return presses its default button (Done).
  for (const char* key : {"Escape", "Return"}) {
    Node history = named(main.get(), "History");
    ASSERT_TRUE(history && press(history.get()));
    Node sheet = window(app.get(), "History");
    ASSERT_TRUE(sheet) << dump(app.get());
    // The window manager hands the new window the focus before the key goes.
    ASSERT_TRUE(waitUntil([&] { return hasState(sheet.get(), ATSPI_STATE_ACTIVE); }))
        << "the History sheet never became the active window";
    testing::tapKey(key);
    EXPECT_TRUE(gone(app.get(), "History")) << key << " left the History sheet open";
  }
}

TEST_F(KeyboardDesktopTest, TheFocusMovesIntoTheNewCardWhenTheCardIsRebuilt) {
  // Tab to Start Recording and press it with Space: the recording card
  // replaces the idle card, its Stop Recording button takes the focus.
  Node focused = tabTo(main.get(), "Start Recording", 12);
  ASSERT_TRUE(focused) << "Tab never reached Start Recording\n" << dump(main.get());
  testing::tapKey("space");
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  Node stop = waitFor([&]() -> Node {
    Node f = focusedIn(main.get());
    return f && nameOf(f.get()) == "Stop Recording" ? std::move(f) : Node();
  });
  Node now = focusedIn(main.get());
  ASSERT_TRUE(stop) << "focus is on " << (now ? "\"" + nameOf(now.get()) + "\"" : "nothing") << "\n"
                    << dump(main.get());

  // Return stops it; nothing was said, and the card that follows has a
  // control with the focus, not the header nor nothing.
  testing::tapKey("Return");
  Node settled = waitFor(
      [&]() -> Node {
        if (named(main.get(), "Stop Recording", std::chrono::seconds(0))) return Node();
        Node f = focusedIn(main.get());
        return f && hasState(f.get(), ATSPI_STATE_SHOWING) && roleOf(f.get()) == ATSPI_ROLE_PUSH_BUTTON ? std::move(f)
                                                                                                       : Node();
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(settled) << dump(main.get()) << voxlet.log();
  for (const char* header : {"Entities", "History", "Settings"})
    EXPECT_NE(nameOf(settled.get()), header) << "the focus fell back to the header\n" << dump(main.get());
}

// A kept history (a finished row, and a failed one whose audio is kept) and
// two entities, so each sheet has rows to walk.
class SheetKeyboardDesktopTest : public KeyboardDesktopTest {
 protected:
  void seed() override {
    const auto dir = home.path() / ".voxlet";
    const WallTime start = std::chrono::system_clock::now() - std::chrono::hours(1);
    std::filesystem::create_directories(dir / "audio" / "mic");
    const auto wav = dir / "audio" / "mic" / (AudioSavingService::fileStem(start + std::chrono::seconds(2)) + ".wav");
    ASSERT_TRUE(writeWAV(std::vector<float>(16000, 0.0f), 16000, wav).ok());
    testing::VirtualTimeExecutor main;
    HistoryStore history(main, dir / "history.sqlite", &main);
    TranscriptionRecord failed;
    failed.id = Uuid::random();
    failed.timestamp = start;
    failed.duration = 1;
    failed.status = TranscriptionStatus::failed;
    history.addRecord(failed);
    TranscriptionRecord kept;
    kept.id = Uuid::random();
    kept.timestamp = start + std::chrono::minutes(5);
    kept.duration = 2;
    kept.originalText = kept.correctedText = "the meeting moved to Thursday";
    history.addRecord(kept);
    EntityStore entities(main, [] { return false; }, dir / "entities.db", &main);
    entities.addEntities({{"Ada Lovelace", EntityType::person, std::nullopt, "met Ada Lovelace"},
                          {"Zurich", EntityType::place, std::nullopt, "flew to Zurich"}},
                         "");
    main.runUntilIdle();
  }
};

TEST_F(SheetKeyboardDesktopTest, TheHistorySheetIsWalkedAndItsCardsWorkedFromTheKeyboard) {
  ASSERT_TRUE(openFromKeyboard(main.get(), "History")) << dump(main.get());
  Node sheet = window(app.get(), "History");
  ASSERT_TRUE(sheet) << dump(app.get());
  Node first = focusOn(sheet.get(), "Search");
  ASSERT_TRUE(first) << "the sheet opens on " << focusName(sheet.get()) << "\n" << dump(sheet.get());
  EXPECT_TRUE(ringed(first.get())) << "no ring on the search field at open";
  saveShot(sheet.get(), "history_sheet_keyboard_open");

  std::vector<std::string> unringed;
  const auto stops = walkTab(sheet.get(), 60, [&](const TabStop& stop) {
    if (!ringed(stop.node.get())) unringed.push_back(stop.name);
  });
  ASSERT_GE(stops.size(), 4u) << describe(stops) << dump(sheet.get());
  expectNamedAndReached(sheet.get(), stops);
  expectReadingOrder(stops);
  for (const auto& name : unringed) ADD_FAILURE() << "no ring on \"" << name << "\"";
  for (const char* name : {"Clear All", "Done", "Search"})
    EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [&](const TabStop& s) { return s.name.find(name) == 0; }))
        << "Tab never reaches \"" << name << "\"\n" << describe(stops);
  EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [](const TabStop& s) { return s.role == ATSPI_ROLE_LIST; }))
      << "Tab never reaches the cards\n" << describe(stops);

  // Shift+Tab goes back, Down leaves the search field for the newest card.
  ASSERT_TRUE(tabTo(sheet.get(), "Search")) << "the focus went to " << focusName(sheet.get());
  tapChord("Shift_L", "Tab");
  EXPECT_TRUE(focusOn(sheet.get(), "Done")) << "Shift+Tab from the search field went to " << focusName(sheet.get());
  testing::tapKey("Tab");
  ASSERT_TRUE(focusOn(sheet.get(), "Search"));
  testing::tapKey("Down");
  Node card = focusOn(sheet.get(), "the meeting moved to Thursday");
  ASSERT_TRUE(card) << "Down from the search field went to " << focusName(sheet.get()) << "\n" << dump(sheet.get());
  EXPECT_TRUE(ringed(card.get())) << "no ring on the focused card";
  saveShot(sheet.get(), "history_sheet_keyboard_card");

  // The failed card below: Return runs Transcribe again on its kept audio.
  testing::tapKey("Down");
  ASSERT_TRUE(focusOn(sheet.get(), "Failed")) << "Down went to " << focusName(sheet.get());
  testing::tapKey("Return");
  EXPECT_TRUE(voxlet.waitFor("Transcribing again")) << voxlet.log();
  ASSERT_TRUE(window(app.get(), "History")) << "Return closed the sheet";

  // The Delete key deletes the focused card.
  testing::tapKey("Up");
  ASSERT_TRUE(focusOn(sheet.get(), "the meeting moved to Thursday"));
  testing::tapKey("Delete");
  EXPECT_TRUE(goneFrom(sheet.get(), "the meeting moved to Thursday")) << dump(sheet.get());
  testing::tapKey("Escape");
  EXPECT_TRUE(gone(app.get(), "History"));
}

TEST_F(SheetKeyboardDesktopTest, TheEntitiesSheetIsWalkedFromTheKeyboard) {
  ASSERT_TRUE(openFromKeyboard(main.get(), "Entities")) << dump(main.get());
  Node sheet = window(app.get(), "Entities");
  ASSERT_TRUE(sheet) << dump(app.get());
  Node first = waitFor([&]() -> Node { return focusedIn(sheet.get()); }, std::chrono::seconds(5));
  ASSERT_TRUE(first) << "nothing has the focus at open\n" << dump(sheet.get());
  EXPECT_TRUE(ringed(first.get())) << "no ring on \"" << nameOf(first.get()) << "\" at open";
  saveShot(sheet.get(), "entity_sheet_keyboard_open");

  std::vector<std::string> unringed;
  const auto stops = walkTab(sheet.get(), 60, [&](const TabStop& stop) {
    if (!ringed(stop.node.get())) unringed.push_back(stop.name);
  });
  ASSERT_GE(stops.size(), 5u) << describe(stops) << dump(sheet.get());
  expectNamedAndReached(sheet.get(), stops);
  expectReadingOrder(stops);
  for (const auto& name : unringed) ADD_FAILURE() << "no ring on \"" << name << "\"";
  for (const char* name : {"Show activity log", "Clear", "Done", "All", "Person"})
    EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [&](const TabStop& s) { return s.name.find(name) == 0; }))
        << "Tab never reaches \"" << name << "\"\n" << describe(stops);
  EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [](const TabStop& s) { return s.role == ATSPI_ROLE_LIST; }))
      << "Tab never reaches the entities\n" << describe(stops);

  // A pill pressed from the keyboard filters the list and keeps the focus.
  ASSERT_TRUE(tabTo(sheet.get(), "Person")) << "the focus went to " << focusName(sheet.get());
  testing::tapKey("space");
  ASSERT_TRUE(focusOn(sheet.get(), "Person")) << "the focus went to " << focusName(sheet.get());
  saveShot(sheet.get(), "entity_sheet_keyboard_pill");
  EXPECT_TRUE(goneFrom(sheet.get(), "Zurich")) << "the Person pill left other types listed\n" << dump(sheet.get());

  // ≡ switches to the activity log.
  ASSERT_TRUE(tabTo(sheet.get(), "Show activity log")) << "the focus went to " << focusName(sheet.get());
  testing::tapKey("space");
  EXPECT_TRUE(focusOn(sheet.get(), "Show entities")) << "the focus went to " << focusName(sheet.get());
  testing::tapKey("Escape");
  EXPECT_TRUE(gone(app.get(), "Entities"));
}

}  // namespace
}  // namespace voxlet
