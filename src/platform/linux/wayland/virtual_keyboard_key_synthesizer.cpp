#include "platform/linux/wayland/virtual_keyboard_key_synthesizer.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "platform/desktop/key_event_monitor.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/log.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace voxlet {

namespace {

// The compositor compiles this with its own XKB include path, then hands
// clients the compiled result.
constexpr std::string_view kKeymap =
    "xkb_keymap {\n"
    "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
    "  xkb_types { include \"complete\" };\n"
    "  xkb_compat { include \"complete\" };\n"
    "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
    "};\n";

// Linux input key codes (linux/input-event-codes.h).
constexpr uint32_t kKeyBackspace = 14;
constexpr uint32_t kKeyLeftCtrl = 29;
constexpr uint32_t kKeyLeftShift = 42;
constexpr uint32_t kKeyV = 47;
constexpr uint32_t kKeyLeft = 105;
constexpr uint32_t kKeyRight = 106;

// Modifier masks of the keymap above (Shift, Lock, Control, …).
constexpr uint32_t kShiftMask = 1u << 0;
constexpr uint32_t kControlMask = 1u << 2;
constexpr uint32_t kMod1Mask = 1u << 3;  // Alt
constexpr uint32_t kMod4Mask = 1u << 6;  // Super

constexpr uint32_t kReleased = 0;  // wl_keyboard key states
constexpr uint32_t kPressed = 1;
constexpr uint32_t kXkbV1 = 1;     // wl_keyboard.keymap_format.xkb_v1

uint32_t keyCode(SyntheticKey key) {
  switch (key) {
    case SyntheticKey::LeftArrow: return kKeyLeft;
    case SyntheticKey::RightArrow: return kKeyRight;
    case SyntheticKey::Backspace: return kKeyBackspace;
  }
  return kKeyRight;
}

}  // namespace

struct VirtualKeyboardKeySynthesizer::Impl {
  WaylandConnection& connection;
  zwp_virtual_keyboard_v1* keyboard = nullptr;  // null while the connection is down
  std::chrono::steady_clock::time_point createdAt;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::function<uint64_t()> heldFlags;
  SubscriptionBag subscriptions;

  explicit Impl(WaylandConnection& c) : connection(c) {}
  ~Impl() {
    subscriptions.clear();
    letGo();
    connection.flush();
  }

  void letGo() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    keyboard = nullptr;
  }

  // The keyboard, made anew on each connection.
  Status makeKeyboard() {
    if (!connection.virtualKeyboards() || !connection.seat())
      return Error("The Wayland compositor offers no virtual keyboard to send keys.");
    const int fd = ::memfd_create("voxlet-keymap", MFD_CLOEXEC);
    if (fd < 0) return Error(std::string("Cannot make the keymap for the virtual keyboard: ") + std::strerror(errno));
    const std::string keymap(kKeymap);
    const size_t size = keymap.size() + 1;  // with its NUL, as compositors expect
    if (::write(fd, keymap.c_str(), size) != static_cast<ssize_t>(size)) {
      ::close(fd);
      return Error("Cannot write the keymap for the virtual keyboard.");
    }
    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection.virtualKeyboards(), connection.seat());
    zwp_virtual_keyboard_v1_keymap(keyboard, kXkbV1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    if (!connection.roundtrip()) return Error("The Wayland compositor refused a virtual keyboard.");
    createdAt = std::chrono::steady_clock::now();
    return Status::success();
  }

  uint32_t now() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch).count());
  }

  void settle() {
    if (!keyboard) {
      log(LogLevel::ERROR, LogCategory::App, "Synthetic keys not sent: the Wayland connection is down");
      return;
    }
    const auto age = std::chrono::steady_clock::now() - createdAt;
    if (age < kSettleTime) std::this_thread::sleep_for(kSettleTime - age);
  }

  void key(uint32_t code, uint32_t state) {
    if (keyboard) zwp_virtual_keyboard_v1_key(keyboard, now(), code, state);
  }
  void modifiers(uint32_t depressed) {
    if (keyboard) zwp_virtual_keyboard_v1_modifiers(keyboard, depressed, 0, 0, 0);
  }
  // After a batch: what the user holds, as far as anyone can tell.
  void restoreHeld() { modifiers(heldFlags ? VirtualKeyboardKeySynthesizer::modifierMask(heldFlags()) : 0); }
};

