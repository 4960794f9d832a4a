#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <utility>
#include <vector>
#include <QPointF>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/graphemes.h"

namespace voxlet {
namespace {

bool isLetterOrDigit(char32_t c) { return QChar::isLetterOrNumber(c); }

// The text without the non-alphanumeric code points at both ends, in UTF-8.
std::string trimNonAlphanumerics(std::string_view text) {
  const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const auto points = s.toUcs4();
  qsizetype first = 0;
  qsizetype last = points.size();
  while (first < last && !isLetterOrDigit(points[first])) ++first;
  while (last > first && !isLetterOrDigit(points[last - 1])) --last;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()) + first, last - first).toStdString();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading hex digits as an unsigned number (an optional 0x prefix is read as
// a hex scanner does); 0 when there are none, saturating on overflow.
uint64_t scanHex(std::string_view text) {
  size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexDigit(text[2]) >= 0) i = 2;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) break;
    if (value > (UINT64_MAX >> 4)) overflow = true;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return overflow ? UINT64_MAX : value;
}

QColor fromRgba(uint64_t r, uint64_t g, uint64_t b, uint64_t a) {
  return QColor::fromRgbF(static_cast<float>(static_cast<double>(r) / 255.0),
                          static_cast<float>(static_cast<double>(g) / 255.0),
                          static_cast<float>(static_cast<double>(b) / 255.0),
                          static_cast<float>(static_cast<double>(a) / 255.0));
}

QEasingCurve bezier(double x1, double y1, double x2, double y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

}  // namespace

