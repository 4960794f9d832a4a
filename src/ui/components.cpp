#include "ui/components.h"

#include <QApplication>
#include <QFocusEvent>
#include <QImage>
#include <QLinearGradient>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <optional>
#include <list>
#include <cmath>
#include <cstring>

#include "ui/symbols.h"
#include "ui/theme.h"

namespace voxlet {

QLinearGradient diagonal(const QRectF& r, bool topLeadingFirst) {
  return topLeadingFirst ? QLinearGradient(r.topLeft(), r.bottomRight()) : QLinearGradient(r.bottomRight(), r.topLeft());
}

QPainterPath roundedRect(const QRectF& r, double radius) {
  QPainterPath p;
  p.addRoundedRect(r, radius, radius);
  return p;
}

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

QPainterPath disc(QPointF c, double d) {
  QPainterPath p;
  p.addEllipse(c, d / 2, d / 2);
  return p;
}

// One box pass over `count` items (pixels of a row, or rows of the image)
// whose window sums are kept in `sum` (`lanes` channels each): an item whose
// window lies inside a run of equal items keeps its value, as the mean of
// equal values is that value, so a shadow's flat inside and empty outside
// cost a comparison each and only the edges are summed.
// `equal(a, b)` compares items, `read(i)` gives item i's channels (as read
// before the pass), `write(i, sum)` stores the mean.
template <typename Equal, typename Read, typename Write>
void boxPass(int count, int radius, size_t lanes, std::vector<int>& sum, std::vector<int>& runStart,
             std::vector<int>& runEnd, Equal equal, Read read, Write write) {
  runStart.resize(static_cast<size_t>(count));
  runEnd.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    runStart[static_cast<size_t>(i)] = i > 0 && equal(i, i - 1) ? runStart[static_cast<size_t>(i - 1)] : i;
  for (int i = count - 1; i >= 0; --i)
    runEnd[static_cast<size_t>(i)] = i + 1 < count && equal(i, i + 1) ? runEnd[static_cast<size_t>(i + 1)] : i;
  auto add = [&](int i, int sign) {
    if (i < 0 || i >= count) return;
    const uint8_t* v = read(i);
    for (size_t c = 0; c < lanes; ++c) sum[c] += sign * static_cast<int>(v[c]);
  };
  bool stale = true;  // `sum` does not hold the window before item i
  for (int i = 0; i < count; ++i) {
    if (runStart[static_cast<size_t>(i)] <= i - radius && runEnd[static_cast<size_t>(i)] >= i + radius) {
      stale = true;
      continue;
    }
    if (stale) {
      std::fill(sum.begin(), sum.begin() + static_cast<std::ptrdiff_t>(lanes), 0);
      for (int j = i - radius; j < i + radius; ++j) add(j, 1);
      stale = false;
    }
    add(i + radius, 1);
    write(i, sum.data());
    add(i - radius, -1);
  }
}

// Three box passes approximate a Gaussian blur of the premultiplied image.
// NOTE: runs on the GUI thread at a card's first paint (and a card is as big
// as the window), so it touches only what an edge changes, reads the pixels
// through one pointer (a non-const scanLine() per pixel checks for a detach
// each time), divides by table look-up and runs the vertical pass a row at a
// time, in memory order. The result is the plain box blur's, bit for bit.
void blur(QImage& image, int radius) {
  if (radius < 1 || image.isNull()) return;
  const int w = image.width();
  const int h = image.height();
  const int window = 2 * radius + 1;
  std::vector<uint8_t> mean(static_cast<size_t>(255 * window + 1));
  for (size_t sum = 0; sum < mean.size(); ++sum) mean[sum] = static_cast<uint8_t>(sum / static_cast<size_t>(window));
  auto* const pixels = image.bits();
  const qsizetype bpl = image.bytesPerLine();
  const auto rowBytes = static_cast<size_t>(w) * 4;
  std::vector<uint8_t> before(rowBytes * static_cast<size_t>(h));  // the image as the pass found it
  std::vector<int> sum(rowBytes);
  std::vector<int> runStart;
  std::vector<int> runEnd;
  auto rowOf = [&](int y) { return before.data() + static_cast<size_t>(y) * rowBytes; };
  auto snapshot = [&] {
    for (int y = 0; y < h; ++y) std::memcpy(rowOf(y), pixels + y * bpl, rowBytes);
  };
  for (int k = 0; k < 3; ++k) {
    snapshot();
    for (int y = 0; y < h; ++y) {
      const uint8_t* in = rowOf(y);
      uint8_t* out = pixels + y * bpl;
      boxPass(
          w, radius, 4, sum, runStart, runEnd,
          [in](int a, int b) { return std::memcmp(in + a * 4, in + b * 4, 4) == 0; },
          [in](int i) { return in + i * 4; },
          [out, &mean](int i, const int* s) {
            for (int c = 0; c < 4; ++c) out[i * 4 + c] = mean[static_cast<size_t>(s[c])];
          });
    }
    snapshot();
    boxPass(
        h, radius, rowBytes, sum, runStart, runEnd,
        [&](int a, int b) { return std::memcmp(rowOf(a), rowOf(b), rowBytes) == 0; }, rowOf,
        [&](int y, const int* s) {
          uint8_t* out = pixels + y * bpl;
          for (size_t c = 0; c < rowBytes; ++c) out[c] = mean[static_cast<size_t>(s[c])];
        });
  }
}

// A blurred copy of what `draw` paints (in the painter's coordinates within
// `bounds`), optionally faded by a mask gradient; `topLeft` is where it goes.
template <typename Draw>
QImage blurredImage(const QRectF& bounds, double radius, Draw draw, const QLinearGradient* mask, QPointF& topLeft) {
  const int pad = static_cast<int>(std::ceil(radius * 1.5)) + 2;
  const QRectF area = bounds.adjusted(-pad, -pad, pad, pad);
  QImage image(area.size().toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter ip(&image);
    ip.setRenderHint(QPainter::Antialiasing);
    ip.translate(-area.topLeft());
    draw(ip);
    if (mask) {
      ip.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      ip.fillRect(area, *mask);
    }
  }
  blur(image, static_cast<int>(std::lround(radius / 2.0)));
  topLeft = area.topLeft();
  return image;
}

// The entries drawn lately, most recent first, at most `Size` of them.
// GUI thread only.
template <class Entry, size_t Size>
class RecentEntries {
 public:
  // The entry `matches` accepts, or the one `make` returns, which displaces
  // the least recent; either way it becomes the most recent.
  template <class Matches, class Make>
  const Entry& take(const Matches& matches, const Make& make) {
    auto found = std::find_if(entries_.begin(), entries_.end(), matches);
    if (found != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, found);
    } else {
      entries_.push_front(make());
      if (entries_.size() > Size) entries_.pop_back();
    }
    return entries_.front();
  }

