#pragma once
// The floating context strip's rules without its window: which items get a
// tile, how tall the strip is for a number of tiles, where it stands in each
// corner beside the floating recorder panel, and the symbol and tint of a
// tile by the kind of its item.
//
// Pure functions, callable anywhere (colours need no display).

#include <QColor>
#include <QRect>
#include <filesystem>
#include <string_view>
#include <vector>

#include "context/context_item.h"
#include "core/app_settings.h"

namespace voxlet {

inline constexpr int kStripWidth = 68;
inline constexpr int kStripTileSize = 48;
inline constexpr int kStripPadding = 8;
inline constexpr int kStripSpacing = 6;

// The stream's items without the audio ones, in stored order.
std::vector<ContextItem> displayedContextItems(const std::vector<ContextItem>& items);

// Tiles the strip is sized for: the non-audio items, at least 1.
int contextStripTileCount(const std::vector<ContextItem>& items);

// n × tile + twice the padding + (n − 1) × spacing; no upper bound.
int contextStripHeight(int tiles);

// The strip's frame on a screen whose visible frame is `visible` (top-left
// origin, y growing downwards): its outer edge 10 points in from the side,
// at the bottom 10 points above the recorder panel, at the top 90 points
// below the top (over the recorder panel's outer end).
QRect contextStripFrame(const QRect& visible, FloatingWindowPosition position, int tiles);

// Lowercased extension among the source-code extensions; none is not code.
bool isCodeFile(const std::filesystem::path& path);

struct ContextTileStyle {
  std::string_view symbol;
  QColor tint;
};
ContextTileStyle contextTileStyle(const ContextItemKind& kind);

}  // namespace voxlet
