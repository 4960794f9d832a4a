#pragma once
// Whether a compositing manager runs on the default X screen (it owns the
// _NET_WM_CM_S<n> selection): only then do translucent window corners show
// the desktop behind them instead of black. False without a display.
// Any thread; opens and closes its own connection.

namespace voxlet {

bool hasCompositingManager();

}  // namespace voxlet
