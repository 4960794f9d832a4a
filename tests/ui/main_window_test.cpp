#include "ui/main_window.h"

#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace voxlet {
namespace {

TEST(MainWindowTest, AboutShowsTheProjectVersion) {
  const std::string version = testing::projectVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(MainWindow::aboutText().toStdString(), "Voxlet " + version + "\nDictation for the Linux desktop.");
}

}  // namespace
}  // namespace voxlet
