#include "platform/linux/wayland/layer_surface.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

// A panel keeps to the corner it was placed at: anchored to the nearest
// edges, its margins measured from those edges.
TEST(LayerSurfaceTest, APanelIsAnchoredToTheEdgesNearestToItsFrame) {
  const QRect screen(0, 0, 1280, 720);
  struct Case {
    const char* name;
    QRect frame;
    LayerPlacement expected;
  };
  const Case cases[] = {
      {"top left", {20, 30, 240, 80}, {true, false, true, false, 30, 0, 20, 0}},
      {"top right", {1020, 30, 240, 80}, {true, false, false, true, 30, 0, 0, 20}},
      {"bottom right", {1020, 610, 240, 80}, {false, true, false, true, 0, 30, 0, 20}},
      {"bottom centre, left of the middle", {500, 610, 240, 80}, {false, true, true, false, 0, 30, 500, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layerPlacement(c.frame, screen), c.expected);
  }
  // A second screen to the right: margins from its own edges.
  EXPECT_EQ(layerPlacement({2540, 640, 240, 80}, {1280, 0, 1520, 740}),
            (LayerPlacement{false, true, false, true, 0, 20, 0, 20}));
}

}  // namespace
}  // namespace voxlet
