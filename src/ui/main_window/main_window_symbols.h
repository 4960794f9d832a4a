#pragma once
// The symbols of the main window that the shared set lacks (header buttons,
// card icons, chevrons), drawn as vector paths; every other name goes to the
// shared set (ui/symbols.h). GUI thread only.

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <string_view>

namespace voxlet {

bool hasWindowSymbol(std::string_view name);
void paintWindowSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color);

}  // namespace voxlet
