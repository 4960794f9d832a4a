#include "platform/linux/net/qt_websocket_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/qt_core_application.h"
#include "platform/compute_threads.h"
#include "platform/linux/qt_worker_thread.h"
#include "platform/net/socket_owner.h"

namespace voxlet {

namespace {
using ConnectionId = WebSocketServer::ConnectionId;
std::atomic<ConnectionId> gNextConnectionId{1};
constexpr const char* kNotReading = "The peer stopped reading.";
constexpr const char* kClosed = "The connection is closed.";

// One whole unmasked text frame (a server never masks).
std::string textFrame(std::string_view text) {
  std::string frame;
  const uint64_t size = text.size();
  frame.reserve(text.size() + 10);
  frame.push_back(static_cast<char>(0x81));
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  frame.append(text);
  return frame;
}

// What waits to go out to one connection, shared by the threads that send
// and the writers. While Qt's buffer for the connection is empty, writers
// hand `pending` to the kernel straight from their own threads; what the
// kernel does not take, and everything after it, goes through Qt's buffer
// on the network thread, in order, until that buffer is empty again. Qt's
// own writes (pongs, close frames) join `pending` too, so no frame is ever
// cut by another.
struct Line {
  ConnectionId connection = 0;
  int fd = -1;  // our duplicate of the socket: a writer never meets a closed or reused number
  std::mutex mutex;
  std::string pending;           // guarded by mutex
  size_t counted = 0;            // guarded: bytes of `pending` in the writers' backlog
  size_t qtBytes = 0;            // guarded: Qt's buffer as the network thread last saw it
  bool open = true;              // guarded
  bool queued = false;           // guarded: waiting for a writer or being written
  bool writing = false;          // guarded: a writer is sending bytes taken from `pending`
  bool viaQt = false;            // guarded: bytes wait in Qt's buffer or on their way there
  bool handOverPosted = false;   // guarded
  bool dropPosted = false;       // guarded

  Line(ConnectionId id, int descriptor) : connection(id), fd(descriptor) {}
  ~Line() {
    if (fd >= 0) ::close(fd);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
};

// The bytes handed to writers and not yet written, for every connection
// whose bytes do not wait in Qt's buffer; senders wait while it is large.
struct Backlog {
  std::mutex mutex;
  std::condition_variable roomed;
  size_t bytes = 0;  // guarded by mutex
  int waiting = 0;   // guarded by mutex: senders waiting for room
  bool closing = false;

  void release(size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex);
    bytes -= std::min(bytes, count);
    if (waiting > 0) roomed.notify_all();
  }
};

// A TCP socket whose every write goes through its line once it has one.
class LineSocket final : public QTcpSocket {
 public:
  LineSocket(Backlog* backlog, QObject* parent) : QTcpSocket(parent), backlog_(backlog) {
    // Queued: Qt may report a write from inside it, with the line locked.
    QObject::connect(this, &QTcpSocket::bytesWritten, this, [this] { written(); }, Qt::QueuedConnection);
  }
  // Network thread, once the handshake is done.
  void attach(std::shared_ptr<Line> line) {
    line_ = std::move(line);
    // The handshake's answer may still wait in Qt's buffer.
    std::lock_guard lock(line_->mutex);
    line_->qtBytes = static_cast<size_t>(bytesToWrite());
    line_->viaQt = line_->qtBytes > 0;
  }

  // Network thread: `pending` into Qt's buffer, unless a writer is sending
  // (it posts again when done).
  void handOver() {
    if (!line_) return;
    std::lock_guard lock(line_->mutex);
    line_->handOverPosted = false;
    handOverLocked();
  }

 protected:
  qint64 writeData(const char* data, qint64 size) override {
    if (!line_) return QTcpSocket::writeData(data, size);
    // QWebSocket writes a frame in pieces; senders on other threads must
    // not come between them.
    qtFrames_.append(data, static_cast<size_t>(size));
    const size_t whole = wholeFrames(qtFrames_);
    if (whole == 0) return size;
    size_t released = 0;
    {
      std::lock_guard lock(line_->mutex);
      line_->pending.append(qtFrames_, 0, whole);
      released = switchToQtLocked();
      if (!line_->writing) handOverLocked();
    }
    qtFrames_.erase(0, whole);
    backlog_->release(released);
    // Straight writes may resume even if Qt wrote everything at once.
    QMetaObject::invokeMethod(this, [this] { written(); }, Qt::QueuedConnection);
    return size;
  }