 private:
  std::list<Entry> entries_;
};

// The blurred shadows drawn lately, by shape, colour and blur. A card
// repaints with every tick of the meter inside it; blurring its shadow anew
// each time (a few milliseconds, far more in a debug build) is what held the
// GUI thread. GUI thread only.
struct ShadowCacheEntry {
  QPainterPath shape;
  QRgb color;
  double blur;
  QImage image;
  QPointF topLeft;
};

RecentEntries<ShadowCacheEntry, 48>& shadowCache() {
  static RecentEntries<ShadowCacheEntry, 48> cache;
  return cache;
}

}  // namespace

// --- pure rules -----------------------------------------------------------------

void appendWaveformLevel(std::vector<double>& levels, double level, double jitter) {
  if (!levels.empty()) levels.erase(levels.begin());
  levels.push_back(std::max(std::min(level + jitter, 1.0), kWaveformRestingLevel));
}

double waveformBarHeight(const std::vector<double>& levels, size_t index, double height) {
  if (index >= levels.size()) return height * 0.1;
  return std::max(levels[index] * height, 4.0);
}

QColor waveformBarColor(float level, bool isRecording, const QColor& color) {
  return isRecording && level > 0.7f ? Theme::recording() : color;
}

QPainterPath FilledWavePath::path(const QRectF& rect) const {
  const double w = rect.width();
  const double h = rect.height();
  const double y0 = 0.3 * h;
  QPainterPath p;
  p.moveTo(rect.left(), rect.top() + h);
  for (double x = 0; x <= w; x += 1.0) {
    const double y = y0 + amplitude * std::sin(kTwoPi * frequency * x / w + phase);
    p.lineTo(rect.left() + x, rect.top() + y);
  }
  p.lineTo(rect.left() + w, rect.top() + h);
  p.closeSubpath();
  return p;
}

