#pragma once
// A KeyEventMonitor whose events the test sends by hand; modifier flags are
// computed by the same translator the X11 monitor uses, from key names.

#include <map>
#include <string>

#include "platform/desktop/key_event_monitor.h"

namespace voxlet::testing {

class FakeKeyEventMonitor final : public KeyEventMonitor {
 public:
  std::optional<Token> addMonitor(Scope scope, Mask mask, Handler handler) override {
    if (refuseGlobal && scope == Scope::global && mask == Mask::flagsChanged) return std::nullopt;
    const Token token = next_++;
    monitors_[token] = {scope, mask, std::move(handler)};
    return token;
  }
  void removeMonitor(Token token) override { monitors_.erase(token); }

  size_t monitorCount() const { return monitors_.size(); }

  // Delivers to every global monitor of the event's kind, as the X11 monitor
  // does (local monitors never report there).
  void send(const KeyEvent& event) {
    const Mask wanted = event.type == KeyEventType::flagsChanged ? Mask::flagsChanged : Mask::keyDownAndUp;
    auto copy = monitors_;
    for (auto& [token, m] : copy)
      if (m.scope == Scope::global && m.mask == wanted) m.handler(event);
  }

  // Named keys: "Super_R", "Super_L", "Alt_R", "Shift_L", "Control_L", "Escape", "a".
  void press(const std::string& key) { send(translator_.translate(keysym(key), 38, true)); }
  void release(const std::string& key) { send(translator_.translate(keysym(key), 38, false)); }

  bool refuseGlobal = false;

 private:
  static uint32_t keysym(const std::string& key) {
    static const std::map<std::string, uint32_t> table = {
        {"Super_R", 0xffec}, {"Super_L", 0xffeb}, {"Alt_R", 0xffea}, {"ISO_Level3_Shift", 0xfe03},
        {"Alt_L", 0xffe9},   {"Shift_L", 0xffe1}, {"Shift_R", 0xffe2}, {"Control_L", 0xffe3}, {"Control_R", 0xffe4},
        {"Menu", 0xff67},
        {"Escape", 0xff1b},  {"a", 0x61}};
    return table.at(key);
  }
  struct Entry {
    Scope scope;
    Mask mask;
    Handler handler;
  };
  std::map<Token, Entry> monitors_;
  Token next_ = 1;
  KeysymTranslator translator_;
};

}  // namespace voxlet::testing
