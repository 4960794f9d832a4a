#pragma once
// The design tokens every window draws with: named colours, fonts, shadows
// and animation curves, and the hex-colour constructor behind most of them.
// Views use the tokens by name; paint code holds no colour literals of its
// own (a colour without a token goes through colorFromHex).
//
// Every token is created once, on first use (function-local statics, so the
// first reads from several threads create it once), and never changes.
// Colours, shadows and curves need no display; fonts need a QGuiApplication.

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <string_view>
#include <vector>

namespace voxlet {

// A colour from a text of hex digits: RRGGBB, AARRGGBB (alpha first) or RGB
// (each digit doubled), with everything that is not a letter or digit
// trimmed from both ends. Never fails: any other length gives opaque black,
// and only the leading hex digits are read.
QColor colorFromHex(std::string_view hex);

// The named media timing curves of the animations.
enum class TimingCurve { linear, easeIn, easeOut, easeInOut };
QEasingCurve easingCurve(TimingCurve curve);

// How much larger than usual the desktop asks text to be: the application
// font's point size over the desktops' usual 11 pt, never below 1.
double textScale();

struct FontToken {
  enum class Design { rounded, monospaced, standard };
  Design design;
  QFont::Weight weight;
  double size;  // points of the design: pixels at 96 dpi and the usual text size
  // The font at this size, grown with the desktop's text size and text DPI.
  // When the application's font later changes size, the fonts set on
  // widgets are scaled with it and the windows laid out again (the first
  // call on the GUI thread starts following it).
  QFont font() const;
};

struct ShadowToken {
  QColor color;
  double radius;
  double x;
  double y;
};

struct AnimationToken {
  TimingCurve curve;
  double duration;  // seconds
  int milliseconds() const { return static_cast<int>(duration * 1000.0 + 0.5); }
};

struct Theme {
  static const QColor& background();
  static const QColor& surface();
  static const QColor& surfaceSecondary();
  static const QColor& accent();
  static const QColor& accentDark();
  static const QColor& accentLight();
  // The text colours read at WCAG AA (4.5:1) on the window, the surfaces and
  // the accent's light wash; labels on the accent, success and warning fills
  // are dark, as white on those fills would not read.
  static const QColor& textPrimary();
  static const QColor& textSecondary();
  static const QColor& textTertiary();
  static const QColor& textOnAccent();
  // The pale grey of dividers: never text.
  static const QColor& separator();
  static const QColor& recording();
  static const QColor& recordingLight();
  static const QColor& success();
  static const QColor& error();
  static const QColor& warning();
  // Darker shades of the accent, the warning, the error and the recording
  // colour for text on the window, the surfaces and their own light fills
  // (accentLight, warning at 15 %): they read at WCAG AA (4.5:1), where the
  // colours themselves do not.
  static const QColor& accentText();
  static const QColor& warningText();
  static const QColor& errorText();
  static const QColor& recordingText();
  static const QColor& contextImage();
  static const QColor& contextCode();
  static const QColor& contextFile();
  static const QColor& contextClipboard();

  static const FontToken& largeTitleFont();
  static const FontToken& titleFont();
  static const FontToken& bodyFont();
  static const FontToken& captionFont();
  static const FontToken& smallFont();
  static const FontToken& monoFont();

  static const ShadowToken& cardShadow();
  static const ShadowToken& subtleShadow();

  static const AnimationToken& quickAnimation();
  static const AnimationToken& standardAnimation();
};

// Loads the font database and measures a sample text in every font token,
// so the first window built afterwards does not wait for them (the first
// load of the database takes tens of milliseconds). Any thread: the
// database is shared by all, guarded by Qt; each thread keeps its own
// shaped fonts. Needs a QGuiApplication.
void warmFonts();

// The fonts warmFonts() prepares: every token's, in the usual weights,
// upright and italic.
std::vector<QFont> themeFonts();

// One font's share of warmFonts(): measured once on the calling thread. Each
// thread keeps its own shaped fonts, so the GUI thread needs its own warm-up;
// one font is a short enough step for one of its idle turns.
void warmFont(const QFont& font);

// A colour at another opacity (the framework's `.opacity(x)`).
QColor withOpacity(const QColor& color, double opacity);

// `over` painted on the opaque `under`, blended by its alpha.
QColor composited(const QColor& over, const QColor& under);
// WCAG 2's contrast ratio of two opaque colours, from 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// The label colour that reads best on `fill`, a colour the theme does not
// own (an entity type's tint): the theme's dark label or white.
QColor labelColorOn(const QColor& fill);

}  // namespace voxlet
