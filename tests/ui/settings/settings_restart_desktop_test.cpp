// The settings window of the real application in the desktop session, driven
// through the accessibility bus as a screen reader would: switches flipped in
// the window are in the settings file after quitting, and the restarted
// application shows them as they were left.

#include <gtest/gtest.h>

#include <atspi/atspi.h>

#include <QApplication>
#include <QThread>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"

namespace voxlet {
namespace {

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using Node = std::unique_ptr<AtspiAccessible, Unref>;

std::string nameOf(AtspiAccessible* a) {
  gchar* n = atspi_accessible_get_name(a, nullptr);
  std::string s = n ? n : "";
  g_free(n);
  return s;
}

// The first descendant (breadth first) that matches.
Node find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match, int budget = 4000) {
  std::vector<Node> queue;
  queue.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(root)));
  for (size_t i = 0; i < queue.size() && budget-- > 0; ++i) {
    AtspiAccessible* a = queue[i].get();
    if (i > 0 && match(a)) return Node(static_cast<AtspiAccessible*>(g_object_ref(a)));
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int c = 0; c < n; ++c)
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(a, c, nullptr)) queue.emplace_back(child);
  }
  return nullptr;
}

Node waitFor(const std::function<Node()>& look, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Node n = look()) return n;
    QThread::msleep(200);
  }
  return nullptr;
}

Node application() {
  return waitFor([] {
    Node desktop(atspi_get_desktop(0));
    const int n = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int i = 0; i < n; ++i) {
      Node app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
      if (app && nameOf(app.get()) == "Voxlet") return app;
    }
    return Node();
  });
}

// The control named `name` (labels of the same text are passed over).
Node named(AtspiAccessible* root, const std::string& name) {
  return waitFor([&] {
    return find(root, [&](AtspiAccessible* a) {
      return nameOf(a) == name && atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_LABEL;
    });
  });
}

bool press(AtspiAccessible* a) {
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  if (!action) return false;
  const bool done = atspi_action_do_action(action, 0, nullptr);
  g_object_unref(action);
  return done;
}

bool isChecked(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
  g_object_unref(states);
  return checked;
}

// The tree below `root` as indented "role: name" lines, for failure messages.
std::string dump(AtspiAccessible* root, int depth = 0) {
  if (depth > 8) return "";
  gchar* role = atspi_accessible_get_role_name(root, nullptr);
  std::string out = std::string(static_cast<size_t>(depth) * 2, ' ') + (role ? role : "?") + ": " + nameOf(root) + "\n";
  g_free(role);
  const int n = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < n && i < 60; ++i) {
    Node child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (child) out += dump(child.get(), depth + 1);
  }
  return out;
}

// Opens the settings window from the main window's menu.
Node openSettings(AtspiAccessible* app) {
  Node item = named(app, "Settings\u2026");
  if (!item || !press(item.get())) return nullptr;
  // The window is a child of the application named by its title.
  return waitFor([&] {
    const int n = atspi_accessible_get_child_count(app, nullptr);
    for (int i = 0; i < n; ++i) {
      Node window(atspi_accessible_get_child_at_index(app, i, nullptr));
      if (window && nameOf(window.get()) == "Settings") return window;
    }
    return Node();
  });
}

TEST(SettingsRestartDesktopTest, ChoicesMadeInTheWindowSurviveARestartOfTheApplication) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_EQ(atspi_init(), 0);
  testing::desktopTestApplication();
  testing::TempDir home;

  {
    testing::VoxletAppProcess voxlet;
    ASSERT_TRUE(voxlet.start(home.path()));
    ASSERT_TRUE(voxlet.waitFor("Shortcuts registered: Tap Right \u2318 (Right Super) to record")) << voxlet.log();
    Node app = application();
    ASSERT_TRUE(app) << "the application is not on the accessibility bus";
    Node window = openSettings(app.get());
    ASSERT_TRUE(window) << dump(app.get());
    for (const char* toggle : {"Pause audio while recording", "Capture system audio", "Auto-paste transcription"}) {
      Node control = named(window.get(), toggle);
      ASSERT_TRUE(control) << toggle;
      ASSERT_TRUE(press(control.get())) << toggle;
    }
    EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  }

  std::ifstream in(home.path() / ".config" / "voxlet" / "defaults.json");
  const auto stored = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.value("pauseAudioWhileRecording", false), true);
  EXPECT_EQ(stored.value("systemAudioEnabled", false), true);
  EXPECT_EQ(stored.value("autoPasteToActiveApp", true), false);

  testing::VoxletAppProcess again;
  ASSERT_TRUE(again.start(home.path()));
  ASSERT_TRUE(again.waitFor("Shortcuts registered: Tap Right \u2318 (Right Super) to record")) << again.log();
  Node app = application();
  ASSERT_TRUE(app);
  Node window = openSettings(app.get());
  ASSERT_TRUE(window) << again.log();
  for (const auto& [toggle, on] : {std::pair{"Pause audio while recording", true}, {"Capture system audio", true},
                                   {"Auto-paste transcription", false}}) {
    Node control = named(window.get(), toggle);
    ASSERT_TRUE(control) << toggle;
    EXPECT_EQ(isChecked(control.get()), on) << toggle;
  }
  EXPECT_EQ(again.terminate(), 0) << again.log();
}

}  // namespace
}  // namespace voxlet