QPainterPath FilledWavePath::part(const QRectF& rect, int from, int to) const {
  const double w = rect.width();
  const double h = rect.height();
  const double y0 = 0.3 * h;
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(std::floor(w)));
  QPainterPath p;
  if (from > to) return p;
  p.moveTo(rect.left() + from, rect.top() + h);
  for (int i = from; i <= to; ++i) {
    const double x = i;
    const double y = y0 + amplitude * std::sin(kTwoPi * frequency * x / w + phase);
    p.lineTo(rect.left() + x, rect.top() + y);
  }
  p.lineTo(rect.left() + (to == static_cast<int>(std::floor(w)) ? w : to), rect.top() + h);
  p.closeSubpath();
  return p;
}

IconCircleMetrics iconCircleMetrics(double size, std::optional<double> iconSize) {
  return {iconSize.value_or(0.45 * size), size - 4, size - 2};
}

// --- paint functions -------------------------------------------------------------

namespace {

// `shape` filled with `color` and blurred, drawn at no offset; `topLeft` is
// where the image's corner goes.
QImage blurredShape(const QPainterPath& shape, const QColor& color, double blurRadius, QPointF& topLeft) {
  const int pad = static_cast<int>(std::ceil(blurRadius * 1.5)) + 2;
  const QRectF area = shape.boundingRect().adjusted(-pad, -pad, pad, pad);
  QImage image(area.size().toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter ip(&image);
    ip.setRenderHint(QPainter::Antialiasing);
    ip.translate(-area.topLeft());
    ip.fillPath(shape, color);
  }
  blur(image, static_cast<int>(std::lround(blurRadius / 2.0)));
  topLeft = area.topLeft();
  return image;
}

// A large rounded rectangle's blurred image is the same along its straight
// sides: it is a small one's with the middle row and column repeated to the
// full size. `part` is that small image; `grow` is how many more columns and
// rows the middle one fills (beyond its own); `offset` is where the part's
// corner lies from the rectangle's.
struct RoundedShadowPart {
  QImage image;
  QPointF offset;
  int growX = 0;
  int growY = 0;
};

// The parts of rounded rectangles' shadows lately drawn, by the part's size,
// corner radius, colour and blur: every rectangle of that look, whatever its
// length, is drawn from it without an image of its own size (each new card
// size would otherwise allocate and fill a window-sized image at its first paint).
struct ShadowPartEntry {
  QSizeF size;
  double radius;
  QRgb color;
  double blur;
  RoundedShadowPart part;
};

RecentEntries<ShadowPartEntry, 16>& shadowPartCache() {
  static RecentEntries<ShadowPartEntry, 16> cache;
  return cache;
}

// The part for `shape`, made once for its look; none when `shape` is not a
// rounded rectangle large enough for it.
std::optional<RoundedShadowPart> roundedShadowPart(const QPainterPath& shape, const QColor& color, double blurRadius) {
  if (shape.elementCount() < 2 || !shape.elementAt(0).isMoveTo()) return std::nullopt;
  const QRectF bounds = shape.boundingRect();
  const double radius = shape.elementAt(0).y - bounds.y();  // the path starts at the left side's upper end
  if (radius < 0 || shape != roundedRect(bounds, radius)) return std::nullopt;
  // How far an edge's change reaches: the antialiased edge, three box passes.
  const double reach = radius + 3 * std::lround(blurRadius / 2.0) + 4;
  const int spareX = static_cast<int>(std::floor(bounds.width() - 2 * reach));
  const int spareY = static_cast<int>(std::floor(bounds.height() - 2 * reach));
  if (spareX < 16 && spareY < 16) return std::nullopt;
  const int kx = std::max(spareX, 0);
  const int ky = std::max(spareY, 0);
  const QSizeF small(bounds.width() - kx, bounds.height() - ky);
  const QRgb rgba = color.rgba();
  const ShadowPartEntry& entry = shadowPartCache().take(
      [&](const ShadowPartEntry& e) {
        return e.size == small && e.radius == radius && e.color == rgba && e.blur == blurRadius;
      },
      [&] {
        // The part is drawn at the origin: where the rectangle lies does not change it.
        QPointF topLeft;
        QImage image = blurredShape(roundedRect(QRectF(QPointF(0, 0), small), radius), color, blurRadius, topLeft);
        return ShadowPartEntry{small, radius, rgba, blurRadius, {std::move(image), topLeft, 0, 0}};
      });
  RoundedShadowPart part = entry.part;
  part.growX = kx;
  part.growY = ky;
  return part;
}

// Draws the full-size image of `part` with its corner at `at` (device
// pixels, whole): corners and sides straight from the part, the repeated
// middle column and row stretched from one pixel (every pixel of the
// stretch is that pixel), so the result is the full image's, pixel for pixel.
void drawRoundedShadow(QPainter& painter, const RoundedShadowPart& part, QPointF at) {
  const QImage& image = part.image;
  const int cx = image.width() / 2;
  const int cy = image.height() / 2;
  // Source spans along one axis: before the middle, the middle (stretched), after it.
  struct Span {
    int from, length, to, drawn;
  };
  auto spans = [](int middle, int size, int grow) {
    return std::array<Span, 3>{Span{0, middle, 0, middle}, Span{middle, 1, middle, grow + 1},
                               Span{middle + 1, size - middle - 1, middle + grow + 1, size - middle - 1}};
  };
  const auto xs = spans(cx, image.width(), part.growX);
  const auto ys = spans(cy, image.height(), part.growY);
  for (const Span& y : ys) {
    for (const Span& x : xs) {
      if (x.length <= 0 || y.length <= 0 || x.drawn <= 0 || y.drawn <= 0) continue;
      const QRectF target(at.x() + x.to, at.y() + y.to, x.drawn, y.drawn);
      painter.drawImage(target, image, QRectF(x.from, y.from, x.length, y.length));
    }
  }
}

}  // namespace

