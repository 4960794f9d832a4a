// The real application worked from the keyboard alone, as a screen reader
// user would, checked through the accessibility tree: every control Tab
// reaches in the main window and in Settings has a name, Tab walks them in
// reading order, Escape closes Settings and the sheets, Return presses a
// sheet's default button, and when the main window's card is rebuilt under
// the keyboard the focus lands on a control of the new card.

#include <gtest/gtest.h>

#include <QApplication>
#include <QRect>
#include <sstream>

#include "support/atspi_tree.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

using namespace testing::atspi;

// Where `a` sits in its window as if no page in it were scrolled: inside a
// scrolled page (an ancestor taller than the viewport holding it) the page's
// own offset is taken out, so positions taken at different scroll offsets
// compare with each other and with controls outside the page.
QPoint pagePosition(AtspiAccessible* window, AtspiAccessible* a) {
  const QPoint origin = screenBox(window).topLeft();
  const QRect box = screenBox(a);
  Node child(static_cast<AtspiAccessible*>(g_object_ref(a)));
  for (int depth = 0; depth < 30; ++depth) {
    Node parent(atspi_accessible_get_parent(child.get(), nullptr));
    if (!parent || roleOf(parent.get()) == ATSPI_ROLE_APPLICATION) break;
    const QRect inner = screenBox(child.get());
    const QRect outer = screenBox(parent.get());
    if (inner.height() > outer.height() + 1 && outer.height() > 0)
      return box.topLeft() - inner.topLeft() + outer.topLeft() - origin;
    child = std::move(parent);
  }
  return box.topLeft() - origin;
}

struct Stop {
  Node node;
  std::string name;
  AtspiRole role;
  QPoint at;
};

std::string describe(const std::vector<Stop>& stops) {
  std::ostringstream out;
  for (const auto& s : stops) {
    gchar* role = atspi_role_get_name(s.role);
    out << "  " << (role ? role : "?") << " \"" << s.name << "\" at " << s.at.x() << "," << s.at.y() << "\n";
    g_free(role);
  }
  return out.str();
}

Node focusedIn(AtspiAccessible* root) {
  return find(root, [](AtspiAccessible* a) { return hasState(a, ATSPI_STATE_FOCUSED); });
}

// The controls a user can reach: focusable and on the screen (labels whose
// text can be selected with the pointer are focusable, but no controls).
std::vector<Node> focusableControls(AtspiAccessible* root) {
  std::vector<Node> controls;
  find(root, [&](AtspiAccessible* a) {
    if (hasState(a, ATSPI_STATE_FOCUSABLE) && hasState(a, ATSPI_STATE_SHOWING) && roleOf(a) != ATSPI_ROLE_LABEL)
      controls.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(a)));
    return false;
  });
  return controls;
}

// Presses Tab until the focus comes back to where the walk began; the stops
// in the order Tab visited them.
std::vector<Stop> tabCycle(AtspiAccessible* window, int limit = 60) {
  std::vector<Stop> stops;
  Node last = focusedIn(window);
  for (int i = 0; i < limit; ++i) {
    testing::tapKey("Tab");
    // The focus event crosses two processes: wait for the focus to move.
    Node now = waitFor(
        [&]() -> Node {
          Node f = focusedIn(window);
          return f && f.get() != last.get() ? std::move(f) : Node();
        },
        std::chrono::seconds(3));
    if (!now) break;  // one control only, or the focus left the window
    for (const auto& s : stops)
      if (s.node.get() == now.get()) return stops;
    Stop stop{Node(static_cast<AtspiAccessible*>(g_object_ref(now.get()))), nameOf(now.get()), roleOf(now.get()),
              pagePosition(window, now.get())};
    stops.push_back(std::move(stop));
    last = std::move(now);
  }
  return stops;
}

// Reading order: down the page, and left to right within a row (controls
// whose tops are within `rowSlack` of each other share a row).
void expectReadingOrder(const std::vector<Stop>& visited, int rowSlack = 12) {
  ASSERT_FALSE(visited.empty());
  std::vector<const Stop*> stops;
  for (const auto& s : visited) stops.push_back(&s);
  // The walk may start anywhere in the cycle: begin at the first control on the page.
  auto first = std::min_element(stops.begin(), stops.end(), [&](const Stop* a, const Stop* b) {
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

// Every focusable control on the screen is named, and Tab reaches each.
void expectNamedAndReached(AtspiAccessible* window, const std::vector<Stop>& stops) {
  for (const Node& control : focusableControls(window)) {
    gchar* role = atspi_accessible_get_role_name(control.get(), nullptr);
    EXPECT_FALSE(nameOf(control.get()).empty()) << "a focusable " << (role ? role : "?") << " has no name\n"
                                                << dump(window);
    g_free(role);
    const bool reached =
        std::any_of(stops.begin(), stops.end(), [&](const Stop& s) { return s.node.get() == control.get(); });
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

class KeyboardDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
    testing::desktopTestApplication();
    // A model, so the main window rests on its idle card.
    std::filesystem::create_directories(home.path() / ".voxlet" / "models");
    ASSERT_TRUE(testing::writeWhisperModel(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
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
  const auto mainStops = tabCycle(main.get());
  ASSERT_GE(mainStops.size(), 3u) << describe(mainStops) << dump(main.get());
  expectNamedAndReached(main.get(), mainStops);
  expectReadingOrder(mainStops);

  // Settings: opened from the keyboard's reach of its header button.
  Node gear = named(main.get(), "Settings");
  ASSERT_TRUE(gear && press(gear.get()));
  Node settings = window(app.get(), "Settings");
  ASSERT_TRUE(settings) << dump(app.get());
  ASSERT_TRUE(named(settings.get(), "Done")) << dump(settings.get());
  const auto settingsStops = tabCycle(settings.get(), 120);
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
    QThread::msleep(300);  // the window manager hands the new window the focus
    testing::tapKey(key);
    EXPECT_TRUE(gone(app.get(), "History")) << key << " left the History sheet open";
  }
}

TEST_F(KeyboardDesktopTest, TheFocusMovesIntoTheNewCardWhenTheCardIsRebuilt) {
  // Tab to Start Recording and press it with Space: the recording card
  // replaces the idle card, its Stop Recording button takes the focus.
  Node focused;
  for (int i = 0; i < 12; ++i) {
    testing::tapKey("Tab");
    focused = waitFor(
        [&]() -> Node {
          Node f = focusedIn(main.get());
          return f && nameOf(f.get()) == "Start Recording" ? std::move(f) : Node();
        },
        std::chrono::seconds(1));
    if (focused) break;
  }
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

}  // namespace
}  // namespace voxlet
