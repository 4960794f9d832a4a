#pragma once
// The floating context strip: while a recording runs, a frameless,
// always-on-top column of tiles beside the floating recorder panel (same
// corner setting) that never takes the keyboard focus. Each tile shows an
// item the recording's context stream captured (kind symbol or image
// thumbnail, short id); hovering shows a delete button, and for images a
// large preview; deleting removes the item from the stream.
//
// One strip per recording: show() binds it to the stream, and every `true`
// the stream publishes in hasNonTextItems resizes and places it and brings
// it to the front; hideAnimated() detaches it from the stream at once (the
// owner destroys the stream right after), fades it out and releases its
// content.
//
// GUI thread only. Deliveries and the end of the fade go through the main
// executor and hold the window weakly. The executor and the corner setting
// must outlive the window; the stream must outlive it or hideAnimated().

#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "context/context_stream_service.h"
#include "core/app_settings.h"
#include "platform/async/executor.h"
#include "platform/observable.h"
#include "ui/floating/floating_panel_surface.h"

namespace voxlet {

class ContextItemTile final : public QWidget {
 public:
  ContextItemTile(MainExecutor& main, ContextItem item, std::function<void()> onDelete, QWidget* parent);
  ~ContextItemTile() override;

  const ContextItem& item() const { return item_; }
  bool isHovered() const { return hovered_; }
  bool hasThumbnail() const { return !thumbnail_.isNull(); }
  bool isPreviewShown() const { return preview_ && preview_->isVisible(); }
  void setHovered(bool hovered);
  void requestDelete();
  // The delete button while hovered, in tile coordinates.
  static QRect deleteButtonRect();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void loadThumbnail(MainExecutor& main);
  void updatePreview();

  ContextItem item_;
  std::function<void()> onDelete_;
  QImage thumbnail_;
  bool hovered_ = false;
  std::unique_ptr<QLabel> preview_;
};

// Says that copied items were left out (the stream's leftOutNotice): a
// warning symbol, the words as its tooltip and accessible name.
class ContextLeftOutTile final : public QWidget {
 public:
  ContextLeftOutTile(const std::string& said, QWidget* parent);
  const std::string& said() const { return said_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string said_;
};

// Waits until the thumbnails being read have been handed to the main
// executor; called at quit, before the executor goes away.
void drainContextThumbnails();

class FloatingContextWindow final : public QWidget {
 public:
  FloatingContextWindow(MainExecutor& main, const Published<FloatingWindowPosition>& position);
  ~FloatingContextWindow() override;

  void show(ContextStreamService& stream);
  void hideAnimated();
  // Unmaps the strip now, fading or not: before a paste nothing of ours may
  // stand between the keys and the user's window.
  void unmapNow();

  // The content while bound or fading; null before show() and after the fade.
  QWidget* hostingView() const { return hostingView_; }
  bool isBound() const { return stream_ != nullptr; }
  // The column's tiles in order.
  std::vector<ContextItemTile*> tiles() const;
  // The tile saying what was left out, when something was.
  ContextLeftOutTile* leftOutTile() const;
  // Where the last placement sent the panel (it slides there).
  const QRect& targetFrame() const { return targetFrame_; }

  static constexpr Duration kFadeDuration = std::chrono::milliseconds(120);

 private:
  void updatePositionAndShow();
  void rebuildTiles();

  MainExecutor& main_;
  const Published<FloatingWindowPosition>& position_;
  ContextStreamService* stream_ = nullptr;
  QWidget* hostingView_ = nullptr;
  QWidget* column_ = nullptr;
  Subscription itemsObserver_;
  Subscription tilesObserver_;
  Subscription leftOutObserver_;
  QPropertyAnimation frameAnimation_;
  QPropertyAnimation fadeAnimation_;
  QRect targetFrame_;
  FloatingPanelSurface surface_{*this, "voxlet-context"};
  std::shared_ptr<FloatingContextWindow*> self_;
};

}  // namespace voxlet