 private:
  size_t switchToQtLocked() {
    line_->viaQt = true;
    return std::exchange(line_->counted, 0);
  }

  void handOverLocked() {
    // A hand-over posted before straight writes resumed finds bytes the
    // writers own; put in Qt's buffer, later frames sent straight would
    // overtake them.
    if (line_->viaQt && !line_->writing && !line_->pending.empty()) {
      QTcpSocket::writeData(line_->pending.data(), static_cast<qint64>(line_->pending.size()));
      line_->pending.clear();
    }
    line_->qtBytes = static_cast<size_t>(bytesToWrite());
  }

  // Straight writes resume once Qt has written all it held.
  void written() {
    if (!line_) return;
    std::lock_guard lock(line_->mutex);
    line_->qtBytes = static_cast<size_t>(bytesToWrite());
    if (line_->qtBytes == 0 && line_->pending.empty() && !line_->writing) line_->viaQt = false;
  }

  // The bytes of the whole frames at the start of `bytes`.
  static size_t wholeFrames(const std::string& bytes) {
    size_t at = 0;
    while (bytes.size() - at >= 2) {
      const auto second = static_cast<unsigned char>(bytes[at + 1]);
      const size_t lengthBytes = (second & 0x7F) == 127 ? 8 : (second & 0x7F) == 126 ? 2 : 0;
      const size_t header = 2 + lengthBytes + ((second & 0x80) ? 4 : 0);
      if (bytes.size() - at < header) break;
      uint64_t length = second & 0x7F;
      if (lengthBytes != 0) {
        length = 0;
        for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
      }
      if (bytes.size() - at - header < length) break;
      at += header + static_cast<size_t>(length);
    }
    return at;
  }

  Backlog* backlog_;
  std::shared_ptr<Line> line_;
  std::string qtFrames_;  // what Qt wrote of a frame not yet whole
};

// Listens; each socket it accepts goes to `incoming`, which decides it and
// hands it to the upgrader.
class LineServer final : public QTcpServer {
 public:
  LineServer(std::function<void(LineServer*, qintptr)> incoming, QObject* parent)
      : QTcpServer(parent), incoming_(std::move(incoming)) {}

 protected:
  void incomingConnection(qintptr descriptor) override { incoming_(this, descriptor); }

 private:
  std::function<void(LineServer*, qintptr)> incoming_;
};

// Threads that write lines to the kernel as they fill: a line's bytes leave
// as soon as a writer is free, with whatever joined them meanwhile, so a
// burst makes fewer, larger writes rather than a longer queue.
class Writers {
 public:
  Writers(Backlog* backlog, std::function<void(ConnectionId)> handOver)
      : backlog_(backlog), handOver_(std::move(handOver)) {}
  ~Writers() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    wake_.notify_all();
    for (std::thread& writer : threads_) writer.join();
    threads_.clear();
    ready_.clear();
  }

  void add(std::vector<std::shared_ptr<Line>>& lines) {
    if (lines.empty()) return;
    int idle = 0;
    {
      std::lock_guard lock(mutex_);
      if (quitting_) return;
      if (threads_.empty())
        for (unsigned i = 0; i < count(); ++i) threads_.emplace_back([this] { loop(); });
      for (auto& line : lines) ready_.push_back(std::move(line));
      idle = idle_;
    }
    for (size_t i = 0; i < std::min(lines.size(), static_cast<size_t>(idle)); ++i) wake_.notify_one();
  }

