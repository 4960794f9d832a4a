#pragma once
// Xlib defines object-like macros with common names (Status, None) that break
// other headers, our own `Status` among them. Include X11 through this header,
// after everything else; use 0 (or 0L) where X code would write None.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#undef Status
#undef None
