#include "ui/main_window/card_pieces.h"

namespace voxlet::cards {

QLabel* small(const std::string& text, const QColor& color, std::optional<QFont::Weight> weight) {
  return plainLabel(text, fontOf(Theme::smallFont(), weight), color);
}

QLabel* caption(const std::string& text, const QColor& color, std::optional<QFont::Weight> weight) {
  return plainLabel(text, fontOf(Theme::captionFont(), weight), color);
}

QLabel* title(const std::string& text) { return plainLabel(text, fontOf(Theme::titleFont()), Theme::textPrimary()); }

PillStyle downloadPill(const QColor& text, const QColor& fill, std::optional<QFont::Weight> weight) {
  return PillStyle{"", 0, fontOf(Theme::captionFont(), weight), text, fill, 12, 4, 12, 0, nullptr};
}

}  // namespace voxlet::cards