Result<std::unique_ptr<VirtualKeyboardKeySynthesizer>> VirtualKeyboardKeySynthesizer::create(
    WaylandConnection& connection) {
  auto impl = std::make_unique<Impl>(connection);
  VOXLET_TRY_STATUS(impl->makeKeyboard());
  Impl* self = impl.get();
  self->subscriptions += connection.lost.connect([self] { self->letGo(); });
  self->subscriptions += connection.restored.connect([self] {
    if (auto made = self->makeKeyboard(); !made.ok())
      log(LogLevel::ERROR, LogCategory::App, "Synthetic keys unavailable after the Wayland connection came back: " +
                                                 made.error().message);
  });
  return std::unique_ptr<VirtualKeyboardKeySynthesizer>(new VirtualKeyboardKeySynthesizer(std::move(impl)));
}

VirtualKeyboardKeySynthesizer::VirtualKeyboardKeySynthesizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualKeyboardKeySynthesizer::~VirtualKeyboardKeySynthesizer() = default;

void VirtualKeyboardKeySynthesizer::press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) {
  impl_->settle();
  // Our keyboard holds no modifiers of its own: a clean state first.
  impl_->modifiers(0);
  for (int i = 0; i < count; ++i) {
    impl_->key(keyCode(key), kPressed);
    impl_->key(keyCode(key), kReleased);
    impl_->connection.flush();
    if (pauseAfterEach.count() > 0) std::this_thread::sleep_for(pauseAfterEach);
  }
  impl_->restoreHeld();
  impl_->connection.flush();
}

void VirtualKeyboardKeySynthesizer::setHeldModifiers(std::function<uint64_t()> heldFlags) {
  impl_->heldFlags = std::move(heldFlags);
}

uint32_t VirtualKeyboardKeySynthesizer::modifierMask(uint64_t flags) {
  uint32_t mask = 0;
  if (flags & modifier_flags::shift) mask |= kShiftMask;
  if (flags & modifier_flags::control) mask |= kControlMask;
  if (flags & modifier_flags::option) mask |= kMod1Mask;
  if (flags & modifier_flags::command) mask |= kMod4Mask;
  return mask;
}

void VirtualKeyboardKeySynthesizer::pressPasteChord(PasteChord chord, ChordCallbacks callbacks) {
  impl_->settle();
  // No keyboard while the connection is being made again: nothing is typed.
  if (!impl_->keyboard) return finish(callbacks, ChordResult::dropped);
  if (!mayProceed(callbacks)) return;
  const bool shift = chord == PasteChord::ControlShiftV;
  uint32_t mask = kControlMask;
  impl_->key(kKeyLeftCtrl, kPressed);
  if (shift) {
    impl_->key(kKeyLeftShift, kPressed);
    mask |= kShiftMask;
  }
  impl_->modifiers(mask);
  impl_->key(kKeyV, kPressed);
  impl_->key(kKeyV, kReleased);
  if (shift) impl_->key(kKeyLeftShift, kReleased);
  impl_->key(kKeyLeftCtrl, kReleased);
  impl_->restoreHeld();
  // The compositor handles our requests in order: once they are in its
  // socket, the keys reach the focused window before anything sent later.
  const bool sent = impl_->connection.flush();
  if (!sent) log(LogLevel::ERROR, LogCategory::App, "Synthetic key failed: the Wayland connection is broken");
  finish(callbacks, sent ? ChordResult::delivered : ChordResult::dropped);
}

}  // namespace voxlet
