#include "platform/linux/net/posix_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace voxlet {
namespace {

const char* kCancelledText = "Operation cancelled";

std::string errnoText(int error) { return std::strerror(error); }

// Takes the oldest queued OpenSSL error as text and clears the queue.
std::string takeSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

bool isAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct SendOp {
  std::string bytes;
  size_t offset = 0;
  Connection::SendCompletion completion;
};

struct ReceiveOp {
  size_t minimum = 1;
  size_t maximum = 1;
  std::string data;
  Connection::ReceiveCompletion completion;
};

// Shared between the handle and the connection thread. Members under `mutex`
// are touched by both; the rest only by the connection thread.
struct Core {
  ConnectionEndpoint endpoint;
  ConnectionSecurity security = ConnectionSecurity::plain;
  std::shared_ptr<ssl_ctx_st> context;
  int wakeFd = -1;

  std::mutex mutex;
  Connection::StateHandler stateHandler;  // fixed once started
  bool started = false;
  bool cancelRequested = false;
  bool finished = false;
  std::deque<SendOp> newSends;
  std::deque<ReceiveOp> newReceives;

  // Connection thread only.
  int fd = -1;
  SSL* ssl = nullptr;
  std::deque<SendOp> sends;
  std::deque<ReceiveOp> receives;

  ~Core() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }

  void drainWake() const {
    uint64_t value;
    [[maybe_unused]] auto got = ::read(wakeFd, &value, sizeof value);
  }

  bool isCancelRequested() {
    std::lock_guard lock(mutex);
    return cancelRequested;
  }

  // Moves newly queued operations into the thread's own queues.
  void takeNewOperations() {
    std::lock_guard lock(mutex);
    while (!newSends.empty()) {
      sends.push_back(std::move(newSends.front()));
      newSends.pop_front();
    }
    while (!newReceives.empty()) {
      receives.push_back(std::move(newReceives.front()));
      newReceives.pop_front();
    }
  }

  void notify(ConnectionState state, const Error* error = nullptr) {
    if (stateHandler) stateHandler(state, error);
  }

