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
// Main thread only: signals and answers arrive through the Qt event loop.
// No call waits for the compositor (a hung gnome-shell must not freeze us):
// each goes out at once, its answer comes as a callback, and what is asked
// while the session is being set up waits for it (or fails with it).

#include <QDBusContext>
#include <QDBusMessage>
#include <deque>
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

#include "platform/async/serial_queue.h"
#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/result.h"

namespace voxlet {

// What SelectionOwnerChanged says: the owner's MIME types (empty: nobody owns
// the clipboard; no more than the first kMaxClipboardTypes, clipboard_offers.h)
// and whether the owner is this very session.
struct SelectionOwner {
  std::vector<std::string> mimeTypes;
  bool ours = false;

  bool operator==(const SelectionOwner&) const = default;
};

// Reads the signal's options; mutter wraps the type list in a one-field
// struct, which is accepted as well as a bare list. Types past the cap are
// counted and logged, in one line. Any thread.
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

  // Begins creating, enabling the clipboard of, and starting a session, and
  // returns at once; fails only without a session bus.
  static Result<std::unique_ptr<MutterRemoteDesktopSession>> start();
  ~MutterRemoteDesktopSession() override;

  // Called for every change of the clipboard's owner (ours included), once
  // its list of types was read off the main thread.
  void onOwnerChanged(std::function<void(const SelectionOwner&)> callback) { ownerChanged_ = std::move(callback); }
  // Called when another client reads our selection: answer with serveTransfer.
  void onTransfer(std::function<void(const std::string& mimeType, uint32_t serial)> callback) {
    transfer_ = std::move(callback);
  }

  // The session's object path on the bus (for diagnostics; changes when a
  // new session replaces one the compositor ended; empty before the first).
  std::string objectPath() const { return path_.toStdString(); }
  // Whether a session is set up and not known to have ended.
  bool isOpen() const { return state_ == State::open; }

  // The owner as last announced.
  const SelectionOwner& owner() const { return owner_; }

  // Offers a selection of these types (empty: gives the clipboard up);
  // `done` (may be empty) gets the compositor's answer.
  void setSelection(const std::vector<std::string>& mimeTypes, std::function<void(Status)> done = {});
  // Writes `bytes` (shared, not copied) for transfer `serial` off the main
  // thread and reports it done; no bytes reports a failed transfer.
  // None: nothing of ours is offered under the type asked for.
  void serveTransfer(uint32_t serial, std::optional<PasteboardBytes> bytes);
  // Runs `then` once the clipboard's owner is known: a session is open (one
  // is started when none is) and what the compositor announced up to then
  // was taken in. False when no session opened by `deadline`.
  void whenOwnerKnown(std::chrono::steady_clock::time_point deadline, std::function<void(bool known)> then);
  // Asks to read the current (another client's) selection in `mimeType`:
  // `done` gets the pipe to read it from (ours to close), or an error when
  // no pipe came by `deadline` (a session still being set up counts).
  void selectionRead(const std::string& mimeType, std::chrono::steady_clock::time_point deadline,
                     std::function<void(Result<int>)> done);
  // Runs the transfers of this session's clipboard.
  ClipboardPipes& pipes() { return pipes_; }

  // Keys wait out kSettleTime after the keyboard was made, and for the
  // owner changes announced by then; `proceed` is asked after that. Keys go
  // out back to back (the compositor takes them in order). When the session
  // ends under them, the batch goes again on a new one only if none of its
  // keys but modifiers was pressed: a Ctrl+V whose V went out is never sent
  // twice. A batch whose keys went out except releases lost with the session
  // counts as delivered (the compositor lets go of the keys of a keyboard it
  // removes); one with a key left unanswered, whose effect is unknown, is
  // told dropped and not sent again, and the keys it pressed are released.
  void send(std::vector<RemoteKey> keys, ChordCallbacks callbacks = {}) override;

 private slots:
  void ownerChangedSignal(const QVariantMap& options);
  void transferSignal(const QString& mimeType, uint serial);
  void closedSignal();

 private:
  enum class State { closed, opening, open };
  struct KeyBatch {
    std::vector<RemoteKey> keys;
    bool retried = false;
    ChordCallbacks callbacks;
  };
  // What the compositor said of one key.
  enum class KeyFate { taken, gone, refused, unknown };

  MutterRemoteDesktopSession() = default;
  void open();
  void opened(const Status& status);
  // Runs `then` once a session is open (at once when it is), starting one
  // when none is; false when none could be started.
  void whenOpen(std::function<void(bool opened)> then);
  // Stops listening to the session at path_ (and stops it, when `stop`).
  enum class StopSession { no, yes };
  void close(StopSession stop);
  // The session at `path` is gone (its Closed signal, or a call that found
  // no session there): the next use starts a new one.
  void ended(const QString& path);
  // Calls `method` without waiting; `then` gets the answer (or the error).
  void callAsync(const QString& path, const QString& interface, const QString& method, const QVariantList& args,
                 std::function<void(const QDBusMessage&)> then);
  void callSession(const QString& method, const QVariantList& args, std::function<void(const QDBusMessage&)> then,
                   bool retried = false);
  // Runs `then` on the main thread once the owner changes announced so far
  // were taken in.
  void afterAnnouncedOwners(std::function<void()> then);
  void flushKeys();
  void sendBatch(KeyBatch batch);
  void batchAnswered(KeyBatch batch, const QString& path, const std::vector<KeyFate>& fates);
  // Whether a signal comes from the session now open (not an ended one).
  bool fromCurrentSession() const;

  QString path_;
  State state_ = State::closed;
  uint64_t attempt_ = 0;  // grows with every open and close: answers to an abandoned one are ignored
  std::vector<std::function<void(bool)>> waiting_;
  std::deque<KeyBatch> keys_;
  bool keysWaiting_ = false;
  std::chrono::steady_clock::time_point keyboardSince_{};
  SelectionOwner owner_;
  std::function<void(const SelectionOwner&)> ownerChanged_;
  std::function<void(const std::string&, uint32_t)> transfer_;
  // Reads the owners' lists of types: an owner may offer a great many.
  std::unique_ptr<SerialQueue> ownerLists_ = std::make_unique<SerialQueue>("com.voxlet.clipboardOwners");
  ClipboardPipes pipes_;  // last: its threads finish before the rest goes
};

}  // namespace voxlet
