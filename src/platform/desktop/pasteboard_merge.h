#pragma once
// How a list of pasteboard items becomes the single item a Linux clipboard
// offers: the text flavours of the first item, the first PNG of any, and every
// file URL joined into one "text/uri-list". Shared by the X11 and Wayland
// pasteboards so both offer the same thing. Pure; thread-safe.

#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/pasteboard.h"

namespace voxlet {

// (type, bytes) in the order first met; the file URL list comes last. The
// bytes are the items' own buffers, shared (only the URL list is new).
std::vector<std::pair<std::string, PasteboardBytes>> mergePasteboardItems(const std::vector<PasteboardItem>& items);

}  // namespace voxlet
