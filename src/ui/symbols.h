#pragma once
// The few named symbols the views show ("mic.fill", "checkmark", the context
// kinds ("text.quote", "doc.on.clipboard", "photo", "doc.fill", the code chevrons), "xmark",
// "exclamationmark", "sparkles", "wand.and.stars", and those of the tray
// popover and the sheets), drawn as vector paths
// because the desktop has no shared symbol set. An unknown name draws
// nothing. GUI thread only (paints through a QPainter).

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <string_view>

namespace voxlet {

bool hasSymbol(std::string_view name);

// Draws `name` filling `box` (a square of the symbol's point size) in `color`
// at a bold weight.
void paintSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color);

}  // namespace voxlet
