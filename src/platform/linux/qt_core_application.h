#pragma once
// Qt's event loops refuse to run without an application object. The network
// stand-ins call this before their first thread starts: when the process has
// no QCoreApplication yet, one is created once (on the process's main thread
// when called there, otherwise on a parked thread of its own), so the
// composition root must create its QApplication before the first of them.
// Thread-safe.

namespace voxlet {

void ensureCoreApplication();

}  // namespace voxlet
