// Voxlet's entry point: the processor check, the toolkit, the production
// graph, the event loop.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/composition_root.h"
#include "platform/build_info.h"
#include "platform/cpu_features.h"
#include "platform/log.h"

namespace {

// NOTE: runs before every ordinary static initialiser, some of which belong to
// the engine's kernels and may already use the instructions checked here.
// This file is compiled for the baseline, so the check itself is safe.
__attribute__((constructor(101))) void requireEngineInstructionSet() {
  const auto missing = voxlet::cpu::missingFeatures(voxlet::kEngineArchitectureLevel, voxlet::cpu::supportedFeatures());
  if (missing.empty()) return;
  const std::string message = voxlet::cpu::unsupportedProcessorMessage(voxlet::kEngineArchitectureLevel, missing);
  std::fprintf(stderr, "voxlet: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version(voxlet::kApplicationVersion);
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Voxlet");
  QApplication::setApplicationVersion(QString::fromStdString(version));
  QApplication::setDesktopFileName("voxlet");
  voxlet::log(voxlet::LogLevel::INFO, voxlet::LogCategory::App, "Voxlet " + version + " starting");
  int code = 0;
  {
    voxlet::Application application;
    code = application.run();
  }
  return code;
}
