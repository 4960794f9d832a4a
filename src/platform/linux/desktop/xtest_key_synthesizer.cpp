#include "platform/linux/desktop/xtest_key_synthesizer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>
#include <vector>

#include "platform/log.h"

namespace voxlet {

struct XTestKeySynthesizer::Impl {
  Display* display = nullptr;
  ~Impl() {
    if (display) XCloseDisplay(display);
  }

  KeyCode code(KeySym sym) const { return XKeysymToKeycode(display, sym); }

  void key(KeyCode keycode, bool down) {
    if (keycode != 0) XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
  }

  void tap(KeyCode keycode) {
    key(keycode, true);
    key(keycode, false);
    XFlush(display);
  }

  // Modifier keys the user holds right now.
  std::vector<KeyCode> heldModifiers() {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::vector<KeyCode> held;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return held;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      const KeyCode kc = map->modifiermap[i];
      if (kc == 0) continue;
      if ((keys[kc / 8] >> (kc % 8)) & 1) {
        bool seen = false;
        for (auto h : held) seen = seen || h == kc;
        if (!seen) held.push_back(kc);
      }
    }
    XFreeModifiermap(map);
    return held;
  }

  // Runs `send` with every held modifier released, then presses them again.
  template <typename F>
  void withModifiersCleared(F send) {
    const auto held = heldModifiers();
    for (auto kc : held) key(kc, false);
    send();
    for (auto kc : held) key(kc, true);
    XFlush(display);
  }
};

Result<std::unique_ptr<XTestKeySynthesizer>> XTestKeySynthesizer::create() {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) return Error("Cannot open the X display to send keys.");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->display, &event, &error, &major, &minor)) {
    return Error("The X server has no XTEST extension to send keys.");
  }
  return std::unique_ptr<XTestKeySynthesizer>(new XTestKeySynthesizer(std::move(impl)));
}

XTestKeySynthesizer::XTestKeySynthesizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestKeySynthesizer::~XTestKeySynthesizer() = default;

void XTestKeySynthesizer::press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) {
  if (count <= 0) return;
  KeySym sym = XK_BackSpace;
  switch (key) {
    case SyntheticKey::LeftArrow: sym = XK_Left; break;
    case SyntheticKey::RightArrow: sym = XK_Right; break;
    case SyntheticKey::Backspace: sym = XK_BackSpace; break;
  }
  const KeyCode keycode = impl_->code(sym);
  if (keycode == 0) {
    log(LogLevel::WARN, LogCategory::App, "No key code for a synthetic key on this keyboard layout");
    return;
  }
  impl_->withModifiersCleared([&] {
    for (int i = 0; i < count; ++i) {
      impl_->tap(keycode);
      std::this_thread::sleep_for(pauseAfterEach);
    }
  });
}

void XTestKeySynthesizer::pressPasteChord(PasteChord chord, ChordCallbacks callbacks) {
  const KeyCode control = impl_->code(XK_Control_L);
  const KeyCode shift = impl_->code(XK_Shift_L);
  const KeyCode v = impl_->code(XK_v);
  if (control == 0 || v == 0 || (chord == PasteChord::ControlShiftV && shift == 0)) {
    // Nothing is sent when the chord cannot be built.
    log(LogLevel::WARN, LogCategory::App, "No key code for the paste chord on this keyboard layout");
    return finish(callbacks, ChordResult::dropped);
  }
  if (!mayProceed(callbacks)) return;
  impl_->withModifiersCleared([&] {
    impl_->key(control, true);
    if (chord == PasteChord::ControlShiftV) impl_->key(shift, true);
    impl_->key(v, true);
    impl_->key(v, false);
    if (chord == PasteChord::ControlShiftV) impl_->key(shift, false);
    impl_->key(control, false);
  });
  // Once the server has answered, it has handled the keys: the target has
  // them (or will, from the server's queue), and may now ask for the clipboard.
  XSync(impl_->display, False);
  finish(callbacks, ChordResult::delivered);
}

}  // namespace voxlet
