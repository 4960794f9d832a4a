#include "platform/linux/net/qt_url_session.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/linux/qt_core_application.h"
#include "platform/linux/qt_worker_thread.h"

namespace voxlet {

namespace {

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Error errorFor(QNetworkReply::NetworkError code, const QString& text) {
  switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyConnectionRefusedError:
      return urlError(kUrlErrorCannotConnect, "Could not connect to the server. (" + text.toStdString() + ")");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return urlError(kUrlErrorConnectionLost, "The network connection was lost. (" + text.toStdString() + ")");
    case QNetworkReply::TimeoutError:
      return urlError(kUrlErrorTimedOut, "The request timed out.");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
      return urlError(kUrlErrorTooManyRedirects, "The redirect could not be followed. (" + text.toStdString() + ")");
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
      return urlError(kUrlErrorBadServerResponse, "The server's response was malformed. (" + text.toStdString() + ")");
    default:
      return urlError(kUrlErrorUnknown, text.toStdString());
  }
}

}  // namespace

// One request. Everything but `cancel` runs on the session thread.
class QtDataTask final : public UrlSessionTask, public std::enable_shared_from_this<QtDataTask> {
 public:
  QtDataTask(std::weak_ptr<QtUrlSession::Impl> session, DataTaskHandlers handlers)
      : session_(std::move(session)), handlers_(std::move(handlers)) {}

  void cancel() override;

  void start(QNetworkAccessManager* manager, const UrlRequest& request, const UrlSessionConfiguration& configuration);
  void abortFromSession() { finishWith(Status(urlError(kUrlErrorCancelled, "cancelled")), true); }

 private:
  enum class Ending { none, cancelled, timedOut, refused };
  bool deliverResponse();
  void onReadyRead();
  void onFinished();
  void finishWith(const Status& status, bool abortReply);

  std::weak_ptr<QtUrlSession::Impl> session_;
  DataTaskHandlers handlers_;
  std::atomic<bool> completed_{false};
  // Session-thread state:
  QNetworkReply* reply_ = nullptr;
  QTimer* idleTimer_ = nullptr;
  QTimer* resourceTimer_ = nullptr;
  bool responseDelivered_ = false;
  bool errorAnswer_ = false;
  Ending ending_ = Ending::none;
};

struct QtUrlSession::Impl : QtWorkerThread, std::enable_shared_from_this<QtUrlSession::Impl> {
  UrlSessionConfiguration configuration;
  QNetworkAccessManager* manager = nullptr;
  std::mutex mutex;
  std::set<std::shared_ptr<QtDataTask>> running;  // guarded by mutex
  bool invalidated = false;                        // guarded by mutex

  void forget(const std::shared_ptr<QtDataTask>& task) {
    std::lock_guard lock(mutex);
    running.erase(task);
  }
};

