#pragma once
// Maps a floating panel (a frameless top-level widget) the way this desktop
// allows without moving the keyboard focus (see platform/desktop/panel_road.h):
// as the widget's own window, as a layer surface showing the widget's
// rendering (the widget itself stays off-screen, still laid out, animated
// and fed the pointer), or not at all. On the layer-surface road a panel is
// never a window of its own: while the Wayland connection is down it is not
// shown, and it becomes a layer surface once the connection is back.
//
// On the layer-surface road the panel is drawn again only when its content
// changed (the toolkit asked to repaint it, or it was laid out, moved or
// resized), at most once a frame, and when the connection came back: an
// unchanged panel (an error left on it) costs nothing while it stays.
//
// GUI thread only. The road and the Wayland connection are set once at start
// by the composition root, before the first panel exists; the connection
// outlives every panel.

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "platform/desktop/panel_road.h"
#include "platform/observable.h"

namespace voxlet {

class LayerSurface;
class WaylandConnection;

class FloatingPanelSurface {
 public:
  static void setRoad(PanelRoad road, WaylandConnection* connection);
  static PanelRoad road();

  // Call from the panel's constructor, before its first show.
  FloatingPanelSurface(QWidget& panel, std::string nameSpace);
  ~FloatingPanelSurface();

  // Maps the panel (or does nothing where panels are not shown).
  void show();
  // Unmaps it at once.
  void hide();
  // Whether the panel is on the screen (false where panels are not shown).
  bool isShown() const;
  // How many times the panel was drawn for the layer surface.
  int renderCount() const { return renders_; }

 private:
  static bool onLayerRoad();
  // Makes the layer surface if there is none yet; false while it cannot be
  // made (the Wayland connection is down).
  bool makeLayer();
  void present();
  // Draws the panel with the next frame.
  void scheduleFrame();
  void deliverPointer(int kind, QPoint position, Qt::MouseButton button);

  QWidget& panel_;
  const std::string nameSpace_;
  std::unique_ptr<LayerSurface> layer_;
  QTimer frames_;  // single shot: the next frame of a changed panel
  std::unique_ptr<QObject> changes_;
  Subscription restored_;
  int renders_ = 0;
  // Children may be rebuilt by the very click they receive.
  QPointer<QWidget> pressed_;
  QPointer<QWidget> hovered_;
  Qt::MouseButtons buttons_;
  // What the layer surface shows now: an unchanged frame is not sent again.
  QImage shown_;
  QRect shownFrame_, shownArea_;
};

}  // namespace voxlet
