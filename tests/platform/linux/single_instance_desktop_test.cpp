// The single-instance service on the session bus of scripts/desktop-session.sh:
// short-lived `voxlet --toggle` style launches reach the running instance.

#include "platform/linux/single_instance.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <cstdlib>
#include <future>
#include <vector>

#include "support/desktop_target_app.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

// Sends from a worker thread on a connection of its own, as another process
// would: the main thread keeps its event loop turning to serve the call.
SingleInstance::Delivery sendFromElsewhere(RemoteAction action) {
  auto sent = std::async(std::launch::async, [action] {
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "voxlet-test-sender");
    const auto delivery = SingleInstance::sendAction(action, bus);
    QDBusConnection::disconnectFromBus("voxlet-test-sender");
    return delivery;
  });
  pumpUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(30));
  return sent.get();
}

TEST(SingleInstanceDesktopTest, FlagsReachTheRunningInstanceAndNothingElseStartsOne) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")) == "disabled:")
    GTEST_SKIP() << "needs the desktop session's bus";
  testing::desktopTestApplication();

  EXPECT_EQ(sendFromElsewhere(RemoteAction::toggle), SingleInstance::Delivery::noInstance);

  std::vector<RemoteAction> received;
  {
    SingleInstance instance;
    ASSERT_EQ(instance.claim(), SingleInstance::Claim::primary);
    instance.onAction = [&received](RemoteAction action) { received.push_back(action); };

    struct Case {
      const char* flag;
      RemoteAction action;
    };
    const Case cases[] = {{"--toggle", RemoteAction::toggle},
                          {"--cancel", RemoteAction::cancel},
                          {"--correct", RemoteAction::correct},
                          {"--transform", RemoteAction::transform},
                          {"--toggle", RemoteAction::toggle}};
    std::vector<RemoteAction> sent;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.flag);
      const auto action = remoteActionFromFlag(c.flag);
      ASSERT_TRUE(action.has_value());
      EXPECT_EQ(*action, c.action);
      EXPECT_EQ(sendFromElsewhere(*action), SingleInstance::Delivery::delivered);
      sent.push_back(*action);
    }
    EXPECT_EQ(received, sent);
  }
  // The name goes with the instance.
  EXPECT_EQ(sendFromElsewhere(RemoteAction::cancel), SingleInstance::Delivery::noInstance);
  EXPECT_EQ(received.size(), 5u);

  for (const char* other : {"--toggles", "toggle", "-t", "--TOGGLE", ""})
    EXPECT_FALSE(remoteActionFromFlag(other).has_value()) << other;
}

}  // namespace
}  // namespace voxlet