 private:
  // One writer for every two cores, at most four.
  static unsigned count() {
    static const unsigned writers = std::clamp(usableCores() / 2, 1u, 4u);
    return writers;
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return quitting_ || !ready_.empty(); });
      --idle_;
      if (quitting_) return;
      std::shared_ptr<Line> line = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      const bool again = write(*line);
      lock.lock();
      if (again) ready_.push_back(std::move(line));
    }
  }

  // True when the line has more to write.
  bool write(Line& line) {
    std::string bytes;
    size_t released = 0;
    {
      std::lock_guard lock(line.mutex);
      if (!line.open || line.viaQt || line.pending.empty()) {
        line.queued = false;
        return false;
      }
      bytes.swap(line.pending);
      released = std::exchange(line.counted, 0);
      line.writing = true;
    }
    const ssize_t n = ::send(line.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // NOTE: on a failure other than a full socket, Qt's write of the rest
    // meets it again and reports it as the connection's error.
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    bool again = false, post = false;
    {
      std::lock_guard lock(line.mutex);
      line.writing = false;
      if (sent < bytes.size()) {
        bytes.erase(0, sent);
        bytes += line.pending;
        line.pending.swap(bytes);
        released += std::exchange(line.counted, 0);
        line.viaQt = true;
      }
      if (line.viaQt) {
        line.queued = false;
        post = line.open && !line.pending.empty() && !std::exchange(line.handOverPosted, true);
      } else {
        again = line.open && !line.pending.empty();
        line.queued = again;
      }
    }
    backlog_->release(released);
    if (post) handOver_(line.connection);
    return again;
  }

  Backlog* backlog_;
  std::function<void(ConnectionId)> handOver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Line>> ready_;  // guarded by mutex_
  int idle_ = 0;                             // guarded by mutex_
  bool quitting_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_
};
}  // namespace

// Everything but the constructor and destructor's hand-offs, and the
// senders' side of the lines, runs on `thread`.
struct QtWebSocketServer::Impl : QtWorkerThread {  // `context` is the servers' parent
  WebSocketServerOptions options;
  Handlers handlers;
  struct Listening {
    QWebSocketServer* upgrader = nullptr;
    LineServer* tcp = nullptr;
  };
  std::vector<Listening> servers;
  struct Socket {
    QWebSocket* socket = nullptr;
    QPointer<LineSocket> tcp;
    std::shared_ptr<Line> line;
    std::optional<std::string> error;
    size_t frameBytes = 0;  // frames of the message under way
    size_t held = 0;        // what this connection counts in `unfinished`
    uint64_t deadline = 0;  // the number of its armed message deadline; 0: none
    TimerHandle deadlineTimer;
    bool limited = false;  // closed for a limit: counted no more
  };
  std::map<ConnectionId, Socket> sockets;
  bool stopping = false;
  // Bytes of unfinished messages over every connection.
  size_t unfinished = 0;
  uint64_t lastDeadline = 0;
  // A peer closed by us has this long to take the close frame before its
  // socket is dropped.
  static constexpr auto kCloseGrace = std::chrono::seconds(1);

  // Peers in their handshake, by a number of their own.
  struct Handshake {
    QPointer<LineSocket> socket;
    TimerHandle deadline;
  };
  std::map<uint64_t, Handshake> handshakes;
  uint64_t lastHandshake = 0;
  // How deadlines on options.handshakeTimers reach this object: the
  // destructor clears `impl` before the thread stops.
  struct Reach {
    std::mutex mutex;
    Impl* impl = nullptr;  // guarded by mutex
  };
  std::shared_ptr<Reach> reach = std::make_shared<Reach>();

  // A sender waits while more than this is handed to the writers and not
  // yet written (bytes times connections). Writing is the kernel's work for
  // every connection; a sender that ran further ahead would only build a
  // queue, every frame in it later than the one before.
  static constexpr size_t kMaxUnwrittenBytes = 32 * 1024;
  // ... but never longer than this: writers held up elsewhere make the
  // backlog grow instead.
  static constexpr auto kMaxSenderWait = std::chrono::milliseconds(50);
  Backlog backlog;
  // The lines of open connections, for senders on any thread.
  std::mutex linesMutex;
  std::map<ConnectionId, std::shared_ptr<Line>> lines;  // guarded by linesMutex
  Writers writers{&backlog, [this](ConnectionId connection) {
                    post([this, connection] { handOver({connection}); });
                  }};