void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blurRadius, QPointF offset) {
  if (color.alpha() == 0) return;
  const QTransform device = painter.deviceTransform();
  if (device.type() <= QTransform::TxTranslate) {
    if (auto part = roundedShadowPart(shape, color, blurRadius)) {
      // Placed as one image would be: its corner rounded to a device pixel once.
      const QPointF corner = shape.boundingRect().topLeft() + part->offset + offset + QPointF(device.dx(), device.dy());
      const QPointF whole(qRound(corner.x()), qRound(corner.y()));
      drawRoundedShadow(painter, *part, whole - QPointF(device.dx(), device.dy()));
      return;
    }
  }
  const QRgb rgba = color.rgba();
  const ShadowCacheEntry& entry = shadowCache().take(
      [&](const ShadowCacheEntry& e) { return e.color == rgba && e.blur == blurRadius && e.shape == shape; },
      [&] {
        // Drawn once into an image at no offset, then kept.
        ShadowCacheEntry made{shape, rgba, blurRadius, {}, {}};
        made.image = blurredShape(shape, color, blurRadius, made.topLeft);
        return made;
      });
  painter.drawImage(entry.topLeft + offset, entry.image);
}

void paintNeumorphicCardBackground(QPainter& painter, const QRectF& rect, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  auto fill = diagonal(r);
  fill.setColorAt(0, colorFromHex("FAFAFA"));
  fill.setColorAt(1, colorFromHex("F2EFEA"));
  painter.fillPath(roundedRect(r, radius), fill);
  auto rim = diagonal(r);
  rim.setColorAt(0, withOpacity(Qt::white, 0.9));
  rim.setColorAt(1, Qt::transparent);
  painter.strokePath(roundedRect(r, radius), QPen(QBrush(rim), 1));
  painter.restore();
}

void paintNeumorphicIconCircle(QPainter& painter, QPointF c, const std::string& icon, const QColor& color, double size,
                               std::optional<double> iconSize) {
  const auto m = iconCircleMetrics(size, iconSize);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath outer = disc(c, size);
  paintShadow(painter, outer, withOpacity(color, 0.4), 6, {0, 4});
  paintShadow(painter, outer, withOpacity(colorFromHex("9BA4B4"), 0.35), 5, {4, 4});
  paintShadow(painter, outer, withOpacity(Qt::white, 0.9), 5, {-4, -4});
  auto fill = diagonal(outer.boundingRect());
  fill.setColorAt(0, withOpacity(color, 0.95));
  fill.setColorAt(0.5, color);
  fill.setColorAt(1, withOpacity(color, 0.9));
  painter.fillPath(outer, fill);

  const QPainterPath inner = disc(c, m.innerDisc);
  auto shade = diagonal(inner.boundingRect());
  shade.setColorAt(0, withOpacity(Qt::white, 0.3));
  shade.setColorAt(0.5, Qt::transparent);
  shade.setColorAt(1, withOpacity(Qt::black, 0.15));
  painter.fillPath(inner, shade);

  const QPainterPath ring = disc(c, m.ring);
  auto rim = diagonal(ring.boundingRect());
  rim.setColorAt(0, withOpacity(Qt::white, 0.6));
  rim.setColorAt(1, Qt::transparent);
  painter.strokePath(ring, QPen(QBrush(rim), 1.5));

  const QRectF box(c.x() - m.symbolSize / 2, c.y() - m.symbolSize / 2, m.symbolSize, m.symbolSize);
  paintSymbol(painter, icon, box.translated(0, 1), withOpacity(color, 0.6));
  paintSymbol(painter, icon, box, Qt::white);
  painter.restore();
}