void QtDataTask::start(QNetworkAccessManager* manager, const UrlRequest& request,
                       const UrlSessionConfiguration& configuration) {
  const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https")) {
    finishWith(Status(urlError(kUrlErrorBadUrl, "unsupported URL: " + request.url)), false);
    return;
  }
  QNetworkRequest qrequest(url);
  qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  qrequest.setMaximumRedirectsAllowed(configuration.maximumRedirects);
  // Byte ranges must reach the file as they are; no transparent decompression.
  qrequest.setRawHeader("Accept-Encoding", "identity");
  for (const auto& [name, value] : request.headers)
    qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

  const QByteArray body = QByteArray::fromStdString(request.body);
  reply_ = manager->sendCustomRequest(qrequest, QByteArray::fromStdString(request.method), body);
  // FIXME: Qt's HTTP backend ignores the read buffer size, so nothing slows
  // the socket when this thread or the disk falls behind, and unread body
  // piles up in memory (hundreds of MB on a loaded machine for a 1 GB file).
  // Reading the body through our own socket client would give TCP back-pressure.
  reply_->setReadBufferSize(1 << 20);

  auto self = shared_from_this();
  idleTimer_ = new QTimer(reply_);
  idleTimer_->setSingleShot(true);
  idleTimer_->setInterval(static_cast<int>(std::min<int64_t>(millis(request.timeout.value_or(configuration.requestTimeout)), INT32_MAX)));
  QObject::connect(idleTimer_, &QTimer::timeout, reply_, [self] {
    self->ending_ = Ending::timedOut;
    if (self->reply_) self->reply_->abort();
  });
  resourceTimer_ = new QTimer(reply_);
  resourceTimer_->setSingleShot(true);
  resourceTimer_->setInterval(static_cast<int>(std::min<int64_t>(millis(configuration.resourceTimeout), INT32_MAX)));
  QObject::connect(resourceTimer_, &QTimer::timeout, reply_, [self] {
    self->ending_ = Ending::timedOut;
    if (self->reply_) self->reply_->abort();
  });
  QObject::connect(reply_, &QNetworkReply::metaDataChanged, reply_, [self] { self->idleTimer_->start(); });
  QObject::connect(reply_, &QNetworkReply::readyRead, reply_, [self] { self->onReadyRead(); });
  QObject::connect(reply_, &QNetworkReply::finished, reply_, [self] { self->onFinished(); });
  idleTimer_->start();
  resourceTimer_->start();
}

bool QtDataTask::deliverResponse() {
  if (responseDelivered_) return true;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return false;
  UrlResponse response;
  response.statusCode = status.toInt();
  response.url = reply_->url().toString().toStdString();
  for (const auto& [name, value] : reply_->rawHeaderPairs())
    response.headers.emplace_back(name.toStdString(), value.toStdString());
  const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
  if (length.isValid()) response.expectedContentLength = length.toLongLong();
  responseDelivered_ = true;
  if (handlers_.onResponse && handlers_.onResponse(response) == ResponseDisposition::cancel) {
    ending_ = Ending::refused;
    // Qt flags an error status itself; aborting such a reply as well makes
    // it report a second error.
    if (reply_->error() != QNetworkReply::NoError || response.statusCode >= 400) {
      errorAnswer_ = true;
      finishWith(Status(urlError(kUrlErrorCancelled, "cancelled")), false);
    } else {
      reply_->abort();
    }
    return false;
  }
  return true;
}

void QtDataTask::onReadyRead() {
  if (completed_.load() || !reply_) return;
  idleTimer_->start();
  if (!deliverResponse()) return;
  char buffer[256 * 1024];
  while (reply_ && !completed_.load()) {
    const qint64 n = reply_->read(buffer, sizeof buffer);
    if (n <= 0) break;
    if (handlers_.onData && !handlers_.onData(std::string_view(buffer, static_cast<size_t>(n)))) {
      ending_ = Ending::refused;
      reply_->abort();
      return;
    }
  }
}

void QtDataTask::onFinished() {
  if (completed_.load() || !reply_) return;
  const auto error = reply_->error();
  if (ending_ == Ending::none && error == QNetworkReply::NoError) onReadyRead();
  if (completed_.load() || !reply_) return;
  switch (ending_) {
    case Ending::cancelled:
    case Ending::refused:
      finishWith(Status(urlError(kUrlErrorCancelled, "cancelled")), false);
      return;
    case Ending::timedOut:
      finishWith(Status(urlError(kUrlErrorTimedOut, "The request timed out.")), false);
      return;
    case Ending::none:
      break;
  }
  // An HTTP status, whatever it is, is an answer; only a transport failure
  // (codes below 100 in Qt's list) fails the task.
  const bool haveStatus = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
  if (error == QNetworkReply::OperationCanceledError) {
    finishWith(Status(urlError(kUrlErrorCancelled, "cancelled")), false);
  } else if (error != QNetworkReply::NoError && (!haveStatus || error < 100)) {
    finishWith(Status(errorFor(error, reply_->errorString())), false);
  } else if (!deliverResponse()) {
    finishWith(Status(urlError(ending_ == Ending::refused ? kUrlErrorCancelled : kUrlErrorBadServerResponse,
                               ending_ == Ending::refused ? "cancelled" : "The server sent no HTTP response")),
               false);
  } else {
    finishWith(Status::success(), false);
  }
}