  // Any thread but the network thread.
  void waitForRoom(size_t bytes) {
    std::unique_lock lock(backlog.mutex);
    ++backlog.waiting;
    backlog.roomed.wait_for(lock, kMaxSenderWait, [&] {
      return backlog.closing || backlog.bytes == 0 || backlog.bytes + bytes <= kMaxUnwrittenBytes;
    });
    --backlog.waiting;
  }

  // Any thread.
  void enqueue(const std::vector<ConnectionId>& connections, const std::string& frame,
               const std::function<void(ConnectionId, Status)>& completion) {
    if (QThread::currentThread() != &thread) waitForRoom(frame.size() * connections.size());
    std::vector<std::shared_ptr<Line>> toWrite;
    std::vector<ConnectionId> toHandOver, toDrop;
    std::vector<std::pair<ConnectionId, Status>> outcomes;
    // Counted before a writer can see the frame, which may be written (and
    // uncounted) before this call ends; what did not go to a writer is
    // taken back below.
    const size_t reserved = frame.size() * connections.size();
    {
      std::lock_guard lock(backlog.mutex);
      backlog.bytes += reserved;
    }
    size_t counted = 0;
    {
      std::lock_guard linesLock(linesMutex);
      for (ConnectionId connection : connections) {
        auto it = lines.find(connection);
        if (it == lines.end()) {
          if (completion) outcomes.emplace_back(connection, Status(Error(kClosed)));
          continue;
        }
        Line& line = *it->second;
        std::lock_guard lock(line.mutex);
        if (!line.open) {
          if (completion) outcomes.emplace_back(connection, Status(Error(kClosed)));
          continue;
        }
        if (options.maxPendingSendBytes != 0 && line.pending.size() + line.qtBytes > options.maxPendingSendBytes) {
          if (!std::exchange(line.dropPosted, true)) toDrop.push_back(connection);
          if (completion) outcomes.emplace_back(connection, Status(Error(kNotReading)));
          continue;
        }
        line.pending += frame;
        if (line.viaQt) {
          if (!std::exchange(line.handOverPosted, true)) toHandOver.push_back(connection);
        } else {
          line.counted += frame.size();
          counted += frame.size();
          if (!std::exchange(line.queued, true)) toWrite.push_back(it->second);
        }
        if (completion) outcomes.emplace_back(connection, Status::success());
      }
    }
    backlog.release(reserved - counted);
    writers.add(toWrite);
    if (!toHandOver.empty()) post([this, toHandOver = std::move(toHandOver)] { handOver(toHandOver); });
    if (!toDrop.empty())
      post([this, toDrop = std::move(toDrop)] {
        for (ConnectionId connection : toDrop)
          if (auto it = sockets.find(connection); it != sockets.end()) dropIfNotReading(it->second);
      });
    for (auto& [connection, outcome] : outcomes) completion(connection, std::move(outcome));
  }

  // What the writers left to Qt's buffer goes there; a connection whose
  // backlog passes the cap is closed.
  void handOver(const std::vector<ConnectionId>& connections) {
    for (ConnectionId connection : connections) {
      auto it = sockets.find(connection);
      if (it == sockets.end() || !it->second.tcp) continue;
      it->second.tcp->handOver();
      dropIfNotReading(it->second);
    }
  }

  // The upgrader never listens itself: connections come through a TCP
  // server of ours, whose sockets let every write be seen.
  Listening makeServer() {
    auto* upgrader = new QWebSocketServer(QString(), QWebSocketServer::NonSecureMode, context);
    QObject::connect(upgrader, &QWebSocketServer::originAuthenticationRequired, context,
                     [this](QWebSocketCorsAuthenticator* authenticator) {
                       std::optional<std::string> origin;
                       if (!authenticator->origin().isEmpty()) origin = authenticator->origin().toStdString();
                       const bool allowed = !options.acceptOrigin || options.acceptOrigin(origin);
                       authenticator->setAllowed(allowed);
                       if (!allowed && !stopping && handlers.onRefused) handlers.onRefused(origin);
                     });
    auto* tcp = new LineServer(
        [this, upgrader](LineServer* server, qintptr descriptor) { incoming(server, upgrader, descriptor); }, context);
    QObject::connect(upgrader, &QWebSocketServer::newConnection, context, [this, upgrader] { accept(upgrader); });
    return {upgrader, tcp};
  }