namespace {

// An inset's two blurred rims, made at the origin. They depend on its size
// and corner radius only, and an inset repaints whenever anything inside it
// does (a label's new text): blurring them anew took tens of milliseconds.
struct InsetRims {
  QSizeF size;
  double radius;
  QImage dark, light;
  QPointF darkTopLeft, lightTopLeft;
};

const InsetRims& insetRims(QSizeF size, double radius) {
  static RecentEntries<InsetRims, 8> recent;
  return recent.take([&](const InsetRims& e) { return e.size == size && e.radius == radius; },
                     [&] {
                       const QRectF rect(QPointF(0, 0), size);
                       const QPainterPath shape = roundedRect(rect, radius);
                       InsetRims made{size, radius, {}, {}, {}, {}};
                       auto darkMask = diagonal(rect.translated(-1, -1));
                       darkMask.setColorAt(0, Qt::black);
                       darkMask.setColorAt(1, Qt::transparent);
                       made.dark = blurredImage(
                           rect, 2,
                           [&](QPainter& p) {
                             p.strokePath(shape, QPen(withOpacity(colorFromHex("9BA4B4"), 0.35), 2));
                           },
                           &darkMask, made.darkTopLeft);
                       auto lightMask = diagonal(rect.translated(1, 1), false);
                       lightMask.setColorAt(0, Qt::black);
                       lightMask.setColorAt(1, Qt::transparent);
                       made.light = blurredImage(
                           rect, 1.5,
                           [&](QPainter& p) { p.strokePath(shape, QPen(withOpacity(Qt::white, 0.9), 1.5)); },
                           &lightMask, made.lightTopLeft);
                       return made;
                     });
}

}  // namespace

void paintNeumorphicInset(QPainter& painter, const QRectF& rect, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = roundedRect(rect, radius);
  painter.setClipPath(shape);
  auto fill = diagonal(rect);
  fill.setColorAt(0, colorFromHex("EAE6E0"));
  fill.setColorAt(1, colorFromHex("EFECE7"));
  painter.fillPath(shape, fill);
  const InsetRims& rims = insetRims(rect.size(), radius);
  painter.drawImage(rect.topLeft() + rims.darkTopLeft + QPointF(-1, -1), rims.dark);
  painter.drawImage(rect.topLeft() + rims.lightTopLeft + QPointF(1, 1), rims.light);
  painter.restore();
}

void paintSpinningRing(QPainter& painter, QPointF c, double diameter, double lineWidth, const QColor& color,
                       double rotation) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, lineWidth, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QRectF box(c.x() - diameter / 2, c.y() - diameter / 2, diameter, diameter);
  // Both sides of the ring cross each row, a few spans each: short bands.
  const double reach = lineWidth / 2 + 1;
  paintInBands(painter, box.adjusted(-reach, -reach, reach, reach), 10, [&] {
    // Clockwise from three o'clock, as the trimmed outline runs.
    painter.drawArc(box, static_cast<int>(-rotation * 16), static_cast<int>(-0.7 * 360 * 16));
  });
  painter.restore();
}

void paintTranscribingLoader(QPainter& painter, QPointF c, const QColor& color, double rotation) {
  // The stroke is centred on the 20-point frame's circle.
  paintSpinningRing(painter, c, 20, 2.5, color, rotation);
}

void paintWaveformBar(QPainter& painter, QPointF c, double height, const QColor& color, double maxHeight) {
  const double h = std::min(height, maxHeight);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(roundedRect(QRectF(c.x() - 1.5, c.y() - h / 2, 3, h), 2), color);
  painter.restore();
}

