#pragma once
// The symbols of the settings pages and the two debug views, drawn as vector
// paths (the desktop has no shared symbol set). Names the shared symbol set
// knows are drawn by it; an unknown name draws nothing. GUI thread only.

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <string_view>

namespace voxlet {

bool hasSettingsSymbol(std::string_view name);
void paintSettingsSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color);

}  // namespace voxlet