  // A peer of another user is closed before a byte of it is read, and peers
  // that never finish their handshake hold a bounded number of descriptors
  // for a bounded time.
  void incoming(LineServer* server, QWebSocketServer* upgrader, qintptr descriptor) {
    const int fd = static_cast<int>(descriptor);
    if (options.sameUserOnly) {
      const std::optional<TcpPeer> peer = connectedTcpPeer(fd);
      const bool ours = peer && peer->owner.ok() && *peer->owner == static_cast<uint32_t>(::getuid());
      if (!ours) {
        // Counted before the close, which the peer may see first.
        if (!stopping && handlers.onPeerRefused)
          handlers.onPeerRefused(peer ? peer->endpoint.description() : "a peer that has gone",
                                 peer ? peer->owner : Result<std::optional<uint32_t>>(std::optional<uint32_t>()));
        ::close(fd);
        return;
      }
    }
    std::erase_if(handshakes, [](const auto& entry) {
      if (entry.second.socket) return false;
      entry.second.deadline.cancel();
      return true;
    });
    if (handshakes.size() >= WebSocketServerOptions::kMaxHandshakes) {
      ::close(fd);
      return;
    }
    auto* socket = new LineSocket(&backlog, server);
    if (!socket->setSocketDescriptor(descriptor)) {
      ::close(fd);
      delete socket;
      return;
    }
    const uint64_t id = ++lastHandshake;
    handshakes[id] = Handshake{socket, armDeadline(id, socket)};
    upgrader->handleConnection(socket);
  }

  TimerHandle armDeadline(uint64_t id, LineSocket* socket) {
    return after(options.handshakeTimeout, socket, [id](Impl& impl) { impl.handshakeTimedOut(id); });
  }

  // Runs `work` here after `delay`, on options.handshakeTimers when given
  // (else on a timer of `owner`, which ends with it).
  TimerHandle after(Duration delay, QObject* owner, std::function<void(Impl&)> work) {
    if (!options.handshakeTimers) {
      const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(delay);
      QTimer::singleShot(timeout, owner, [this, work = std::move(work)] { work(*this); });
      return {};
    }
    return options.handshakeTimers->postAfter(delay, [weak = std::weak_ptr<Reach>(reach), work = std::move(work)] {
      const std::shared_ptr<Reach> alive = weak.lock();
      if (!alive) return;
      std::lock_guard lock(alive->mutex);
      if (Impl* impl = alive->impl) impl->post([impl, work] { work(*impl); });
    });
  }

  // A peer beyond maxConnections: told why, then dropped. Counted first: the
  // peer may see its close before a count made after it.
  void turnAway(QWebSocket* socket) {
    if (!stopping && handlers.onTurnedAway) handlers.onTurnedAway();
    socket->setParent(context);
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    closeFor(socket, WebSocketServerOptions::kCloseTryAgainLater, WebSocketServerOptions::kTooManyConnections);
  }