  // Waits until `fd` is ready for `events`. False when cancel() was called.
  bool waitFor(short events) {
    for (;;) {
      if (isCancelRequested()) return false;
      pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return !isCancelRequested();
      }
      if (fds[1].revents & POLLIN) drainWake();
      if (fds[0].revents) return !isCancelRequested();
    }
  }

  // Resolves, connects and shakes hands. Returns the failure, if any; a
  // cancel during these steps returns nothing and leaves `fd` closed.
  std::optional<Error> establish() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(endpoint.port);
    // NOTE: getaddrinfo cannot be interrupted; a cancel during a slow lookup
    // takes effect when it returns (the caller's time-out has long fired).
    int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      std::string reason = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
      return Error("Cannot resolve host " + endpoint.host + ": " + reason);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::string lastError = "no address found";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (isCancelRequested()) return std::nullopt;
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        lastError = errnoText(errno);
        continue;
      }
      int error = 0;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          if (!waitFor(POLLOUT)) return std::nullopt;
          socklen_t length = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
      }
      if (error == 0) break;
      lastError = errnoText(error);
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) return Error(lastError);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    if (security == ConnectionSecurity::tls) return handshake();
    return std::nullopt;
  }

  std::optional<Error> handshake() {
    ERR_clear_error();
    ssl = SSL_new(context.get());
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return Error("TLS setup failed: " + takeSslErrorText());
    if (isAddressLiteral(endpoint.host)) {
      // Address literals are checked against the certificate's IP entries; SNI
      // carries names only.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str()) != 1)
        return Error("TLS setup failed: " + takeSslErrorText());
    } else {
      if (SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) != 1 || SSL_set1_host(ssl, endpoint.host.c_str()) != 1)
        return Error("TLS setup failed: " + takeSslErrorText());
    }
    SSL_set_connect_state(ssl);
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl);
      if (rc == 1) return std::nullopt;
      int reason = SSL_get_error(ssl, rc);
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return std::nullopt;
        continue;
      }
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Error(std::string("TLS certificate verification failed: ") + X509_verify_cert_error_string(verify));
      }
      if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return Error("TLS handshake failed: " + (errno ? errnoText(errno) : std::string("connection closed by peer")));
      return Error("TLS handshake failed: " + takeSslErrorText());
    }
  }

  enum class IoOutcome { done, wouldBlockRead, wouldBlockWrite, endOfStream, failed };

  // One write attempt; `written` receives the bytes written.
  IoOutcome writeSome(const char* data, size_t size, size_t& written, std::string& error) {
    written = 0;
    if (!ssl) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        written = static_cast<size_t>(n);
        return IoOutcome::done;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoOutcome::wouldBlockWrite;
      error = errnoText(errno);
      return IoOutcome::failed;
    }
    ERR_clear_error();
    int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) {
      written = static_cast<size_t>(n);
      return IoOutcome::done;
    }
    return sslOutcome(n, error);
  }

  IoOutcome readSome(char* data, size_t size, size_t& got, std::string& error) {
    got = 0;
    if (!ssl) {
      ssize_t n = ::recv(fd, data, size, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return IoOutcome::done;
      }
      if (n == 0) return IoOutcome::endOfStream;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoOutcome::wouldBlockRead;
      error = errnoText(errno);
      return IoOutcome::failed;
    }
    ERR_clear_error();
    int n = SSL_read(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) {
      got = static_cast<size_t>(n);
      return IoOutcome::done;
    }
    return sslOutcome(n, error);
  }

  IoOutcome sslOutcome(int rc, std::string& error) {
    int reason = SSL_get_error(ssl, rc);
    switch (reason) {
      case SSL_ERROR_WANT_READ: return IoOutcome::wouldBlockRead;
      case SSL_ERROR_WANT_WRITE: return IoOutcome::wouldBlockWrite;
      case SSL_ERROR_ZERO_RETURN: return IoOutcome::endOfStream;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          error = errno ? errnoText(errno) : "connection closed without TLS close notification";
          return IoOutcome::failed;
        }
        [[fallthrough]];
      default:
        // An end of the TCP stream without close_notify lands here too: it is
        // reported as an error so a truncated answer can be told apart.
        error = "TLS error: " + takeSslErrorText();
        return IoOutcome::failed;
    }
  }

  // Serves sends and receives until cancel().
  void serve() {
    std::optional<std::string> writeError;
    std::optional<std::string> readError;
    bool endOfStream = false;
    std::string scratch(65536, '\0');
    for (;;) {
      takeNewOperations();
      if (isCancelRequested()) return;
      short events = 0;

      while (!sends.empty()) {
        SendOp& op = sends.front();
        if (writeError) {
          auto completion = std::move(op.completion);
          sends.pop_front();
          completion(Error(*writeError));
          continue;
        }
        if (op.offset == op.bytes.size()) {
          auto completion = std::move(op.completion);
          sends.pop_front();
          completion(std::nullopt);
          continue;
        }
        size_t written = 0;
        std::string error;
        auto outcome = writeSome(op.bytes.data() + op.offset, op.bytes.size() - op.offset, written, error);
        if (outcome == IoOutcome::done) {
          op.offset += written;
          continue;
        }
        if (outcome == IoOutcome::wouldBlockRead) { events |= POLLIN; break; }
        if (outcome == IoOutcome::wouldBlockWrite) { events |= POLLOUT; break; }
        writeError = outcome == IoOutcome::endOfStream ? std::string("Connection closed by peer") : error;
      }

      while (!receives.empty()) {
        ReceiveOp& op = receives.front();
        if (endOfStream || readError) {
          auto op2 = std::move(op);
          receives.pop_front();
          op2.completion(std::move(op2.data), endOfStream,
                         readError ? std::optional<Error>(Error(*readError)) : std::nullopt);
          continue;
        }
        size_t room = std::min(op.maximum - op.data.size(), scratch.size());
        size_t got = 0;
        std::string error;
        auto outcome = readSome(scratch.data(), room, got, error);
        if (outcome == IoOutcome::done) {
          op.data.append(scratch.data(), got);
          if (op.data.size() >= op.minimum) {
            auto op2 = std::move(op);
            receives.pop_front();
            op2.completion(std::move(op2.data), false, std::nullopt);
          }
          continue;
        }
        if (outcome == IoOutcome::wouldBlockRead) { events |= POLLIN; break; }
        if (outcome == IoOutcome::wouldBlockWrite) { events |= POLLOUT; break; }
        if (outcome == IoOutcome::endOfStream) endOfStream = true;
        else readError = error;
      }

      if (isCancelRequested()) return;
      pollfd fds[2] = {{events ? fd : -1, events, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) drainWake();
    }
  }

  // After a failure: fails every operation until cancel().
  void serveFailed(const Error& failure) {
    for (;;) {
      takeNewOperations();
      failPending(failure);
      if (isCancelRequested()) return;
      pollfd wakeOnly{wakeFd, POLLIN, 0};
      if (::poll(&wakeOnly, 1, -1) < 0 && errno != EINTR) return;
      drainWake();
    }
  }

  void failPending(const Error& error) {
    while (!sends.empty()) {
      auto op = std::move(sends.front());
      sends.pop_front();
      op.completion(error);
    }
    while (!receives.empty()) {
      auto op = std::move(receives.front());
      receives.pop_front();
      op.completion(std::move(op.data), false, error);
    }
  }

  // Ends the connection: later operations fail at once (on a thread of their
  // own), pending ones fail now, then `cancelled` is the last callback.
  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    takeNewOperations();
    failPending(Error(kCancelledText));
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    notify(ConnectionState::cancelled);
    stateHandler = nullptr;
  }

  static void run(std::shared_ptr<Core> core) {
    // Signals belong to the main thread; a write to a closed TLS socket must
    // give EPIPE here rather than kill the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    core->notify(ConnectionState::preparing);
    if (core->wakeFd < 0) {
      // Without its wake-up channel the thread could not be stopped later.
      Error failure("Cannot create an event descriptor");
      core->notify(ConnectionState::failed, &failure);
      core->finish();
      return;
    }
    auto failure = core->establish();
    if (!core->isCancelRequested()) {
      if (failure) {
        core->notify(ConnectionState::failed, &*failure);
        core->serveFailed(*failure);
      } else {
        core->notify(ConnectionState::ready);
        core->serve();
      }
    }
    core->finish();
    ERR_clear_error();
  }
};

