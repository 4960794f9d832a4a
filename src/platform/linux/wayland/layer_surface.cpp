#include "platform/linux/wayland/layer_surface.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <cstring>

#include "platform/linux/wayland/wayland_connection.h"
#include "platform/log.h"
// The protocol names an argument `namespace`, a C++ keyword.
#define namespace name_space
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace

// The layer-shell code names xdg_popup only for get_popup, which we never
// send; the toolkit's own definition lives in a plugin we cannot link.
extern "C" const wl_interface xdg_popup_interface = {"xdg_popup", 1, 0, nullptr, 0, nullptr};

namespace voxlet {

LayerPlacement layerPlacement(const QRect& frame, const QRect& screen) {
  LayerPlacement p;
  const QPoint centre = frame.center() - screen.topLeft();
  p.left = centre.x() < screen.width() / 2;
  p.right = !p.left;
  p.top = centre.y() < screen.height() / 2;
  p.bottom = !p.top;
  if (p.left) p.marginLeft = frame.left() - screen.left();
  else p.marginRight = screen.left() + screen.width() - (frame.left() + frame.width());
  if (p.top) p.marginTop = frame.top() - screen.top();
  else p.marginBottom = screen.top() + screen.height() - (frame.top() + frame.height());
  return p;
}

namespace {

struct ShmBuffer {
  LayerSurface::Impl* owner = nullptr;
  wl_buffer* buffer = nullptr;
  uchar* pixels = nullptr;
  size_t bytes = 0;
  QSize size;
  bool busy = false;

  ~ShmBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pixels) ::munmap(pixels, bytes);
  }
};

}  // namespace

struct LayerSurface::Impl {
  WaylandConnection& connection;
  std::string nameSpace;
  LayerSurface* owner = nullptr;
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  bool configured = false;
  std::array<std::unique_ptr<ShmBuffer>, 2> buffers;
  QImage pending;
  std::optional<LayerPlacement> placed;
  QSize placedSize;
  Subscription lost;

  Impl(WaylandConnection& c, std::string name) : connection(c), nameSpace(std::move(name)) {}
  ~Impl() {
    lost.reset();
    unmap();
  }

  void map(const QSize& size) {
    surface = wl_compositor_create_surface(connection.compositor());
    wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(surface), this);
    layer = zwlr_layer_shell_v1_get_layer_surface(connection.layerShell(), surface, nullptr,
                                                  ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, nameSpace.c_str());
    static const zwlr_layer_surface_v1_listener listener = {.configure = &Impl::onConfigure, .closed = &Impl::onClosed};
    zwlr_layer_surface_v1_add_listener(layer, &listener, this);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    zwlr_layer_surface_v1_set_size(layer, static_cast<uint32_t>(size.width()), static_cast<uint32_t>(size.height()));
    placedSize = size;
    placed.reset();
    configured = false;
  }

  void unmap() {
    if (layer) zwlr_layer_surface_v1_destroy(layer);
    if (surface) wl_surface_destroy(surface);
    layer = nullptr;
    surface = nullptr;
    configured = false;
    for (auto& b : buffers) b.reset();
    connection.flush();
  }

  void place(const LayerPlacement& p, const QSize& size) {
    if (placed == p && placedSize == size) return;
    uint32_t anchors = 0;
    if (p.top) anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP;
    if (p.bottom) anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM;
    if (p.left) anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
    if (p.right) anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT;
    zwlr_layer_surface_v1_set_anchor(layer, anchors);
    zwlr_layer_surface_v1_set_margin(layer, p.marginTop, p.marginRight, p.marginBottom, p.marginLeft);
    if (size != placedSize)
      zwlr_layer_surface_v1_set_size(layer, static_cast<uint32_t>(size.width()), static_cast<uint32_t>(size.height()));
    placed = p;
    placedSize = size;
  }

  ShmBuffer* freeBuffer(const QSize& size) {
    for (auto& b : buffers) {
      if (b && b->size != size && !b->busy) b.reset();
      if (b && !b->busy) return b.get();
    }
    for (auto& b : buffers) {
      if (b) continue;
      b = makeBuffer(size);
      return b.get();  // null when shared memory failed
    }
    return nullptr;  // both with the compositor: drawn on release
  }

  std::unique_ptr<ShmBuffer> makeBuffer(const QSize& size) {
    auto b = std::make_unique<ShmBuffer>();
    b->owner = this;
    const int stride = size.width() * 4;
    b->bytes = static_cast<size_t>(stride) * static_cast<size_t>(size.height());
    b->size = size;
    const int fd = ::memfd_create("voxlet-panel", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(b->bytes)) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    void* data = ::mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    b->pixels = static_cast<uchar*>(data);
    wl_shm_pool* pool = wl_shm_create_pool(connection.shm(), fd, static_cast<int32_t>(b->bytes));
    b->buffer = wl_shm_pool_create_buffer(pool, 0, size.width(), size.height(), stride, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    static const wl_buffer_listener listener = {.release = [](void* data, wl_buffer*) {
      auto* released = static_cast<ShmBuffer*>(data);
      released->busy = false;
      released->owner->draw();
    }};
    wl_buffer_add_listener(b->buffer, &listener, b.get());
    return b;
  }

  void draw() {
    if (!configured || pending.isNull() || !surface) return;
    ShmBuffer* b = freeBuffer(pending.size());
    if (!b) return;
    // ARGB8888 is QImage's premultiplied ARGB32 in the host's byte order.
    const QImage image = pending.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y)
      std::memcpy(b->pixels + static_cast<size_t>(y) * static_cast<size_t>(image.width()) * 4, image.constScanLine(y),
                  static_cast<size_t>(image.width()) * 4);
    pending = QImage();
    wl_surface_attach(surface, b->buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, image.width(), image.height());
    b->busy = true;
    wl_surface_commit(surface);
    connection.flush();
  }

  static void onConfigure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
    auto* self = static_cast<Impl*>(data);
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    self->configured = true;
    self->draw();
  }

  static void onClosed(void* data, zwlr_layer_surface_v1*) {
    // The compositor dropped it (its output went away): the next show makes a new one.
    static_cast<Impl*>(data)->unmap();
  }
};