void QtDataTask::finishWith(const Status& status, bool abortReply) {
  if (completed_.exchange(true)) return;
  QNetworkReply* reply = std::exchange(reply_, nullptr);
  if (reply) {
    if (idleTimer_) idleTimer_->stop();
    if (resourceTimer_) resourceTimer_->stop();
    reply->disconnect();
    if (abortReply) reply->abort();
    if (reply->isFinished() || !errorAnswer_) {
      reply->deleteLater();
    } else {
      // An error answer Qt has flagged itself: aborting or deleting it now
      // makes Qt report a second error; its small body is left to finish.
      reply->setReadBufferSize(0);
      QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }
  }
  auto onComplete = std::move(handlers_.onComplete);
  handlers_ = {};
  if (auto session = session_.lock()) session->forget(shared_from_this());
  if (onComplete) onComplete(status);
}

void QtDataTask::cancel() {
  if (completed_.load()) return;
  auto session = session_.lock();
  if (!session) return;
  std::weak_ptr<QtDataTask> weak = weak_from_this();
  session->post([weak] {
    auto self = weak.lock();
    if (!self || self->completed_.load()) return;
    if (self->reply_) {
      self->ending_ = Ending::cancelled;
      self->reply_->abort();  // finished runs inside abort()
    }
    self->finishWith(Status(urlError(kUrlErrorCancelled, "cancelled")), false);
  });
}

QtUrlSession::QtUrlSession(UrlSessionConfiguration configuration) : impl_(std::make_shared<Impl>()) {
  ensureCoreApplication();
  impl_->configuration = configuration;
  impl_->thread.setObjectName("voxlet.url-session");
  impl_->context = new QObject();
  impl_->context->moveToThread(&impl_->thread);
  impl_->thread.start();
  Impl* impl = impl_.get();
  impl_->runBlocking([impl] { impl->manager = new QNetworkAccessManager(); });
}

QtUrlSession::~QtUrlSession() {
  invalidateAndCancel();
  Impl* impl = impl_.get();
  impl_->runBlocking([impl] {
    delete impl->manager;
    impl->manager = nullptr;
    delete impl->context;
    impl->context = nullptr;
  });
  impl_->thread.quit();
  impl_->thread.wait();
}

std::shared_ptr<UrlSessionTask> QtUrlSession::dataTask(UrlRequest request, DataTaskHandlers handlers) {
  auto task = std::make_shared<QtDataTask>(impl_, std::move(handlers));
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->invalidated) impl_->running.insert(task);
  }
  std::weak_ptr<Impl> weakImpl = impl_;
  impl_->post([weakImpl, task, request = std::move(request)] {
    auto impl = weakImpl.lock();
    bool invalidated = true;
    if (impl) {
      std::lock_guard lock(impl->mutex);
      invalidated = impl->invalidated;
    }
    if (invalidated || !impl->manager) task->abortFromSession();
    else task->start(impl->manager, request, impl->configuration);
  });
  return task;
}

void QtUrlSession::invalidateAndCancel() {
  std::set<std::shared_ptr<QtDataTask>> tasks;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->invalidated = true;
    tasks = impl_->running;
  }
  impl_->runBlocking([tasks] {
    for (const auto& task : tasks) task->abortFromSession();
  });
}

UrlSessionFactory QtUrlSession::factory() {
  return [](const UrlSessionConfiguration& configuration) -> std::unique_ptr<UrlSession> {
    return std::make_unique<QtUrlSession>(configuration);
  };
}

}  // namespace voxlet