  static void closeFor(QWebSocket* socket, int code, const char* reason) {
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromUtf8(reason));
    QTimer::singleShot(kCloseGrace, socket, [socket] { socket->abort(); });
  }

  // A frame of `id` arrived: the message under way grows, or is complete.
  void framed(ConnectionId id, size_t bytes, bool last) {
    auto it = sockets.find(id);
    if (it == sockets.end()) return;
    Socket& entry = it->second;
    if (last) {
      entry.frameBytes = 0;
      disarm(entry);  // a message completed: the next one has its own time
    } else {
      entry.frameBytes += bytes;
    }
    account(id);
  }

  // What `id` holds of unfinished messages now: its frames so far and the
  // bytes of a frame not yet read whole.
  void account(ConnectionId id) {
    if (options.maxUnfinishedBytes == 0 && options.unfinishedMessageTimeout <= Duration::zero()) return;
    auto it = sockets.find(id);
    if (it == sockets.end() || it->second.limited || !it->second.tcp) return;
    Socket& entry = it->second;
    const size_t now = entry.frameBytes + static_cast<size_t>(std::max<qint64>(0, entry.tcp->bytesAvailable()));
    unfinished = unfinished - std::min(unfinished, entry.held) + now;
    entry.held = now;
    if (options.maxUnfinishedBytes != 0 && now > 0 && unfinished > options.maxUnfinishedBytes)
      return limit(entry, WebSocketServerOptions::kCloseTooBig, WebSocketServerOptions::kTooMuchUnfinished);
    if (now == 0) disarm(entry);
    else if (entry.deadline == 0) arm(id, entry);
  }

  void arm(ConnectionId id, Socket& entry) {
    if (options.unfinishedMessageTimeout <= Duration::zero()) return;
    const uint64_t number = ++lastDeadline;
    entry.deadline = number;
    entry.deadlineTimer = after(options.unfinishedMessageTimeout, entry.socket, [id, number](Impl& impl) {
      auto it = impl.sockets.find(id);
      if (it == impl.sockets.end() || it->second.deadline != number || it->second.held == 0) return;
      impl.limit(it->second, WebSocketServerOptions::kClosePolicy, WebSocketServerOptions::kMessageTimedOut);
    });
  }

  static void disarm(Socket& entry) {
    entry.deadline = 0;
    entry.deadlineTimer.cancel();
  }

  // Closes a connection for a limit; what it holds no longer counts.
  void limit(Socket& entry, int code, const char* reason) {
    if (entry.limited) return;
    entry.limited = true;
    unfinished -= std::min(unfinished, entry.held);
    entry.held = 0;
    disarm(entry);
    if (!entry.error) entry.error = reason;
    closeFor(entry.socket, code, reason);
  }

  void handshakeTimedOut(uint64_t id) {
    auto it = handshakes.find(id);
    if (it == handshakes.end()) return;
    QPointer<LineSocket> socket = it->second.socket;
    handshakes.erase(it);
    // The upgrader deletes a socket once it is closed.
    if (socket) socket->abort();
  }

  // The socket under a connection the upgrader has just made; its handshake
  // is over.
  LineSocket* claim(const QWebSocket& socket) {
    for (auto it = handshakes.begin(); it != handshakes.end(); ++it) {
      LineSocket* tcp = it->second.socket;
      if (!tcp || tcp->peerPort() != socket.peerPort() || tcp->localPort() != socket.localPort() ||
          tcp->peerAddress() != socket.peerAddress())
        continue;
      it->second.deadline.cancel();
      handshakes.erase(it);
      return tcp;
    }
    return nullptr;
  }

  // The upgrader first: the connections it still holds may use their
  // sockets as they go.
  static void discard(Listening& server) {
    server.tcp->close();
    delete server.upgrader;
    delete server.tcp;
  }

  void listen() {
    Listening first = makeServer();
    const bool loopback = options.interfaces == WebSocketServerOptions::Interfaces::loopback;
    if (!first.tcp->listen(loopback ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::Any),
                           options.port)) {
      const std::string message = first.tcp->errorString().toStdString();
      discard(first);
      if (handlers.onListenerState)
        handlers.onListenerState(ListenerEvent{ListenerEvent::Kind::failed, 0, message});
      return;
    }
    servers.push_back(first);
    const uint16_t port = first.tcp->serverPort();
    if (loopback) {
      // NOTE: best effort; a system without IPv6 loopback still serves IPv4.
      Listening second = makeServer();
      if (second.tcp->listen(QHostAddress(QHostAddress::LocalHostIPv6), port)) servers.push_back(second);
      else discard(second);
    }
    if (handlers.onListenerState) handlers.onListenerState(ListenerEvent{ListenerEvent::Kind::ready, port, {}});
  }

  void accept(QWebSocketServer* server) {
    while (server->hasPendingConnections()) {
      QWebSocket* socket = server->nextPendingConnection();
      if (!socket) return;
      LineSocket* tcp = claim(*socket);
      if (tcp && options.maxConnections != 0 && sockets.size() >= options.maxConnections) {
        turnAway(socket);
        continue;
      }
      const int fd = tcp ? ::fcntl(static_cast<int>(tcp->socketDescriptor()), F_DUPFD_CLOEXEC, 0) : -1;
      if (fd < 0) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      const ConnectionId id = gNextConnectionId.fetch_add(1);
      socket->setParent(context);
      const auto hardLimit = static_cast<quint64>(
          std::max(WebSocketServerOptions::kMessageHardLimit, options.maxMessageBytes));
      socket->setMaxAllowedIncomingMessageSize(hardLimit);
      socket->setMaxAllowedIncomingFrameSize(hardLimit);
      // A frame goes out at once, as the peer waits for it, rather than
      // after the acknowledgement of the one before.
      tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      auto line = std::make_shared<Line>(id, fd);
      tcp->attach(line);
      Socket& entry = sockets[id];
      entry.socket = socket;
      entry.tcp = tcp;
      entry.line = line;
      {
        std::lock_guard lock(linesMutex);
        lines[id] = std::move(line);
      }
      QObject::connect(socket, &QWebSocket::textMessageReceived, context, [this, id](const QString& message) {
        // UTF-8 takes at least as many bytes as UTF-16 takes code units.
        if (isOversized(static_cast<size_t>(message.size()))) return oversized(id, static_cast<size_t>(message.size()));
        const QByteArray bytes = message.toUtf8();
        if (isOversized(static_cast<size_t>(bytes.size()))) return oversized(id, static_cast<size_t>(bytes.size()));
        deliver(id, std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
      });
      QObject::connect(socket, &QWebSocket::binaryMessageReceived, context, [this, id](const QByteArray& bytes) {
        if (isOversized(static_cast<size_t>(bytes.size()))) return oversized(id, static_cast<size_t>(bytes.size()));
        deliver(id, std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
      });
      QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context,
                       [this, id](QAbstractSocket::SocketError code) {
                         auto it = sockets.find(id);
                         if (it == sockets.end() || code == QAbstractSocket::RemoteHostClosedError) return;
                         it->second.error = it->second.socket->errorString().toStdString();
                       });
      QObject::connect(socket, &QWebSocket::disconnected, context, [this, id] { closed(id); });
      QObject::connect(socket, &QWebSocket::textFrameReceived, context, [this, id](const QString& frame, bool last) {
        framed(id, static_cast<size_t>(frame.size()) * sizeof(QChar), last);
      });
      QObject::connect(socket, &QWebSocket::binaryFrameReceived, context, [this, id](const QByteArray& frame, bool last) {
        framed(id, static_cast<size_t>(frame.size()), last);
      });
      // Queued: after Qt has taken its whole frames from what arrived.
      QObject::connect(tcp, &QIODevice::readyRead, context, [this, id] { account(id); }, Qt::QueuedConnection);
      if (!stopping && handlers.onConnection) handlers.onConnection(id);
    }
  }

  // Closes a connection whose peer lets more than the cap wait to be sent;
  // its onClosed reports why.
  bool dropIfNotReading(Socket& entry) {
    if (options.maxPendingSendBytes == 0) return false;
    size_t waiting = entry.socket->bytesToWrite() > 0 ? static_cast<size_t>(entry.socket->bytesToWrite()) : 0;
    {
      std::lock_guard lock(entry.line->mutex);
      entry.line->dropPosted = false;
      waiting += entry.line->pending.size();
    }
    if (waiting <= options.maxPendingSendBytes) return false;
    if (!entry.error) entry.error = kNotReading;
    entry.socket->abort();
    return true;
  }

  // Senders stop reaching the line; what waited for it is dropped, and the
  // peer sees the end even while a writer still holds our duplicate.
  void retire(Line& line) {
    size_t released = 0;
    {
      std::lock_guard lock(line.mutex);
      line.open = false;
      line.pending.clear();
      released = std::exchange(line.counted, 0);
      ::shutdown(line.fd, SHUT_RDWR);
    }
    backlog.release(released);
  }

  bool isOversized(size_t bytes) const { return options.maxMessageBytes != 0 && bytes > options.maxMessageBytes; }

  void oversized(ConnectionId id, size_t bytes) {
    if (!stopping && handlers.onOversized) handlers.onOversized(id, bytes);
  }

  void deliver(ConnectionId id, std::string bytes) {
    if (!stopping && handlers.onMessage) handlers.onMessage(id, std::move(bytes));
  }

  void closed(ConnectionId id) {
    auto it = sockets.find(id);
    if (it == sockets.end()) return;
    unfinished -= std::min(unfinished, it->second.held);
    disarm(it->second);
    std::optional<std::string> error = std::move(it->second.error);
    retire(*it->second.line);
    {
      std::lock_guard lock(linesMutex);
      lines.erase(id);
    }
    it->second.socket->deleteLater();
    sockets.erase(it);
    if (!stopping && handlers.onClosed) handlers.onClosed(id, std::move(error));
  }

  void shutDown() {
    stopping = true;
    {
      std::lock_guard lock(backlog.mutex);
      backlog.closing = true;
    }
    backlog.roomed.notify_all();
    writers.stop();
    for (auto& [id, handshake] : handshakes) handshake.deadline.cancel();
    handshakes.clear();
    for (auto& [id, entry] : sockets) {
      disarm(entry);
      retire(*entry.line);
      QObject::disconnect(entry.socket, nullptr, context, nullptr);
      entry.socket->abort();
      delete entry.socket;
    }
    sockets.clear();
    {
      std::lock_guard lock(linesMutex);
      lines.clear();
    }
    for (Listening& server : servers) discard(server);
    servers.clear();
    delete context;
    context = nullptr;
  }
};

