#pragma once
// The real application's widgets as a screen reader reaches them over the
// accessibility bus: finding the application, a control or a label by name,
// pressing it, and a dump of the tree for failure messages. For desktop tests
// inside scripts/desktop-session.sh, after atspi_init(). Header-only (the
// support library links no toolkit); polls with short sleeps, as the bus
// answers another process.

#include <atspi/atspi.h>

#include <QRect>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxlet::testing::atspi {

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using Node = std::unique_ptr<AtspiAccessible, Unref>;

inline std::string nameOf(AtspiAccessible* a) {
  gchar* n = atspi_accessible_get_name(a, nullptr);
  std::string s = n ? n : "";
  g_free(n);
  return s;
}

inline AtspiRole roleOf(AtspiAccessible* a) { return atspi_accessible_get_role(a, nullptr); }

// The first descendant (breadth first) that matches.
inline Node find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match, int budget = 4000) {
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

inline Node waitFor(const std::function<Node()>& look, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  // Looks at least once, so a zero time-out asks whether it is there now.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Node n = look()) return n;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    QThread::msleep(200);
  }
}

// Polls until `done()` holds or `timeout` passes; whether it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QThread::msleep(50);
  }
}

// The application named `name` on the desktop.
inline Node application(const std::string& name = "Voxlet") {
  return waitFor([&] {
    Node desktop(atspi_get_desktop(0));
    const int n = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int i = 0; i < n; ++i) {
      Node app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
      if (app && nameOf(app.get()) == name) return app;
    }
    return Node();
  });
}

// The control named `name` (labels of the same text are passed over).
inline Node named(AtspiAccessible* root, const std::string& name,
                  std::chrono::seconds timeout = std::chrono::seconds(20)) {
  return waitFor(
      [&] {
        return find(root, [&](AtspiAccessible* a) { return nameOf(a) == name && roleOf(a) != ATSPI_ROLE_LABEL; });
      },
      timeout);
}

// The label that reads `text`.
inline Node label(AtspiAccessible* root, const std::string& text,
                  std::chrono::seconds timeout = std::chrono::seconds(20)) {
  return waitFor(
      [&] { return find(root, [&](AtspiAccessible* a) { return roleOf(a) == ATSPI_ROLE_LABEL && nameOf(a) == text; }); },
      timeout);
}

// The top-level window of `app` titled `title`.
inline Node window(AtspiAccessible* app, const std::string& title,
                   std::chrono::seconds timeout = std::chrono::seconds(20)) {
  return waitFor(
      [&] {
        const int n = atspi_accessible_get_child_count(app, nullptr);
        for (int i = 0; i < n; ++i) {
          Node w(atspi_accessible_get_child_at_index(app, i, nullptr));
          if (w && nameOf(w.get()) == title) return w;
        }
        return Node();
      },
      timeout);
}

inline bool press(AtspiAccessible* a) {
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  if (!action) return false;
  const bool done = atspi_action_do_action(action, 0, nullptr);
  g_object_unref(action);
  return done;
}

inline bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool has = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return has;
}

inline bool isChecked(AtspiAccessible* a) { return hasState(a, ATSPI_STATE_CHECKED); }

// Where `a` is on the screen; empty when it has no extents.
inline QRect screenBox(AtspiAccessible* a) {
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (!component) return {};
  AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(component);
  if (!r) return {};
  const QRect box(r->x, r->y, r->width, r->height);
  g_free(r);
  return box;
}

// The tree below `root` as indented "role: name" lines, for failure messages.
inline std::string dump(AtspiAccessible* root, int depth = 0) {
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
inline Node openSettings(AtspiAccessible* app) {
  Node item = named(app, "Settings\u2026");
  if (!item || !press(item.get())) return nullptr;
  return window(app, "Settings");
}

}  // namespace voxlet::testing::atspi
