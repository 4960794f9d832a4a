#include "platform/linux/net/qt_websocket_server.h"

#include <QHostAddress>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <map>

#include <unistd.h>

#include "platform/linux/qt_core_application.h"
#include "platform/linux/qt_worker_thread.h"
#include "platform/net/socket_owner.h"

namespace voxlet {

namespace {
std::atomic<WebSocketServer::ConnectionId> gNextConnectionId{1};
constexpr const char* kNotReading = "The peer stopped reading.";
}  // namespace

// Everything but the constructor and destructor's hand-offs runs on `thread`.
struct QtWebSocketServer::Impl : QtWorkerThread {  // `context` is the servers' parent
  WebSocketServerOptions options;
  Handlers handlers;
  std::vector<QWebSocketServer*> servers;
  struct Socket {
    QWebSocket* socket = nullptr;
    std::optional<std::string> error;
  };
  std::map<ConnectionId, Socket> sockets;
  bool stopping = false;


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
      sockets[id] = Socket{socket, std::nullopt};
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
  Impl* impl = impl_.get();
  impl_->post([impl, connection, text = std::move(text), completion = std::move(completion)] {
    auto it = impl->sockets.find(connection);
    if (it == impl->sockets.end() || !it->second.socket->isValid()) {
      if (completion) completion(Status(Error("The connection is closed.")));
      return;
    }
    if (impl->dropIfNotReading(it->second)) {
      if (completion) completion(Status(Error(kNotReading)));
      return;
    }
    QWebSocket* socket = it->second.socket;
    const qint64 written = socket->sendTextMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (!completion) return;
    if (written < 0 || (written == 0 && !text.empty())) completion(Status(Error(socket->errorString().toStdString())));
    else completion(Status::success());
  });
}

// One hand-off and one conversion for every connection.
void QtWebSocketServer::sendToMany(const std::vector<ConnectionId>& connections, std::string text,
                                   std::function<void(ConnectionId, Status)> completion) {
  Impl* impl = impl_.get();
  impl_->post([impl, connections, text = std::move(text), completion = std::move(completion)] {
    const QString message = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (ConnectionId connection : connections) {
      auto it = impl->sockets.find(connection);
      if (it == impl->sockets.end() || !it->second.socket->isValid()) {
        if (completion) completion(connection, Status(Error("The connection is closed.")));
        continue;
      }
      if (impl->dropIfNotReading(it->second)) {
        if (completion) completion(connection, Status(Error(kNotReading)));
        continue;
      }
      QWebSocket* socket = it->second.socket;
      const qint64 written = socket->sendTextMessage(message);
      if (!completion) continue;
      if (written < 0 || (written == 0 && !text.empty()))
        completion(connection, Status(Error(socket->errorString().toStdString())));
      else completion(connection, Status::success());
    }
  });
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