// Completes an operation given after the connection ended, off the caller's
// thread as the callback rules promise.
void completeLater(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

class PosixConnection final : public Connection {
 public:
  PosixConnection(ConnectionEndpoint endpoint, ConnectionSecurity security, std::shared_ptr<ssl_ctx_st> context)
      : core_(std::make_shared<Core>()) {
    core_->endpoint = std::move(endpoint);
    core_->security = security;
    core_->context = std::move(context);
    core_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~PosixConnection() override { cancel(); }

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(core_->mutex);
    if (!core_->started) core_->stateHandler = std::move(handler);
  }

  void start() override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->started || core_->cancelRequested) return;
      core_->started = true;
    }
    std::thread(&Core::run, core_).detach();
  }

  void send(std::string bytes, SendCompletion completion) override {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->finished && !(core_->cancelRequested && !core_->started)) {
        core_->newSends.push_back(SendOp{std::move(bytes), 0, std::move(completion)});
        core_->wake();
        return;
      }
    }
    completeLater([completion = std::move(completion)] { completion(Error(kCancelledText)); });
  }

  void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override {
    minimum = std::max<size_t>(minimum, 1);
    maximum = std::max(maximum, minimum);
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->finished && !(core_->cancelRequested && !core_->started)) {
        core_->newReceives.push_back(ReceiveOp{minimum, maximum, {}, std::move(completion)});
        core_->wake();
        return;
      }
    }
    completeLater([completion = std::move(completion)] { completion({}, false, Error(kCancelledText)); });
  }

  void cancel() override {
    std::deque<SendOp> orphanSends;
    std::deque<ReceiveOp> orphanReceives;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->cancelRequested) return;
      core_->cancelRequested = true;
      if (core_->started) {
        core_->wake();
        return;
      }
      // Never started: no thread will run the callbacks.
      orphanSends.swap(core_->newSends);
      orphanReceives.swap(core_->newReceives);
      core_->stateHandler = nullptr;
    }
    if (orphanSends.empty() && orphanReceives.empty()) return;
    completeLater([sends = std::move(orphanSends), receives = std::move(orphanReceives)]() mutable {
      for (auto& op : sends) op.completion(Error(kCancelledText));
      for (auto& op : receives) op.completion({}, false, Error(kCancelledText));
    });
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<PosixConnectionFactory>> PosixConnectionFactory::create(TlsTrust trust) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) return Error("Cannot create the TLS context: " + takeSslErrorText());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (trust.caFile) {
    if (SSL_CTX_load_verify_locations(context.get(), trust.caFile->c_str(), nullptr) != 1)
      return Error("Cannot load the certificate authorities from " + trust.caFile->string() + ": " + takeSslErrorText());
  } else if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
    return Error("Cannot load the system trust store: " + takeSslErrorText());
  }
  return std::unique_ptr<PosixConnectionFactory>(new PosixConnectionFactory(std::move(context)));
}

PosixConnectionFactory::PosixConnectionFactory(std::shared_ptr<ssl_ctx_st> context) : context_(std::move(context)) {}

std::shared_ptr<Connection> PosixConnectionFactory::makeConnection(ConnectionEndpoint endpoint, ConnectionSecurity security) {
  return std::make_shared<PosixConnection>(std::move(endpoint), security, context_);
}

}  // namespace voxlet
