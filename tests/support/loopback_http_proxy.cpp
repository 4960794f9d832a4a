#include "support/loopback_http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace voxlet::testing {
namespace {

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "127.0.0.1:8080", "localhost:8080" or "name.voxlet.test:8080" → the port,
// for hosts that reach loopback only (names under voxlet.test stand for remote
// hosts in tests, which only a proxy can reach).
std::optional<uint16_t> loopbackPort(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && !host.ends_with(".voxlet.test")) return std::nullopt;
  unsigned port = 0;
  const std::string_view text = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buffer[64 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

LoopbackHttpProxy::LoopbackHttpProxy() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("LoopbackHttpProxy");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpProxy::~LoopbackHttpProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connectionThreads_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listenFd_);
}

std::string LoopbackHttpProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackHttpProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return requestLines_;
}

void LoopbackHttpProxy::acceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    openSockets_.push_back(client);
    connectionThreads_.emplace_back([this, client] { serve(client); });
  }
}

void LoopbackHttpProxy::serve(int client) {
  int upstream = -1;
  auto done = [&] {
    std::lock_guard lock(mutex_);
    std::erase(openSockets_, client);
    std::erase(openSockets_, upstream);
    ::close(client);
    if (upstream >= 0) ::close(upstream);
  };
  // The request head, and whatever followed it in the same reads.
  std::string head;
  char buffer[16 * 1024];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 64 * 1024) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return done();
    head.append(buffer, static_cast<size_t>(n));
  }
  if (end == std::string::npos) return done();
  const std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requestLines_.push_back(requestLine);
  }
  const size_t firstSpace = requestLine.find(' ');
  const size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace <= firstSpace) return done();
  const std::string method = requestLine.substr(0, firstSpace);
  const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);

  auto refuse = [&] {
    const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(client, answer.data(), answer.size());
    done();
  };
  std::optional<uint16_t> port;
  std::string forwardHead;
  if (method == "CONNECT") {
    port = loopbackPort(target);
  } else if (target.starts_with("http://")) {
    const size_t pathStart = target.find('/', 7);
    port = loopbackPort(target.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7));
    // The origin server gets the origin form of the target.
    forwardHead = method + " " + (pathStart == std::string::npos ? "/" : target.substr(pathStart)) +
                  requestLine.substr(lastSpace) + head.substr(requestLine.size());
  }
  if (!port) return refuse();
  upstream = connectLoopback(*port);
  if (upstream < 0) return refuse();
  {
    std::lock_guard lock(mutex_);
    openSockets_.push_back(upstream);
  }
  if (method == "CONNECT") {
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!sendAll(client, answer.data(), answer.size())) return done();
  } else if (!sendAll(upstream, forwardHead.data(), forwardHead.size())) {
    return done();
  }
  if (!rest.empty() && !sendAll(upstream, rest.data(), rest.size())) return done();
  relay(client, upstream);
  done();
}

}  // namespace voxlet::testing
