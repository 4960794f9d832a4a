#include "ui/floating/floating_context_layout.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "ui/floating/floating_recorder_controller.h"
#include "ui/theme.h"

namespace voxlet {

std::vector<ContextItem> displayedContextItems(const std::vector<ContextItem>& items) {
  std::vector<ContextItem> out;
  std::copy_if(items.begin(), items.end(), std::back_inserter(out), [](const auto& i) { return !i.kind.isAudio(); });
  return out;
}

int contextStripTileCount(const std::vector<ContextItem>& items) {
  const auto n = std::count_if(items.begin(), items.end(), [](const auto& i) { return !i.kind.isAudio(); });
  return std::max<int>(1, static_cast<int>(n));
}

int contextStripHeight(int tiles) {
  return tiles * kStripTileSize + 2 * kStripPadding + (tiles - 1) * kStripSpacing;
}

QRect contextStripFrame(const QRect& v, FloatingWindowPosition position, int tiles) {
  const int height = contextStripHeight(tiles);
  const int x = isRightEdge(position) ? v.x() + v.width() - kStripWidth - kExpandedMargin : v.x() + kExpandedMargin;
  // NOTE: the top offset (90) is not the mirror of the bottom one (170): at the
  // top the strip lies over the recorder panel's outer end, as designed.
  const int gap = kExpandedMargin;
  const int y = isTopEdge(position) ? v.y() + kEdgeOffset + gap
                                    : v.y() + v.height() - (kEdgeOffset + kPanelHeight + gap) - height;
  return QRect(x, y, kStripWidth, height);
}

bool isCodeFile(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 19> kCodeExtensions = {
      "swift", "py", "js", "ts", "rs", "go", "java", "c", "cpp", "h",
      "rb", "sh", "json", "yaml", "yml", "toml", "xml", "html", "css"};
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(kCodeExtensions.begin(), kCodeExtensions.end(), ext) != kCodeExtensions.end();
}

ContextTileStyle contextTileStyle(const ContextItemKind& kind) {
  if (kind.isAudio()) return {"text.quote", Theme::accent()};
  if (kind.asClipboardText()) return {"doc.on.clipboard", Theme::contextClipboard()};
  if (kind.asImage()) return {"photo", Theme::contextImage()};
  if (isCodeFile(kind.asFile()->path)) return {"chevron.left.forwardslash.chevron.right", Theme::contextCode()};
  return {"doc.fill", Theme::contextFile()};
}

}  // namespace voxlet
