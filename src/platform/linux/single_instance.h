#pragma once
// One Voxlet per user session. The first launch owns the name
// "org.voxlet.Voxlet" on the session bus and serves "Activate" there; a later
// launch finds the name taken, asks the owner to bring its main window up and
// exits, so two instances never watch the same keys.
//
// Beside "Activate" it serves the actions the key taps trigger ("Toggle",
// "Cancel", "Correct", "Transform"): where the keys cannot be watched (a
// Wayland session), the user binds `voxlet --toggle` in the desktop's own
// shortcut settings and that short-lived process calls the running one.
//
// GUI thread only; claim() needs a QCoreApplication.

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QDBusConnection;

namespace voxlet {

// What a command-line flag asks of the running instance.
enum class RemoteAction { toggle, cancel, correct, transform };

// "--toggle" → toggle, …; nullopt for any other argument.
std::optional<RemoteAction> remoteActionFromFlag(std::string_view flag);

class SingleInstance final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.voxlet.Voxlet")

 public:
  static constexpr const char* kServiceName = "org.voxlet.Voxlet";
  static constexpr const char* kObjectPath = "/org/voxlet/Voxlet";

  enum class Claim {
    primary,        // this process owns the name
    otherActivated, // another instance runs and was asked to show its window
    otherUnreachable, // another instance owns the name but did not answer
    noSessionBus,   // nothing to check against; this process runs alone
  };

  SingleInstance();
  ~SingleInstance() override;

  Claim claim();

  enum class Delivery { delivered, noInstance, noSessionBus, failed };
  // Calls the running instance's method for `action` on `bus` (the session
  // bus when none is given); never starts an instance.
  static Delivery sendAction(RemoteAction action);
  static Delivery sendAction(RemoteAction action, QDBusConnection& bus);

  // Called on the GUI thread when a second launch asks for the window.
  std::function<void()> onActivate;
  // Called on the GUI thread when a short-lived launch sends an action.
  std::function<void(RemoteAction)> onAction;

 public slots:
  Q_SCRIPTABLE void Activate();
  Q_SCRIPTABLE void Toggle();
  Q_SCRIPTABLE void Cancel();
  Q_SCRIPTABLE void Correct();
  Q_SCRIPTABLE void Transform();

 private:
  void perform(RemoteAction action);
  bool registered_ = false;
};

}  // namespace voxlet
