#include "platform/desktop/sway_tree.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

// A trimmed `swaymsg -t get_tree` answer: two outputs (one the hidden
// __i3 scratchpad), a workspace with a tiled foot, a tiled Xwayland
// Firefox and a floating panel; the panel was focused before foot.
constexpr const char* kTree = R"({
  "id": 1, "type": "root", "focus": [3, 2],
  "nodes": [
    {"id": 2, "type": "output", "name": "__i3", "focus": [], "nodes": []},
    {"id": 3, "type": "output", "name": "HEADLESS-1", "focus": [4],
     "nodes": [
       {"id": 4, "type": "workspace", "name": "1", "focus": [%FOCUS%],
        "nodes": [
          {"id": 10, "type": "con", "name": "~ — foot", "app_id": "foot", "pid": 100, "focused": %F10%,
           "nodes": [], "floating_nodes": []},
          {"id": 11, "type": "con", "name": "Mozilla Firefox", "app_id": null, "pid": 200, "focused": false,
           "window_properties": {"class": "Firefox", "instance": "Navigator"}, "nodes": [], "floating_nodes": []}
        ],
        "floating_nodes": [
          {"id": 12, "type": "floating_con", "name": "Voxlet Recorder", "app_id": "voxlet", "pid": 300,
           "focused": %F12%, "nodes": [], "floating_nodes": []}
        ]}
     ]}
  ]
})";

std::string tree(const std::string& focus, bool fooFocused, bool panelFocused) {
  std::string t = kTree;
  const auto put = [&](const std::string& key, const std::string& value) { t.replace(t.find(key), key.size(), value); };
  put("%FOCUS%", focus);
  put("%F10%", fooFocused ? "true" : "false");
  put("%F12%", panelFocused ? "true" : "false");
  return t;
}

std::vector<std::int64_t> ids(const std::vector<SwayView>& views) {
  std::vector<std::int64_t> out;
  for (const auto& v : views) out.push_back(v.id);
  return out;
}

TEST(SwayTreeTest, ViewsComeInFocusOrderWithTheFocusedOneFirst) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::int64_t> order;
    std::optional<std::int64_t> focused;
  };
  const Case cases[] = {
      {"foot focused, then the panel, then Firefox", tree("10, 12, 11", true, false), {10, 12, 11}, 10},
      // The panel took the focus: the last other window is foot.
      {"panel focused", tree("12, 10, 11", false, true), {12, 10, 11}, 12},
      // Ids the focus list does not name keep their tree order, after the named ones.
      {"a partial focus list", tree("11", false, false), {11, 10, 12}, std::nullopt},
      {"not JSON", "{\"id\": 1, \"nodes\": [", {}, std::nullopt},
      {"JSON but no tree", "[1, 2, 3]", {}, std::nullopt},
      {"an empty tree", R"({"id": 1, "type": "root", "nodes": []})", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(swayViewsByFocus(c.json)), c.order);
    const auto focused = focusedSwayView(c.json);
    EXPECT_EQ(focused ? std::optional<std::int64_t>(focused->id) : std::nullopt, c.focused);
  }
}

TEST(SwayTreeTest, ApplicationIdIsTheLowerCasedAppIdOrTheX11Class) {
  const auto views = swayViewsByFocus(tree("10, 11, 12", true, false));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].applicationId(), "foot");
  EXPECT_EQ(views[0].pid, 100);
  EXPECT_EQ(views[0].name, "~ — foot");
  EXPECT_EQ(views[1].applicationId(), "firefox");  // Xwayland: app_id is null
  EXPECT_EQ(views[1].windowClass, "Firefox");
  EXPECT_EQ(views[2].applicationId(), "voxlet");
}

}  // namespace
}  // namespace voxlet
