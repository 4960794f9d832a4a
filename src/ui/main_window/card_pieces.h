#pragma once
// The labels and the small control pill the main window's cards share: the
// theme's small, caption and title text, and the look of a download's Pause,
// Cancel and Copy. GUI thread only.

#include <QLabel>
#include <optional>
#include <string>

#include "ui/main_window/main_window_parts.h"

namespace voxlet::cards {

QLabel* small(const std::string& text, const QColor& color, std::optional<QFont::Weight> weight = std::nullopt);
QLabel* caption(const std::string& text, const QColor& color, std::optional<QFont::Weight> weight = std::nullopt);
QLabel* title(const std::string& text);

// The small pill of a download's control.
PillStyle downloadPill(const QColor& text, const QColor& fill, std::optional<QFont::Weight> weight = std::nullopt);

}  // namespace voxlet::cards
