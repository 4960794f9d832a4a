#include "platform/linux/net/qt_websocket_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/qt_core_application.h"
#include "platform/compute_threads.h"
#include "platform/linux/qt_worker_thread.h"
#include "platform/net/socket_owner.h"

namespace voxlet {

namespace {
std::atomic<WebSocketServer::ConnectionId> gNextConnectionId{1};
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

// Runs the writes of one batch on several threads: on loopback most of a
// write's cost is the kernel handing the bytes to the reader, which other
// cores can do for other connections meanwhile. The caller takes part and
// returns once every write has run; helpers sleep between batches.
class SendCrew {
 public:
  ~SendCrew() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  void run(size_t count, const std::function<void(size_t)>& job) {
    if (count < kLeastForHelpers || helperCount() == 0) {
      for (size_t i = 0; i < count; ++i) job(i);
      return;
    }
    if (helpers_.empty())
      for (unsigned i = 0; i < helperCount(); ++i) helpers_.emplace_back([this] { helperLoop(); });
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      count_ = count;
      next_.store(0);
      ++generation_;
    }
    wake_.notify_all();
    work(job, count);
    std::unique_lock lock(mutex_);
    // Helpers that have not woken yet find nothing left and must not start.
    job_ = nullptr;
    finished_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  // Below this many connections a helper's wake-up costs more than it saves.
  static constexpr size_t kLeastForHelpers = 8;

  // One writer for every two cores, the network thread among them, at most four.
  static unsigned helperCount() {
    static const unsigned count = [] {
      const unsigned cores = usableCores();
      return std::min(3u, cores > 2 ? cores / 2 - 1 : 0u);
    }();
    return count;
  }

  void work(const std::function<void(size_t)>& job, size_t count) {
    for (size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) job(i);
  }

  void helperLoop() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quitting_ || generation_ != seen; });
      if (quitting_) return;
      seen = generation_;
      if (!job_) continue;
      const std::function<void(size_t)>& job = *job_;
      const size_t count = count_;
      ++busy_;
      lock.unlock();
      work(job, count);
      lock.lock();
      if (--busy_ == 0) finished_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(size_t)>* job_ = nullptr;  // guarded by mutex_
  size_t count_ = 0;                                  // guarded by mutex_
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;  // guarded by mutex_
  int busy_ = 0;             // guarded by mutex_
  bool quitting_ = false;    // guarded by mutex_
  std::vector<std::thread> helpers_;  // started on first use, by the network thread
};
}  // namespace

// Everything but the constructor and destructor's hand-offs runs on `thread`.
struct QtWebSocketServer::Impl : QtWorkerThread {  // `context` is the servers' parent
  WebSocketServerOptions options;
  Handlers handlers;
  std::vector<QWebSocketServer*> servers;
  struct Socket {
    QWebSocket* socket = nullptr;
    // The connection's TCP socket, which frames are written to straight
    // (built once for every connection); null if it could not be found, and
    // frames then go through `socket`.
    QPointer<QTcpSocket> tcp;
    // This batch's frames for the connection, written together.
    std::string batch;
    std::optional<std::string> error;
  };
  std::map<ConnectionId, Socket> sockets;
  bool stopping = false;
  SendCrew crew;

  // Frames handed over by senders on any thread. The network thread takes
  // all that came meanwhile in one wake-up and writes each connection's
  // share with one system call: a burst never queues one hand-off per frame
  // in front of the socket writes, and a frame leaves with the batch it came
  // in rather than after every later one.
  struct Outgoing {
    std::vector<ConnectionId> connections;
    std::string frame;
    std::function<void(ConnectionId, Status)> completion;
  };
  // A sender waits while more than this (frame bytes times connections) is
  // handed over and not yet taken up by the network thread. Writing is the
  // kernel's work for every connection; a sender that ran further ahead would
  // only build a queue, every frame in it later than the one before.
  static constexpr size_t kMaxUnwrittenBytes = 64 * 1024;
  // ... but never longer than this: a network thread held up elsewhere (a
  // huge incoming message) makes the queue grow instead.
  static constexpr auto kMaxSenderWait = std::chrono::milliseconds(50);
  std::mutex outboxMutex;
  std::condition_variable outboxWritten;
  std::vector<Outgoing> outbox;  // guarded by outboxMutex
  size_t unwritten = 0;          // guarded by outboxMutex: bytes in `outbox` times their connections
  bool drainPosted = false;      // guarded by outboxMutex
  bool closing = false;          // guarded by outboxMutex

  // Any thread.
  void enqueue(Outgoing outgoing) {
    const size_t bytes = outgoing.frame.size() * outgoing.connections.size();
    {
      std::unique_lock lock(outboxMutex);
      if (QThread::currentThread() != &thread)
        outboxWritten.wait_for(lock, kMaxSenderWait,
                               [&] { return closing || unwritten == 0 || unwritten + bytes <= kMaxUnwrittenBytes; });
      unwritten += bytes;
      outbox.push_back(std::move(outgoing));
      if (drainPosted) return;
      drainPosted = true;
    }
    post([this] { drainOutbox(); });
  }

