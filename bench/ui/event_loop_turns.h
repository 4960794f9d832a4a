#pragma once
// Runs the Qt event loop for a number of turns and answers the longest single
// turn in milliseconds: what a benchmark reports as max_turn_ms.

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>

namespace voxlet::bench {

inline double longestTurnMs(int turns) {
  double longest = 0;
  for (int i = 0; i < turns; ++i) {
    QElapsedTimer turn;
    turn.start();
    QApplication::processEvents();
    longest = std::max(longest, turn.nsecsElapsed() / 1e6);
  }
  return longest;
}

}  // namespace voxlet::bench
