#pragma once
// Which paste chord an application takes: terminal emulators paste with
// Ctrl+Shift+V (Ctrl+V is their literal-next key), everything else Ctrl+V.

#include <string_view>

#include "platform/desktop/key_synthesizer.h"

namespace voxlet {

// True for the application ids of known terminal emulators.
bool isTerminalApplication(std::string_view applicationId);

PasteChord pasteChordFor(std::string_view applicationId);

}  // namespace voxlet
