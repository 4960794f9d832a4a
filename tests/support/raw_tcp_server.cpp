#include "support/raw_tcp_server.h"

#include <arpa/inet.h>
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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>

namespace voxlet::testing {

ConnectionScript& ConnectionScript::readRequest() {
  steps_.push_back({Step::Kind::readRequest, {}});
  return *this;
}
ConnectionScript& ConnectionScript::send(std::string bytes) {
  steps_.push_back({Step::Kind::send, std::move(bytes)});
  return *this;
}
ConnectionScript& ConnectionScript::close() {
  steps_.push_back({Step::Kind::close, {}});
  return *this;
}
ConnectionScript& ConnectionScript::reset() {
  steps_.push_back({Step::Kind::reset, {}});
  return *this;
}
ConnectionScript& ConnectionScript::answerEachRequest(std::string response) {
  steps_.push_back({Step::Kind::answerEachRequest, std::move(response)});
  return *this;
}

ConnectionScript& ConnectionScript::holdOpen() {
  steps_.push_back({Step::Kind::holdOpen, {}});
  return *this;
}

ConnectionScript ConnectionScript::answer(std::string response) {
  ConnectionScript script;
  script.readRequest().send(std::move(response)).close();
  return script;
}

std::string ConnectionScript::httpResponse(int status, std::string_view reason, std::string_view body,
                                           std::string_view contentType) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string ConnectionScript::httpKeepAliveResponse(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

struct RawTcpServer::Shared {
  std::mutex mutex;
  std::condition_variable recorded;
  bool stopping = false;
  int listenFd = -1;
  int stopFd = -1;
  SSL_CTX* tls = nullptr;
  std::deque<ConnectionScript> scripts;
  ConnectionScript defaultScript = ConnectionScript::answer(ConnectionScript::httpResponse(200, "OK", "{}"));
  std::map<std::pair<size_t, size_t>, std::string> requests;  // (connection, request)
  std::set<int> openFds;
  size_t accepted = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;

  ~Shared() {
    if (tls) SSL_CTX_free(tls);
    if (listenFd >= 0) ::close(listenFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

namespace {

// Blocking I/O over a plain or TLS socket.
struct Stream {
  int fd;
  SSL* ssl;

  long read(char* buffer, size_t size) {
    if (ssl) {
      int n = SSL_read(ssl, buffer, static_cast<int>(size));
      return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return ::recv(fd, buffer, size, 0);
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                   : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

size_t declaredLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

std::string readHttpRequest(Stream& stream) {
  std::string data;
  char buffer[65536];
  size_t headEnd = std::string::npos;
  while (true) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) headEnd += 4;
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + declaredLength(data.substr(0, headEnd))) break;
    long n = stream.read(buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

RawTcpServer::RawTcpServer(std::optional<TlsFiles> tls) : shared_(std::make_shared<Shared>()) {
  if (tls) {
    shared_->tls = SSL_CTX_new(TLS_server_method());
    if (!shared_->tls || SSL_CTX_use_certificate_chain_file(shared_->tls, tls->certificateChain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(shared_->tls, tls->privateKey.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("RawTcpServer: cannot load the TLS certificate");
  }
  shared_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  shared_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (shared_->listenFd < 0 || shared_->stopFd < 0) throw std::runtime_error("RawTcpServer: socket failed");
  int one = 1;
  ::setsockopt(shared_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(shared_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(shared_->listenFd, 128) != 0)
    throw std::runtime_error("RawTcpServer: bind/listen failed");
  socklen_t length = sizeof address;
  ::getsockname(shared_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawTcpServer::~RawTcpServer() { stop(); }

std::string RawTcpServer::url(std::string_view path, std::string_view host) const {
  return std::string(shared_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

void RawTcpServer::enqueue(ConnectionScript script) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts.push_back(std::move(script));
}

void RawTcpServer::setDefaultScript(ConnectionScript script) {
  std::lock_guard lock(shared_->mutex);
  shared_->defaultScript = std::move(script);
}

std::vector<std::string> RawTcpServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& [index, request] : shared_->requests) out.push_back(request);
  return out;
}

bool RawTcpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->recorded.wait_for(lock, limit, [&] { return shared_->requests.size() >= count; });
}

size_t RawTcpServer::connectionCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->accepted;
}

void RawTcpServer::stop() {
  std::vector<Shared::Worker> workers;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
    for (int fd : shared_->openFds) ::shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(shared_->stopFd, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(shared_->mutex);
    workers.swap(shared_->workers);
  }
  for (auto& w : workers) w.thread.join();
}

void RawTcpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{shared_->listenFd, POLLIN, 0}, {shared_->stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(shared_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) {
      ::close(fd);
      return;
    }
    // Reap finished workers so long runs (benchmarks) do not pile up threads.
    auto& workers = shared_->workers;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    ConnectionScript script = shared_->defaultScript;
    if (!shared_->scripts.empty()) {
      script = std::move(shared_->scripts.front());
      shared_->scripts.pop_front();
    }
    size_t index = shared_->accepted++;
    shared_->openFds.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([shared = shared_, fd, script = std::move(script), index, done] {
                         serve(shared, fd, script, index);
                         done->store(true);
                       }),
                       done});
  }
}

void RawTcpServer::serve(std::shared_ptr<Shared> shared, int fd, ConnectionScript script, size_t index) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  auto closeFd = [&](bool abortive) {
    {
      std::lock_guard lock(shared->mutex);
      shared->openFds.erase(fd);
    }
    if (abortive) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
  };

  SSL* ssl = nullptr;
  if (shared->tls) {
    ssl = SSL_new(shared->tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      closeFd(false);
      return;
    }
  }
  Stream stream{fd, ssl};
  bool abortive = false;
  for (const auto& step : script.steps()) {
    bool last = false;
    switch (step.kind) {
      case ConnectionScript::Step::Kind::readRequest: {
        std::string request = readHttpRequest(stream);
        std::lock_guard lock(shared->mutex);
        shared->requests[{index, 0}] = std::move(request);
        shared->recorded.notify_all();
        break;
      }
      case ConnectionScript::Step::Kind::send:
        stream.writeAll(step.bytes);
        break;
      case ConnectionScript::Step::Kind::close:
        last = true;
        break;
      case ConnectionScript::Step::Kind::reset:
        abortive = true;
        last = true;
        break;
      case ConnectionScript::Step::Kind::answerEachRequest: {
        for (size_t sequence = 0;; ++sequence) {
          std::string request = readHttpRequest(stream);
          if (request.empty()) break;
          {
            std::lock_guard lock(shared->mutex);
            shared->requests[{index, sequence}] = std::move(request);
            shared->recorded.notify_all();
          }
          if (!stream.writeAll(step.bytes)) break;
        }
        last = true;
        break;
      }
      case ConnectionScript::Step::Kind::holdOpen: {
        char buffer[4096];
        while (stream.read(buffer, sizeof buffer) > 0) {
        }
        last = true;
        break;
      }
    }
    if (last) break;
  }
  if (ssl) {
    if (!abortive) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  closeFd(abortive);
}

}  // namespace voxlet::testing
