#include "platform/desktop/sway_tree.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace voxlet {

namespace {

using Json = nlohmann::json;

std::string stringField(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integerField(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Children (tiled and floating) in the order of the node's `focus` list;
// children it does not name follow in tree order.
std::vector<const Json*> childrenByFocus(const Json& node) {
  std::vector<const Json*> children;
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto it = node.find(key);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it)
      if (child.is_object()) children.push_back(&child);
  }
  std::vector<std::int64_t> order;
  if (const auto it = node.find("focus"); it != node.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_number_integer()) order.push_back(id.get<std::int64_t>());
  const auto rank = [&](const Json* child) {
    const auto at = std::find(order.begin(), order.end(), integerField(*child, "id"));
    return static_cast<size_t>(at - order.begin());
  };
  std::stable_sort(children.begin(), children.end(),
                   [&](const Json* a, const Json* b) { return rank(a) < rank(b); });
  return children;
}

void collect(const Json& node, std::vector<SwayView>& views, int depth) {
  if (depth > 64) return;  // a real tree is a few levels deep
  const auto children = childrenByFocus(node);
  // A view is a leaf container that a client owns (it has a pid).
  if (children.empty() && node.contains("pid")) {
    SwayView view;
    view.id = integerField(node, "id");
    view.appId = stringField(node, "app_id");
    if (const auto props = node.find("window_properties"); props != node.end() && props->is_object())
      view.windowClass = stringField(*props, "class");
    view.name = stringField(node, "name");
    view.pid = integerField(node, "pid");
    const auto focused = node.find("focused");
    view.focused = focused != node.end() && focused->is_boolean() && focused->get<bool>();
    views.push_back(std::move(view));
    return;
  }
  for (const Json* child : children) collect(*child, views, depth + 1);
}

}  // namespace

std::string SwayView::applicationId() const {
  std::string id = appId.empty() ? windowClass : appId;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

std::vector<SwayView> swayViewsByFocus(std::string_view treeJson) {
  const Json tree = Json::parse(treeJson, nullptr, /*allow_exceptions=*/false);
  std::vector<SwayView> views;
  if (!tree.is_object()) return views;
  collect(tree, views, 0);
  // The focus lists give recency per container; the focused view leads
  // whatever its output's or workspace's place.
  std::stable_partition(views.begin(), views.end(), [](const SwayView& v) { return v.focused; });
  return views;
}

std::optional<SwayView> focusedSwayView(std::string_view treeJson) {
  auto views = swayViewsByFocus(treeJson);
  if (views.empty() || !views.front().focused) return std::nullopt;
  return views.front();
}

}  // namespace voxlet