  void drainOutbox() {
    std::vector<Outgoing> batch;
    {
      std::lock_guard lock(outboxMutex);
      batch.swap(outbox);
      drainPosted = false;
      unwritten = 0;
    }
    // Senders fill the next batch while this one is written.
    outboxWritten.notify_all();
    writeOut(batch);
  }

  void writeOut(std::vector<Outgoing>& batch) {
    std::vector<ConnectionId> touched;
    for (Outgoing& outgoing : batch) {
      for (ConnectionId connection : outgoing.connections) {
        Status outcome = queueFrame(connection, outgoing.frame, touched);
        if (outgoing.completion) outgoing.completion(connection, std::move(outcome));
      }
    }
    writeBatches(touched);
  }

  Status queueFrame(ConnectionId connection, const std::string& frame, std::vector<ConnectionId>& touched) {
    auto it = sockets.find(connection);
    if (it == sockets.end() || !it->second.socket->isValid()) return Status(Error(kClosed));
    if (dropIfNotReading(it->second)) return Status(Error(kNotReading));
    Socket& entry = it->second;
    if (!entry.tcp) {
      const size_t header = frameHeaderSize(frame);
      const qint64 written = entry.socket->sendTextMessage(
          QString::fromUtf8(frame.data() + header, static_cast<qsizetype>(frame.size() - header)));
      if (written < 0 || (written == 0 && frame.size() > header))
        return Status(Error(entry.socket->errorString().toStdString()));
      return Status::success();
    }
    if (entry.batch.empty()) touched.push_back(connection);
    entry.batch += frame;
    return Status::success();
  }

  // Straight to the kernel while Qt holds nothing unsent for a connection;
  // what the socket does not take now goes to Qt's buffer, which sends it as
  // the socket allows and in order (QWebSocket's own control frames queue
  // there too). A connection whose backlog passes the cap is closed.
  void writeBatches(const std::vector<ConnectionId>& touched) {
    struct Write {
      ConnectionId connection;
      Socket* entry;
      int fd;  // -1: Qt holds unsent bytes, the batch queues behind them
      size_t sent = 0;
    };
    std::vector<Write> writes;
    writes.reserve(touched.size());
    for (ConnectionId connection : touched) {
      auto it = sockets.find(connection);
      if (it == sockets.end()) continue;
      Socket& entry = it->second;
      if (!entry.tcp || entry.tcp->state() != QAbstractSocket::ConnectedState) {
        entry.batch.clear();
        continue;
      }
      writes.push_back({connection, &entry, entry.tcp->bytesToWrite() == 0 ? static_cast<int>(entry.tcp->socketDescriptor()) : -1});
    }
    // NOTE: this thread runs no event meanwhile, so Qt writes to none of
    // these sockets and closes none of them while the crew writes.
    crew.run(writes.size(), [&writes](size_t i) {
      Write& write = writes[i];
      if (write.fd < 0) return;
      const std::string& bytes = write.entry->batch;
      const ssize_t n = ::send(write.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // NOTE: on a failure other than a full socket, Qt's write below meets
      // it again and reports it as the connection's error.
      if (n > 0) write.sent = static_cast<size_t>(n);
    });
    std::vector<ConnectionId> overCap;
    for (Write& write : writes) {
      Socket& entry = *write.entry;
      std::string bytes;
      bytes.swap(entry.batch);
      if (write.sent < bytes.size())
        entry.tcp->write(bytes.data() + write.sent, static_cast<qint64>(bytes.size() - write.sent));
      if (options.maxPendingSendBytes != 0 &&
          entry.tcp->bytesToWrite() > static_cast<qint64>(options.maxPendingSendBytes))
        overCap.push_back(write.connection);
    }
    // Closed last: a close removes its entry, which `writes` points into.
    for (ConnectionId connection : overCap)
      if (auto it = sockets.find(connection); it != sockets.end()) dropIfNotReading(it->second);
  }

  static size_t frameHeaderSize(const std::string& frame) {
    const int length = static_cast<unsigned char>(frame[1]) & 0x7F;
    return length == 127 ? 10 : length == 126 ? 4 : 2;
  }

  // QWebSocket keeps its TCP socket to itself; the server that made it
  // holds it as a child, found by the connection's endpoints.
  static QTcpSocket* tcpSocketOf(QWebSocketServer* server, const QWebSocket& socket) {
    for (QTcpSocket* tcp : server->findChildren<QTcpSocket*>()) {
      if (tcp->state() == QAbstractSocket::ConnectedState && tcp->peerPort() == socket.peerPort() &&
          tcp->localPort() == socket.localPort() && tcp->peerAddress() == socket.peerAddress())
        return tcp;
    }
    return nullptr;
  }


  QWebSocketServer* makeServer() {
    auto* server = new QWebSocketServer(QString(), QWebSocketServer::NonSecureMode, context);
    QObject::connect(server, &QWebSocketServer::originAuthenticationRequired, context,
                     [this](QWebSocketCorsAuthenticator* authenticator) {
                       std::optional<std::string> origin;
                       if (!authenticator->origin().isEmpty()) origin = authenticator->origin().toStdString();
                       const bool allowed = !options.acceptOrigin || options.acceptOrigin(origin);
                       authenticator->setAllowed(allowed);
                       if (!allowed && !stopping && handlers.onRefused) handlers.onRefused(origin);
                     });
    QObject::connect(server, &QWebSocketServer::newConnection, context, [this, server] { accept(server); });
    return server;
  }

  void listen() {
    QWebSocketServer* first = makeServer();
    const bool loopback = options.interfaces == WebSocketServerOptions::Interfaces::loopback;
    if (!first->listen(loopback ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::Any),
                       options.port)) {
      const std::string message = first->errorString().toStdString();
      delete first;
      if (handlers.onListenerState)
        handlers.onListenerState(ListenerEvent{ListenerEvent::Kind::failed, 0, message});
      return;
    }
    servers.push_back(first);
    const uint16_t port = first->serverPort();
    if (loopback) {
      // NOTE: best effort; a system without IPv6 loopback still serves IPv4.
      QWebSocketServer* second = makeServer();
      if (second->listen(QHostAddress(QHostAddress::LocalHostIPv6), port)) servers.push_back(second);
      else delete second;
    }
    if (handlers.onListenerState) handlers.onListenerState(ListenerEvent{ListenerEvent::Kind::ready, port, {}});
  }

