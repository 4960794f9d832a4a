#pragma once
// A panel of ours as a wlr layer surface (overlay layer, no keyboard), on our
// own Wayland connection: a compositor never moves the keyboard focus to it,
// so the window the user dictates into keeps it. The toolkit cannot give its
// windows that role (Qt 6.4 has no layer-shell integration), so the surface
// shows frames drawn elsewhere (a widget rendered into an image) and reports
// the pointer over it.
//
// When the connection drops, the surface is taken down with it; show() maps
// a new one once the connection is made again.
//
// Main thread only (the connection dispatches there). The connection must
// outlive the surface.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"

namespace voxlet {

class WaylandConnection;

// Where a panel frame sits on its screen, as layer-shell anchors: the edges
// nearest to it, with margins from them, so a panel placed at a corner stays
// at that corner of the area the compositor leaves free (beside its bars).
struct LayerPlacement {
  bool top = false, bottom = false, left = false, right = false;
  int marginTop = 0, marginBottom = 0, marginLeft = 0, marginRight = 0;

  bool operator==(const LayerPlacement&) const = default;
};
LayerPlacement layerPlacement(const QRect& frame, const QRect& screen);

struct LayerPointerEvent {
  enum class Kind { enter, leave, motion, press, release };
  Kind kind;
  QPoint position;  // surface-local
  Qt::MouseButton button = Qt::NoButton;
};

class LayerSurface {
 public:
  // Null when the compositor offers no layer shell (or no shared memory).
  static std::unique_ptr<LayerSurface> create(WaylandConnection& connection, std::string nameSpace);
  ~LayerSurface();
  LayerSurface(const LayerSurface&) = delete;
  LayerSurface& operator=(const LayerSurface&) = delete;

  // Maps the surface (if unmapped) at `frame` of `screen` showing `image`
  // (frame-sized); later calls move it or change what it shows. An empty
  // frame is refused (and unmaps it): a layer surface without width or
  // height that is not stretched between two edges is a protocol error,
  // which would end the whole connection.
  Status show(const QRect& frame, const QRect& screen, const QImage& image);
  // Unmaps it now.
  void hide();
  bool isMapped() const;

  std::function<void(const LayerPointerEvent&)> onPointer;

  struct Impl;  // the protocol objects, in the .cpp

 private:
  explicit LayerSurface(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
