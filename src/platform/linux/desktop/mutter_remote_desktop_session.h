#pragma once
// A remote-desktop session of GNOME's compositor (mutter's own D-Bus
// interface org.gnome.Mutter.RemoteDesktop): the clipboard and keyboard of a
// GNOME Wayland session without focus or an input serial, which a background
// app does not have. GNOME offers no wlr data-control or virtual keyboard.
//
// One session serves both the clipboard (remote_desktop_pasteboard.h) and the
// paste keys (remote_desktop_key_synthesizer.h), as one remote-desktop client
// would: GNOME shows one "remote desktop" indicator while it runs.
//
// The compositor may end the session (the user stops it from the indicator);
// the next use starts a new one.
//
// Main thread only: signals arrive through the Qt event loop. Waiting for the
// compositor (a write to be taken, a read to finish) runs a nested event loop
// that leaves user input alone, as QClipboard's own X11 reads do.

#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/result.h"

namespace voxlet {

// What SelectionOwnerChanged says: the owner's MIME types (empty: nobody owns
// the clipboard) and whether the owner is this very session.
struct SelectionOwner {
  std::vector<std::string> mimeTypes;
  bool ours = false;

  bool operator==(const SelectionOwner&) const = default;
};

// Reads the signal's options; mutter wraps the type list in a one-field
// struct, which is accepted as well as a bare list.
SelectionOwner selectionOwnerOf(const QVariantMap& options);

class MutterRemoteDesktopSession final : public QObject, public RemoteDesktopKeyboard, protected QDBusContext {
  Q_OBJECT

 public:
  static constexpr const char* kServiceName = "org.gnome.Mutter.RemoteDesktop";
  // Keys sent right after the compositor made our keyboard are lost: clients
  // bind a new keyboard only once they heard of it.
  static constexpr std::chrono::milliseconds kSettleTime{150};

  // Whether the compositor offers the interface on the session bus (a cheap
  // name check, for choosing the road at start).
  static bool offered();

  // Creates, enables the clipboard of, and starts a session.
  static Result<std::unique_ptr<MutterRemoteDesktopSession>> start();
  ~MutterRemoteDesktopSession() override;

  // Called for every change of the clipboard's owner (ours included).
  void onOwnerChanged(std::function<void(const SelectionOwner&)> callback) { ownerChanged_ = std::move(callback); }
  // Called when another client reads our selection: answer with serveTransfer.
  void onTransfer(std::function<void(const std::string& mimeType, uint32_t serial)> callback) {
    transfer_ = std::move(callback);
  }

  // The session's object path on the bus (for diagnostics; changes when a
  // new session replaces one the compositor ended).
  std::string objectPath() const { return path_.toStdString(); }

  // The owner as last announced.
  const SelectionOwner& owner() const { return owner_; }

  // Offers a selection of these types (empty: gives the clipboard up).
  Status setSelection(const std::vector<std::string>& mimeTypes);
  // Writes `bytes` for transfer `serial` off the main thread and reports it
  // done; no bytes reports a failed transfer.
  void serveTransfer(uint32_t serial, std::optional<std::string> bytes);
  // The current (another client's) selection in `mimeType`.
  Result<std::string> read(const std::string& mimeType, std::chrono::milliseconds limit);

  // A key by its X keysym, pressed or released. Waits out kSettleTime first.
  Status key(uint32_t keysym, bool pressed) override;

 private slots:
  void ownerChangedSignal(const QVariantMap& options);
  void transferSignal(const QString& mimeType, uint serial);
  void closedSignal();

 private:
  MutterRemoteDesktopSession() = default;
  Status open();
  Status ensureOpen();
  void close();
  // A call on the session; one the compositor already ended (its Closed
  // signal may still be on its way) is retried once on a new session.
  QDBusMessage callSession(const QString& method, const QVariantList& args);
  // Whether a signal comes from the session now open (not an ended one).
  bool fromCurrentSession() const;

  QString path_;
  bool open_ = false;
  std::chrono::steady_clock::time_point keyboardSince_{};
  SelectionOwner owner_;
  std::function<void(const SelectionOwner&)> ownerChanged_;
  std::function<void(const std::string&, uint32_t)> transfer_;
};

}  // namespace voxlet
