#include "platform/linux/net/qt_websocket_client.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>

#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/qt_core_application.h"
#include "platform/linux/qt_worker_thread.h"

namespace voxlet {

// Everything but the constructor and destructor's hand-offs runs on `thread`.
struct QtWebSocketClient::Impl : QtWorkerThread {  // `context` is the socket's parent
  WebSocketClientOptions options;
  Handlers handlers;
  QList<QSslCertificate> authorities;
  QWebSocket* socket = nullptr;
  bool opened = false;
  bool ended = false;
  bool stopping = false;
  std::optional<std::string> lastError;
  // Texts sent before the handshake completed, sent once it has.
  std::vector<std::pair<std::string, std::function<void(Status)>>> queued;

  void start() {
    socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, context);
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(options.maxIncomingMessageSize));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(options.maxIncomingMessageSize));
    const QUrl url(QString::fromStdString(options.url));
    if (url.scheme() == QLatin1String("wss")) {
      QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
      tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
      if (options.trustedCertificates) tls.setCaCertificates(authorities);
      socket->setSslConfiguration(tls);
    }
    QObject::connect(socket, &QWebSocket::connected, context, [this] {
      opened = true;
      if (!stopping && !ended && handlers.onOpen) handlers.onOpen();
      for (auto& [text, completion] : std::exchange(queued, {})) write(text, completion);
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, context, [this](const QString& message) {
      const QByteArray bytes = message.toUtf8();
      deliver(std::string(bytes.constData(), static_cast<size_t>(bytes.size())), false);
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, context, [this](const QByteArray& bytes) {
      deliver(std::string(bytes.constData(), static_cast<size_t>(bytes.size())), true);
    });
    // Qt reports a failure as a state change and an error, in either order:
    // both only note what happened, and the outcome is settled once both ran.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context,
                     [this](QAbstractSocket::SocketError code) {
                       if (code != QAbstractSocket::RemoteHostClosedError && !lastError)
                         lastError = socket->errorString().toStdString();
                       settleLater();
                     });
    QObject::connect(socket, &QWebSocket::disconnected, context, [this] { settleLater(); });
    QObject::connect(socket, &QWebSocket::pong, context, [this](quint64, const QByteArray&) {
      if (!stopping && !ended && handlers.onPong) handlers.onPong();
    });
    socket->open(url);
  }

  void settleLater() {
    QMetaObject::invokeMethod(context, [this] { settle(); }, Qt::QueuedConnection);
  }

  void settle() {
    if (ended || !socket) return;
    if (lastError) return end(Closure{1006, lastError});
    if (socket->state() != QAbstractSocket::UnconnectedState) return;
    if (!opened) return end(Closure{1006, std::string("The connection could not be made.")});
    end(Closure{static_cast<int>(socket->closeCode()), std::nullopt});
  }

  void deliver(std::string bytes, bool binary) {
    if (!stopping && !ended && handlers.onMessage) handlers.onMessage(std::move(bytes), binary);
  }

  void write(const std::string& text, const std::function<void(Status)>& completion) {
    if (!socket || !opened || ended || !socket->isValid()) {
      if (completion) completion(Status(Error("The connection is not open.")));
      return;
    }
    const qint64 written = socket->sendTextMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (!completion) return;
    if (written < 0 || (written == 0 && !text.empty())) completion(Status(Error(socket->errorString().toStdString())));
    else completion(Status::success());
  }

  void end(Closure closure) {
    if (ended) return;
    ended = true;
    for (auto& [text, completion] : std::exchange(queued, {}))
      if (completion && !stopping) completion(Status(Error("The connection is not open.")));
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) socket->abort();
    if (!stopping && handlers.onClosed) handlers.onClosed(std::move(closure));
  }

  void shutDown() {
    stopping = true;
    if (socket) {
      QObject::disconnect(socket, nullptr, context, nullptr);
      socket->abort();
      delete socket;
      socket = nullptr;
    }
    delete context;
    context = nullptr;
  }
};

QtWebSocketClient::QtWebSocketClient(WebSocketClientOptions options, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  ensureCoreApplication();
  impl_->options = std::move(options);
  impl_->handlers = std::move(handlers);
  impl_->thread.setObjectName(QStringLiteral("voxlet.websocket-client"));
  impl_->context = new QObject();
  impl_->context->moveToThread(&impl_->thread);
  impl_->thread.start();
}

QtWebSocketClient::~QtWebSocketClient() {
  Impl* impl = impl_.get();
  impl_->runBlocking([impl] { impl->shutDown(); });
  impl_->thread.quit();
  impl_->thread.wait();
}

void QtWebSocketClient::open() {
  Impl* impl = impl_.get();
  impl_->post([impl] {
    if (!impl->socket && !impl->stopping) impl->start();
  });
}

void QtWebSocketClient::sendText(std::string text, std::function<void(Status)> completion) {
  Impl* impl = impl_.get();
  impl_->post([impl, text = std::move(text), completion = std::move(completion)]() mutable {
    if (impl->socket && !impl->opened && !impl->ended) impl->queued.emplace_back(std::move(text), std::move(completion));
    else impl->write(text, completion);
  });
}

void QtWebSocketClient::ping() {
  Impl* impl = impl_.get();
  impl_->post([impl] {
    if (impl->socket && impl->opened && !impl->ended && impl->socket->isValid()) impl->socket->ping();
  });
}

void QtWebSocketClient::abort() {
  Impl* impl = impl_.get();
  impl_->post([impl] {
    if (impl->socket) impl->end(Closure{1006, std::string("The connection was aborted.")});
  });
}

WebSocketClientFactory QtWebSocketClient::factory() {
  return [](WebSocketClientOptions options, Handlers handlers) -> Result<std::unique_ptr<WebSocketClient>> {
    QList<QSslCertificate> authorities;
    if (options.trustedCertificates) {
      authorities = QSslCertificate::fromPath(QString::fromStdString(options.trustedCertificates->string()));
      if (authorities.isEmpty())
        return Error("Cannot read the trusted certificates in " + options.trustedCertificates->string());
    }
    auto client = std::make_unique<QtWebSocketClient>(std::move(options), std::move(handlers));
    client->impl_->authorities = std::move(authorities);
    return std::unique_ptr<WebSocketClient>(std::move(client));
  };
}

}  // namespace voxlet
