#pragma once
// Pixel counts for desktop tests that check a screenshot. Header-only (the
// support library links no toolkit).

#include <QColor>
#include <QImage>
#include <QRect>
#include <cstdlib>

namespace voxlet::testing {

// Pixels of `image` within `area` whose RGB distance (sum of channel
// differences) to `color` is below `tolerance`.
inline int countNear(const QImage& image, const QRect& area, const QColor& color, int tolerance = 40) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) + std::abs(c.blue() - color.blue()) <
          tolerance)
        ++n;
    }
  }
  return n;
}

}  // namespace voxlet::testing