// One pointer for the connection; its events go to the surface under it.
namespace {
struct PointerRouter {
  WaylandConnection* connection = nullptr;
  LayerSurface::Impl* over = nullptr;
  QPoint position;
  int users = 0;
};
PointerRouter gPointer;
}  // namespace

static void deliver(const LayerPointerEvent& event);

static void listenToPointer() {
  static const wl_pointer_listener listener = {
      .enter =
          [](void*, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
            // Every surface on this connection is one of ours.
            if (!surface) return;
            gPointer.over = static_cast<LayerSurface::Impl*>(wl_proxy_get_user_data(reinterpret_cast<wl_proxy*>(surface)));
            gPointer.position = QPoint(wl_fixed_to_int(x), wl_fixed_to_int(y));
            deliver({LayerPointerEvent::Kind::enter, gPointer.position});
          },
      .leave =
          [](void*, wl_pointer*, uint32_t, wl_surface*) {
            deliver({LayerPointerEvent::Kind::leave, gPointer.position});
            gPointer.over = nullptr;
          },
      .motion =
          [](void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
            gPointer.position = QPoint(wl_fixed_to_int(x), wl_fixed_to_int(y));
            deliver({LayerPointerEvent::Kind::motion, gPointer.position});
          },
      .button =
          [](void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
            const Qt::MouseButton which = button == BTN_LEFT    ? Qt::LeftButton
                                          : button == BTN_RIGHT ? Qt::RightButton
                                                                : Qt::MiddleButton;
            deliver({state == WL_POINTER_BUTTON_STATE_PRESSED ? LayerPointerEvent::Kind::press
                                                              : LayerPointerEvent::Kind::release,
                     gPointer.position, which});
          },
      .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
      // Later versions only (the seat is bound at version 1).
      .frame = [](void*, wl_pointer*) {},
      .axis_source = [](void*, wl_pointer*, uint32_t) {},
      .axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {},
      .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
      .axis_value120 = [](void*, wl_pointer*, uint32_t, int32_t) {},
  };
  if (gPointer.connection && gPointer.connection->pointer())
    wl_pointer_add_listener(gPointer.connection->pointer(), &listener, nullptr);
}

LayerSurface::LayerSurface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

std::unique_ptr<LayerSurface> LayerSurface::create(WaylandConnection& connection, std::string nameSpace) {
  if (!connection.layerShell() || !connection.compositor() || !connection.shm()) return nullptr;
  if (!gPointer.connection) {
    gPointer.connection = &connection;
    connection.onPointerChanged = [] {
      gPointer.over = nullptr;
      listenToPointer();
    };
    listenToPointer();
  }
  ++gPointer.users;
  auto impl = std::make_unique<Impl>(connection, std::move(nameSpace));
  // The surface goes with the connection; the next show after it came back maps a new one.
  impl->lost = connection.lost.connect([self = impl.get()] {
    if (gPointer.over == self) gPointer.over = nullptr;
    self->unmap();
  });
  return std::unique_ptr<LayerSurface>(new LayerSurface(std::move(impl)));
}

LayerSurface::~LayerSurface() {
  if (gPointer.over == impl_.get()) gPointer.over = nullptr;
  impl_.reset();
  if (--gPointer.users == 0 && gPointer.connection) {
    gPointer.connection->onPointerChanged = nullptr;
    gPointer.connection = nullptr;
  }
}

static void deliver(const LayerPointerEvent& event) {
  if (gPointer.over && gPointer.over->owner && gPointer.over->owner->onPointer) gPointer.over->owner->onPointer(event);
}

Status LayerSurface::show(const QRect& frame, const QRect& screen, const QImage& image) {
  if (frame.width() <= 0 || frame.height() <= 0) {
    hide();
    return Error("An empty panel (" + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                 ") is not shown");
  }
  if (!impl_->connection.layerShell() || !impl_->connection.compositor() || !impl_->connection.shm()) {
    hide();
    return Error("The panel is not shown while the Wayland connection is down");
  }
  const bool fresh = !impl_->layer;
  if (fresh) impl_->map(frame.size());
  impl_->place(layerPlacement(frame, screen), frame.size());
  impl_->pending = image;
  if (!fresh && impl_->configured) impl_->draw();
  // The first commit carries no buffer (the compositor answers with a
  // configure, which draws); later ones move it while both buffers are busy.
  if (fresh || !impl_->pending.isNull()) {
    wl_surface_commit(impl_->surface);
    impl_->connection.flush();
  }
  return Status::success();
}

void LayerSurface::hide() {
  if (gPointer.over == impl_.get()) gPointer.over = nullptr;
  impl_->unmap();
  impl_->pending = QImage();
}

bool LayerSurface::isMapped() const { return impl_->layer != nullptr; }

}  // namespace voxlet
