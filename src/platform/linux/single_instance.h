#pragma once
// One Voxlet per user session. The first launch owns the name
// "org.voxlet.Voxlet" on the session bus and serves "Activate" there; a later
// launch finds the name taken, asks the owner to bring its main window up and
// exits, so two instances never watch the same keys.
//
// GUI thread only; claim() needs a QCoreApplication.

#include <QObject>
#include <functional>
#include <string>

namespace voxlet {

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

  // Called on the GUI thread when a second launch asks for the window.
  std::function<void()> onActivate;

 public slots:
  Q_SCRIPTABLE void Activate();

 private:
  bool registered_ = false;
};

}  // namespace voxlet
