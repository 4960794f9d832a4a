#pragma once
// A 127.0.0.1 port that nothing listens on, for tests of refused connections:
// the port is bound once to learn a free one, then released. Another process
// could take it in between, which a test on one machine can live with.

#include <cstdint>

namespace voxlet::testing {

// 0 when no port could be bound.
uint16_t closedLoopbackPort();

}  // namespace voxlet::testing