void paintStaticWaveformIcon(QPainter& painter, QPointF c, const QColor& color, const std::vector<double>& heights) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double width = 5 * 3 + 4 * 2;
  for (size_t i = 0; i < 5 && i < heights.size(); ++i) {
    const double h = heights[i] * 20;
    const double x = c.x() - width / 2 + static_cast<double>(i) * 5;
    painter.fillPath(roundedRect(QRectF(x, c.y() - h / 2, 3, h), 1.5), color);
  }
  painter.restore();
}

namespace {

struct WaveLayer {
  double phaseOffset, amplitude, frequency, opacity;
};
constexpr std::array<WaveLayer, 3> kWaveLayers{WaveLayer{0, 6, 1.2, 0.06}, WaveLayer{0.5, 8, 1.5, 0.08},
                                               WaveLayer{1.0, 5, 1.8, 0.05}};

}  // namespace

std::vector<WaveLayerPart> waveLayerParts(const QRectF& rect, const QColor& color, double phase, int from, int to) {
  std::vector<WaveLayerPart> parts;
  parts.reserve(kWaveLayers.size());
  for (const WaveLayer& l : kWaveLayers) {
    parts.push_back({FilledWavePath{phase + l.phaseOffset, l.amplitude, l.frequency}.part(rect, from, to),
                     withOpacity(color, l.opacity)});
  }
  return parts;
}

void paintInBands(QPainter& painter, const QRectF& bounds, int rows, const std::function<void()>& paint) {
  const QTransform device = painter.deviceTransform();
  if (device.type() > QTransform::TxScale || rows <= 0) {
    paint();
    return;
  }
  // Whole device rows, so that neighbouring bands share no pixel.
  const QRectF mapped = device.mapRect(bounds);
  const int top = static_cast<int>(std::floor(mapped.top()));
  const int bottom = static_cast<int>(std::ceil(mapped.bottom()));
  const int left = static_cast<int>(std::floor(mapped.left()));
  const int right = static_cast<int>(std::ceil(mapped.right()));
  if (bottom - top <= rows) {
    paint();
    return;
  }
  const QTransform back = device.inverted();
  for (int y = top; y < bottom; y += rows) {
    painter.save();
    painter.setClipRect(back.mapRect(QRectF(left, y, right - left, std::min(rows, bottom - y))), Qt::IntersectClip);
    paint();
    painter.restore();
  }
}

void paintWaveBackground(QPainter& painter, const QRectF& rect, const QColor& color, bool animated, double phase) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (animated) {
    for (const WaveLayer& l : kWaveLayers) {
      painter.fillPath(FilledWavePath{phase + l.phaseOffset, l.amplitude, l.frequency}.path(rect),
                       withOpacity(color, l.opacity));
    }
  } else {
    QLinearGradient flat(rect.topLeft(), rect.bottomLeft());
    flat.setColorAt(0, withOpacity(color, 0.08));
    flat.setColorAt(1, withOpacity(color, 0.03));
    painter.fillRect(rect, flat);
  }
  painter.restore();
}

// --- animators ---------------------------------------------------------------------

namespace {

// One timer for every frame client, so that what moves moves together and
// each widget repaints once per frame.
class FrameClock {
 public:
  static FrameClock& instance() {
    // Never destroyed: its timer must not outlive the application's event loop.
    static auto* clock = new FrameClock;
    return *clock;
  }
  qint64 nowMs() const { return clock_.elapsed(); }
  void add(FrameClient* client) {
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
    if (!timer_.isActive()) timer_.start();
  }
  void remove(FrameClient* client) {
    // Cleared between frames: a client may stop itself or others in its frame.
    std::replace(clients_.begin(), clients_.end(), client, static_cast<FrameClient*>(nullptr));
  }

 private:
  static constexpr int kFrameMs = 33;
  FrameClock() {
    clock_.start();
    timer_.setInterval(kFrameMs);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  void tick() {
    const qint64 now = nowMs();
    for (size_t i = 0; i < clients_.size(); ++i)
      if (FrameClient* client = clients_[i]) client->frame(now);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), nullptr), clients_.end());
    if (clients_.empty()) timer_.stop();
  }

  QElapsedTimer clock_;
  QTimer timer_;
  std::vector<FrameClient*> clients_;
};

}  // namespace

