#include "text/paste_chord.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace voxlet {

bool isTerminalApplication(std::string_view applicationId) {
  // X11 classes, and the app_ids the same terminals give on Wayland.
  static constexpr std::array<std::string_view, 20> kTerminals = {
      "gnome-terminal", "gnome-terminal-server", "konsole", "xterm", "uxterm", "alacritty", "kitty", "foot",
      "wezterm", "org.wezfurlong.wezterm", "tilix", "xfce4-terminal", "terminator", "urxvt", "st-256color",
      "org.gnome.console", "org.gnome.terminal", "org.kde.konsole", "footclient", "com.gexperts.tilix"};
  std::string lower(applicationId);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(kTerminals.begin(), kTerminals.end(), lower) != kTerminals.end();
}

PasteChord pasteChordFor(std::string_view applicationId) {
  return isTerminalApplication(applicationId) ? PasteChord::ControlShiftV : PasteChord::ControlV;
}

}  // namespace voxlet