QColor colorFromHex(std::string_view hex) {
  const std::string trimmed = trimNonAlphanumerics(hex);
  const uint64_t v = scanHex(trimmed);
  switch (graphemes::count(trimmed)) {
    case 8: return fromRgba((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, (v >> 24) & 0xFF);
    case 6: return fromRgba((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, 255);
    case 3: return fromRgba(((v >> 8) & 0xF) * 17, ((v >> 4) & 0xF) * 17, (v & 0xF) * 17, 255);
    default: return fromRgba(0, 0, 0, 255);
  }
}

QColor withOpacity(const QColor& color, double opacity) {
  QColor c = color;
  c.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return c;
}

QEasingCurve easingCurve(TimingCurve curve) {
  // The standard media timing functions as cubic Béziers.
  switch (curve) {
    case TimingCurve::linear: return QEasingCurve(QEasingCurve::Linear);
    case TimingCurve::easeIn: return bezier(0.42, 0.0, 1.0, 1.0);
    case TimingCurve::easeOut: return bezier(0.0, 0.0, 0.58, 1.0);
    case TimingCurve::easeInOut: return bezier(0.42, 0.0, 0.58, 1.0);
  }
  return QEasingCurve(QEasingCurve::Linear);
}

namespace {

// Fonts set on widgets are fixed in points at the text scale of the moment;
// when the application's font changes size, every widget's own font is
// scaled by the change and every window is laid out and painted again (fonts
// taken at paint time follow by themselves).
class ApplicationFontFollower final : public QObject {
 public:
  explicit ApplicationFontFollower(QGuiApplication* app)
      : QObject(app), scale_(textScale()), font_(QGuiApplication::font()) {
    app->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // The change reaches the application and each widget: the first one seen acts.
    if (event->type() == QEvent::ApplicationFontChange && QGuiApplication::font() != font_) {
      font_ = QGuiApplication::font();
      follow();
    }
    return false;
  }

 private:
  void follow() {
    const double now = textScale();
    const double ratio = now / std::exchange(scale_, now);
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    const QWidgetList widgets = QApplication::allWidgets();
    if (ratio != 1.0) {
      // Sizes read before any is set: a child's inherited size changes with
      // its parent's, and must not be scaled twice.
      std::vector<std::pair<QPointer<QWidget>, double>> sized;
      for (QWidget* w : widgets)
        if (w->testAttribute(Qt::WA_SetFont) && w->font().pointSizeF() > 0)
          sized.emplace_back(w, w->font().pointSizeF() * ratio);
      for (const auto& [w, points] : sized) {
        if (!w) continue;
        QFont f = w->font();
        f.setPointSizeF(points);
        w->setFont(f);
      }
    }
    for (QWidget* w : widgets) {
      w->updateGeometry();
      w->update();
    }
  }

  double scale_;
  QFont font_;
};

void followApplicationFont() {
  // Fonts are also made on workers (warmFonts): only the GUI thread looks.
  auto* app = qGuiApp;
  if (!app || QThread::currentThread() != app->thread()) return;
  static QPointer<ApplicationFontFollower> follower;
  if (!follower) follower = new ApplicationFontFollower(app);
}

}  // namespace

double textScale() {
  // The desktops' usual text size (GNOME's 11 pt); smaller desktop text keeps
  // the design's sizes, which are already small.
  constexpr double kUsualPoints = 11.0;
  const double points = qGuiApp ? QGuiApplication::font().pointSizeF() : -1.0;
  return points > 0 ? std::max(1.0, points / kUsualPoints) : 1.0;
}

QFont FontToken::font() const {
  // Fonts handed out from here follow later changes of the application's.
  followApplicationFont();
  // NOTE: Linux has no rounded system face; the application font stands in.
  QFont f = design == Design::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  if (design == Design::monospaced) f.setStyleHint(QFont::TypeWriter);
  // In points (the design's pixels at 96 dpi), so the desktop's text scaling,
  // which raises the text DPI, enlarges them too.
  f.setPointSizeF(size * 0.75 * textScale());
  f.setWeight(weight);
  return f;
}

void warmFonts() {
  if (!qGuiApp) return;
  (void)QFontDatabase::families();
  for (const QFont& font : themeFonts()) warmFont(font);
}

std::vector<QFont> themeFonts() {
  std::vector<QFont> fonts;
  for (const FontToken* token : {&Theme::largeTitleFont(), &Theme::titleFont(), &Theme::bodyFont(),
                                 &Theme::captionFont(), &Theme::smallFont(), &Theme::monoFont()}) {
    QFont font = token->font();
    for (QFont::Weight weight : {token->weight, QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
      font.setWeight(weight);
      for (bool italic : {false, true}) {
        font.setItalic(italic);
        if (std::find(fonts.begin(), fonts.end(), font) == fonts.end()) fonts.push_back(font);
      }
    }
  }
  return fonts;
}

void warmFont(const QFont& font) {
  (void)QFontMetricsF(font).horizontalAdvance(QStringLiteral("Pause audio while recording \u2014 0123456789"));
}

#define VOXLET_COLOR_TOKEN(name, expr) \
  const QColor& Theme::name() {        \
    static const QColor value = expr;  \
    return value;                      \
  }

VOXLET_COLOR_TOKEN(background, colorFromHex("F5F1EB"))
VOXLET_COLOR_TOKEN(surface, colorFromHex("FAFAFA"))
VOXLET_COLOR_TOKEN(surfaceSecondary, colorFromHex("EDE9E3"))
VOXLET_COLOR_TOKEN(accent, colorFromHex("7DBDB3"))
VOXLET_COLOR_TOKEN(accentDark, colorFromHex("5A9A91"))
VOXLET_COLOR_TOKEN(accentLight, withOpacity(colorFromHex("7DBDB3"), 0.12))
VOXLET_COLOR_TOKEN(textPrimary, colorFromHex("2D3436"))
VOXLET_COLOR_TOKEN(textSecondary, colorFromHex("51595D"))
VOXLET_COLOR_TOKEN(textTertiary, colorFromHex("5A6C74"))
VOXLET_COLOR_TOKEN(textOnAccent, textPrimary())
VOXLET_COLOR_TOKEN(separator, colorFromHex("B2BEC3"))
VOXLET_COLOR_TOKEN(recording, colorFromHex("E17055"))
VOXLET_COLOR_TOKEN(recordingLight, withOpacity(colorFromHex("E17055"), 0.15))
VOXLET_COLOR_TOKEN(success, accent())
VOXLET_COLOR_TOKEN(error, colorFromHex("D35D6E"))
VOXLET_COLOR_TOKEN(warning, colorFromHex("F8B739"))
VOXLET_COLOR_TOKEN(accentText, colorFromHex("356E66"))
VOXLET_COLOR_TOKEN(warningText, colorFromHex("845700"))
VOXLET_COLOR_TOKEN(errorText, colorFromHex("BD3347"))
VOXLET_COLOR_TOKEN(recordingText, colorFromHex("B53D20"))
VOXLET_COLOR_TOKEN(contextImage, colorFromHex("4CAF50"))
VOXLET_COLOR_TOKEN(contextCode, colorFromHex("7E57C2"))
VOXLET_COLOR_TOKEN(contextFile, colorFromHex("F8B739"))
VOXLET_COLOR_TOKEN(contextClipboard, colorFromHex("5B9BD5"))
#undef VOXLET_COLOR_TOKEN

#define VOXLET_TOKEN(type, name, ...)    \
  const type& Theme::name() {            \
    static const type value{__VA_ARGS__}; \
    return value;                        \
  }

using D = FontToken::Design;
VOXLET_TOKEN(FontToken, largeTitleFont, D::rounded, QFont::Bold, 32)
VOXLET_TOKEN(FontToken, titleFont, D::rounded, QFont::DemiBold, 18)
VOXLET_TOKEN(FontToken, bodyFont, D::rounded, QFont::Normal, 14)
VOXLET_TOKEN(FontToken, captionFont, D::rounded, QFont::Normal, 12)
VOXLET_TOKEN(FontToken, smallFont, D::rounded, QFont::Medium, 10)
VOXLET_TOKEN(FontToken, monoFont, D::monospaced, QFont::Medium, 14)
VOXLET_TOKEN(ShadowToken, cardShadow, withOpacity(colorFromHex("2D3436"), 0.08), 16, 0, 8)
VOXLET_TOKEN(ShadowToken, subtleShadow, withOpacity(colorFromHex("2D3436"), 0.06), 8, 0, 4)
VOXLET_TOKEN(AnimationToken, quickAnimation, TimingCurve::easeOut, 0.12)
VOXLET_TOKEN(AnimationToken, standardAnimation, TimingCurve::easeInOut, 0.2)
#undef VOXLET_TOKEN

QColor composited(const QColor& over, const QColor& under) {
  const double a = over.alphaF();
  return QColor::fromRgbF(static_cast<float>(over.redF() * a + under.redF() * (1 - a)),
                          static_cast<float>(over.greenF() * a + under.greenF() * (1 - a)),
                          static_cast<float>(over.blueF() * a + under.blueF() * (1 - a)));
}

double contrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor labelColorOn(const QColor& fill) {
  const QColor white(Qt::white);
  return contrastRatio(white, fill) > contrastRatio(Theme::textOnAccent(), fill) ? white : Theme::textOnAccent();
}

}  // namespace voxlet