FrameClient::~FrameClient() { stopListening(); }

void FrameClient::listen() {
  if (listening_) return;
  listening_ = true;
  FrameClock::instance().add(this);
}

void FrameClient::stopListening() {
  if (!listening_) return;
  listening_ = false;
  FrameClock::instance().remove(this);
}

qint64 FrameClient::frameClockNowMs() { return FrameClock::instance().nowMs(); }

EndlessAnimation::EndlessAnimation(double end, int periodMs, std::function<void(double)> changed)
    : end_(end), periodMs_(std::max(1, periodMs)), changed_(std::move(changed)) {}

void EndlessAnimation::start() {
  if (isListening()) return;
  startedMs_ = frameClockNowMs();
  listen();
}

void EndlessAnimation::stop() {
  stopListening();
  value_ = 0;
  if (changed_) changed_(value_);
}

void EndlessAnimation::frame(qint64 nowMs) {
  value_ = end_ * static_cast<double>((nowMs - startedMs_) % periodMs_) / periodMs_;
  if (changed_) changed_(value_);
}

EasedProgress::EasedProgress(std::function<void(double)> changed) : changed_(std::move(changed)) {}

void EasedProgress::start(int durationMs) {
  durationMs_ = std::max(1, durationMs);
  startedMs_ = frameClockNowMs();
  listen();
}

void EasedProgress::frame(qint64 nowMs) {
  const double t = std::clamp(static_cast<double>(nowMs - startedMs_) / durationMs_, 0.0, 1.0);
  if (t >= 1) stopListening();
  static const QEasingCurve curve = easingCurve(TimingCurve::easeOut);
  if (changed_) changed_(curve.valueForProgress(t));
}

// --- widgets -------------------------------------------------------------------------

NeumorphicCardBackground::NeumorphicCardBackground(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void NeumorphicCardBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintNeumorphicCardBackground(p, rect(), radius_);
}

NeumorphicIconCircle::NeumorphicIconCircle(std::string icon, QColor color, double size, std::optional<double> iconSize,
                                           QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), color_(color), size_(size), iconSize_(iconSize) {
  const int margin = 12;  // room for the shadows
  setFixedSize(static_cast<int>(size) + 2 * margin, static_cast<int>(size) + 2 * margin);
}

void NeumorphicIconCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintNeumorphicIconCircle(p, QRectF(rect()).center(), icon_, color_, size_, iconSize_);
}

NeumorphicInset::NeumorphicInset(double radius, QWidget* content, QWidget* parent) : QWidget(parent), radius_(radius) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (content) layout->addWidget(content);
}

void NeumorphicInset::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintNeumorphicInset(p, rect(), radius_);
}

TranscribingLoader::TranscribingLoader(QColor color, QWidget* parent)
    : QWidget(parent), color_(color), rotation_(360, 1000, [this](double) { update(); }) {
  setFixedSize(20, 20);
}

void TranscribingLoader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintTranscribingLoader(p, QRectF(rect()).center(), color_, rotation_.value());
}

void TranscribingLoader::showEvent(QShowEvent*) { rotation_.start(); }
void TranscribingLoader::hideEvent(QHideEvent*) { rotation_.stop(); }

WaveformView::WaveformView(MainExecutor& main, float level, int barCount, QColor color, bool isRecording, QWidget* parent)
    : QWidget(parent), main_(main), level_(level), barCount_(std::max(barCount, 0)), color_(color),
      isRecording_(isRecording), easing_([this](double t) {
        displayed_.resize(levels_.size());
        for (size_t i = 0; i < levels_.size() && i < easedFrom_.size(); ++i)
          displayed_[i] = easedFrom_[i] + (levels_[i] - easedFrom_[i]) * t;
        update();
      }) {}

WaveformView::~WaveformView() { timer_.reset(); }

void WaveformView::showEvent(QShowEvent*) {
  levels_.assign(static_cast<size_t>(barCount_), kWaveformRestingLevel);
  displayed_ = levels_;
  if (isRecording_) startMeterTimer();
}

void WaveformView::hideEvent(QHideEvent*) { stopMeter(); }

void WaveformView::setLevel(float level) {
  if (level == level_) return;
  level_ = level;
  // While recording the bars' next frame draws it.
  if (isRecording_) append();
  else update();
}