  void accept(QWebSocketServer* server) {
    while (server->hasPendingConnections()) {
      QWebSocket* socket = server->nextPendingConnection();
      if (!socket) return;
      if (options.sameUserOnly && !heldByThisUser(*socket)) {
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
      Socket entry{socket, tcpSocketOf(server, *socket), {}, std::nullopt};
      // A frame goes out at once, as the peer waits for it, rather than
      // after the acknowledgement of the one before.
      if (entry.tcp) entry.tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      sockets[id] = std::move(entry);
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
      if (!stopping && handlers.onConnection) handlers.onConnection(id);
    }
  }

  // Closes a connection whose peer lets more than the cap wait to be sent;
  // its onClosed reports why.
  bool dropIfNotReading(Socket& entry) {
    if (options.maxPendingSendBytes == 0 ||
        entry.socket->bytesToWrite() <= static_cast<qint64>(options.maxPendingSendBytes))
      return false;
    if (!entry.error) entry.error = kNotReading;
    entry.socket->abort();
    return true;
  }

  bool heldByThisUser(const QWebSocket& socket) {
    const auto peer = TcpEndpoint::parse(socket.peerAddress().toString().toStdString(), socket.peerPort());
    const auto ours = TcpEndpoint::parse(socket.localAddress().toString().toStdString(), socket.localPort());
    std::optional<uint32_t> uid;
    if (peer && ours) uid = peerSocketOwner(*peer, *ours);
    if (uid && *uid == static_cast<uint32_t>(::getuid())) return true;
    if (!stopping && handlers.onPeerRefused)
      handlers.onPeerRefused(peer ? peer->description() : socket.peerAddress().toString().toStdString(), uid);
    return false;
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
    std::optional<std::string> error = std::move(it->second.error);
    it->second.socket->deleteLater();
    sockets.erase(it);
    if (!stopping && handlers.onClosed) handlers.onClosed(id, std::move(error));
  }

  void shutDown() {
    stopping = true;
    {
      std::lock_guard lock(outboxMutex);
      closing = true;
    }
    outboxWritten.notify_all();
    for (auto& [id, entry] : sockets) {
      QObject::disconnect(entry.socket, nullptr, context, nullptr);
      entry.socket->abort();
      delete entry.socket;
    }
    sockets.clear();
    for (QWebSocketServer* server : servers) {
      server->close();
      delete server;
    }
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
  impl_->thread.setObjectName(QString::fromStdString(threadName));
  impl_->context = new QObject();
  impl_->context->moveToThread(&impl_->thread);
  impl_->thread.start();
}

QtWebSocketServer::~QtWebSocketServer() {
  Impl* impl = impl_.get();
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
  impl_->enqueue(Impl::Outgoing{{connection}, textFrame(text), std::move(done)});
}

// The frame is built once, here, for every connection.
void QtWebSocketServer::sendToMany(const std::vector<ConnectionId>& connections, std::string text,
                                   std::function<void(ConnectionId, Status)> completion) {
  impl_->enqueue(Impl::Outgoing{connections, textFrame(text), std::move(completion)});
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