QtWebSocketServer::QtWebSocketServer(std::string threadName, WebSocketServerOptions options, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  ensureCoreApplication();
  impl_->options = std::move(options);
  impl_->handlers = std::move(handlers);
  impl_->reach->impl = impl_.get();
  impl_->thread.setObjectName(QString::fromStdString(threadName));
  impl_->context = new QObject();
  impl_->context->moveToThread(&impl_->thread);
  impl_->thread.start();
}

QtWebSocketServer::~QtWebSocketServer() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->reach->mutex);
    impl->reach->impl = nullptr;
  }
  impl_->runBlocking([impl] { impl->shutDown(); });
  impl_->thread.quit();
  impl_->thread.wait();
}

void QtWebSocketServer::start() {
  Impl* impl = impl_.get();
  impl_->post([impl] { impl->listen(); });
}

void QtWebSocketServer::send(ConnectionId connection, std::string text, std::function<void(Status)> completion) {
  std::function<void(ConnectionId, Status)> done;
  if (completion)
    done = [completion = std::move(completion)](ConnectionId, Status outcome) { completion(std::move(outcome)); };
  impl_->enqueue({connection}, textFrame(text), done);
}

// The frame is built once, here, for every connection.
void QtWebSocketServer::sendToMany(const std::vector<ConnectionId>& connections, std::string text,
                                   std::function<void(ConnectionId, Status)> completion) {
  impl_->enqueue(connections, textFrame(text), completion);
}

void QtWebSocketServer::close(ConnectionId connection) {
  Impl* impl = impl_.get();
  impl_->post([impl, connection] {
    auto it = impl->sockets.find(connection);
    if (it != impl->sockets.end()) it->second.socket->close();
  });
}

WebSocketServerFactory QtWebSocketServer::factory(std::string threadName) {
  return [threadName](WebSocketServerOptions options,
                      Handlers handlers) -> Result<std::unique_ptr<WebSocketServer>> {
    return std::unique_ptr<WebSocketServer>(
        std::make_unique<QtWebSocketServer>(threadName, std::move(options), std::move(handlers)));
  };
}

}  // namespace voxlet