void WaveformView::setRecording(bool isRecording) {
  if (isRecording == isRecording_) return;
  isRecording_ = isRecording;
  if (isRecording_) startMeterTimer();
  else stopMeter();
  update();
}

void WaveformView::startMeterTimer() {
  // NOTE: each tick appends the current level; a level frozen at the timer's
  // start would leave the bars jittering around a stale value.
  timer_ = std::make_unique<RepeatingTimer>(main_, 50ms, [this] {
    if (isRecording_) append();
  });
  timer_->start();
}

void WaveformView::stopMeter() {
  timer_.reset();
  animateTo(std::vector<double>(static_cast<size_t>(barCount_), kWaveformRestingLevel), 300);
}

void WaveformView::append() {
  std::uniform_real_distribution<double> jitter(-kWaveformJitter, kWaveformJitter);
  auto target = levels_;
  appendWaveformLevel(target, level_, jitter(random_));
  animateTo(std::move(target), 80);
}

void WaveformView::animateTo(std::vector<double> target, int ms) {
  easedFrom_ = displayed_.size() == target.size() ? displayed_ : target;
  levels_ = std::move(target);
  easing_.start(ms);
}

void WaveformView::setBackdrop(std::vector<QColor> fills) {
  backdrop_ = std::move(fills);
  setAttribute(Qt::WA_OpaquePaintEvent, !backdrop_.empty());
  update();
}

void WaveformView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (const QColor& fill : backdrop_) p.fillRect(rect(), fill);
  const double h = height();
  const QColor color = waveformBarColor(level_, isRecording_, color_);
  const double total = barCount_ * 3.0 + std::max(barCount_ - 1, 0) * 2.0;
  double x = (width() - total) / 2 + 1.5;
  for (int i = 0; i < barCount_; ++i, x += 5) {
    paintWaveformBar(p, QPointF(x, h / 2), waveformBarHeight(displayed_, static_cast<size_t>(i), h), color, h);
  }
}

StaticWaveformIcon::StaticWaveformIcon(QColor color, std::vector<double> heights, QWidget* parent)
    : QWidget(parent), color_(color), heights_(std::move(heights)) {
  setFixedSize(23, 20);
}

void StaticWaveformIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintStaticWaveformIcon(p, QRectF(rect()).center(), color_, heights_);
}

WaveBackground::WaveBackground(QColor color, bool animated, QWidget* parent)
    : QWidget(parent), color_(color), animated_(animated), phase_(kTwoPi, 8000, [this](double) { update(); }) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void WaveBackground::setAnimated(bool animated) {
  if (animated == animated_) return;
  animated_ = animated;
  if (animated_ && isVisible()) phase_.start();
  else if (!animated_) phase_.stop();  // snaps to phase 0 without easing
  update();
}

void WaveBackground::setColor(const QColor& color) {
  color_ = color;
  update();
}

void WaveBackground::showEvent(QShowEvent*) {
  if (animated_) phase_.start();
}

void WaveBackground::hideEvent(QHideEvent*) { phase_.stop(); }

void WaveBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintWaveBackground(p, rect(), color_, animated_, phase_.value());
}

namespace {

// Qt marks a window once Tab, Backtab or a shortcut moved its focus and never
// unmarks it; a click that moves the focus unmarks it here, so the ring goes
// until the keyboard moves the focus again (Qt's own styles read the mark too).
class MouseFocusUnmarksKeyboard final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn && static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason)
      if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->window())
        widget->window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
    return false;
  }
};

}  // namespace

void followFocusReasons() {
  static QObject* filter = [] () -> QObject* {
    if (!qApp) return nullptr;
    auto* f = new MouseFocusUnmarksKeyboard(qApp);
    qApp->installEventFilter(f);
    return f;
  }();
  (void)filter;
}

bool showsFocusRing(const QWidget& widget) {
  followFocusReasons();
  // Focus given at start or by the program alone leaves the window unmarked.
  const QWidget* window = widget.window();
  return widget.hasFocus() && window && window->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintFocusRing(QPainter& painter, const QWidget& widget, const QPainterPath& shape) {
  if (!showsFocusRing(widget)) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(Theme::accentDark(), 2));
  painter.drawPath(shape);
  painter.restore();
}

bool pressOnReturn(QAbstractButton& button, QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return false;
  if (event->isAutoRepeat() || !button.isEnabled()) return false;
  button.click();
  return true;
}

}  // namespace voxlet
