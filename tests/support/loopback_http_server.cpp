#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace voxlet::testing {

namespace {
// A table of pseudo-random bytes whose length is prime, so no chunk boundary
// lines up with it; each pass over it is XORed with a different value.
constexpr int64_t kPatternPeriod = 1'048'573;

const std::vector<char>& patternTable() {
  static const std::vector<char> table = [] {
    std::vector<char> t(static_cast<size_t>(kPatternPeriod));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return t;
  }();
  return table;
}
}  // namespace

char patternByte(int64_t offset) {
  return static_cast<char>(patternTable()[static_cast<size_t>(offset % kPatternPeriod)] ^
                           static_cast<char>((offset / kPatternPeriod) * 131));
}

void fillPattern(int64_t offset, char* out, size_t length) {
  const auto& table = patternTable();
  while (length > 0) {
    const int64_t at = offset % kPatternPeriod;
    const size_t n = std::min(length, static_cast<size_t>(kPatternPeriod - at));
    const auto mask = static_cast<char>((offset / kPatternPeriod) * 131);
    const char* from = table.data() + at;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(from[i] ^ mask);
    out += n;
    offset += static_cast<int64_t>(n);
    length -= n;
  }
}

std::string patternBytes(int64_t offset, int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  fillPattern(offset, out.data(), out.size());
  return out;
}

LoopbackHttpServer::Route LoopbackHttpServer::Route::bytes(std::string data, std::string contentType) {
  Route r;
  r.body = std::make_shared<const std::string>(std::move(data));
  r.contentType = std::move(contentType);
  return r;
}

LoopbackHttpServer::Route LoopbackHttpServer::Route::pattern(int64_t size) {
  Route r;
  r.patternSize = size;
  return r;
}

LoopbackHttpServer::Route LoopbackHttpServer::Route::redirect(std::string location, int status) {
  Route r;
  r.redirectTo = std::move(location);
  r.redirectStatus = status;
  r.body = std::make_shared<const std::string>();
  return r;
}

std::optional<std::string> LoopbackHttpServer::RequestRecord::range() const {
  auto it = headers.find("range");
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

LoopbackHttpServer::LoopbackHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    std::fprintf(stderr, "LoopbackHttpServer: cannot listen: %s\n", std::strerror(errno));
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_.store(true);
  ::shutdown(listenFd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
  }
  paceChanged_.notify_all();
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads = std::move(connectionThreads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::string LoopbackHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::addRoute(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

void LoopbackHttpServer::removeRoute(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase(path);
}

void LoopbackHttpServer::setFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[path] = fault;
}

void LoopbackHttpServer::clearFault(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    faults_.erase(path);
    paces_[path].released = true;
  }
  paceChanged_.notify_all();
}

void LoopbackHttpServer::allowBytes(const std::string& path, int64_t n) {
  {
    std::lock_guard lock(mutex_);
    paces_[path].allowed += n;
  }
  paceChanged_.notify_all();
}

void LoopbackHttpServer::releasePacing(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    paces_[path].released = true;
  }
  paceChanged_.notify_all();
}

bool LoopbackHttpServer::waitForBytesSent(const std::string& path, int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return paceChanged_.wait_for(lock, timeout, [&] { return paces_[path].sent >= n; });
}

std::vector<LoopbackHttpServer::RequestRecord> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoopbackHttpServer::RequestRecord> LoopbackHttpServer::requestsFor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RequestRecord> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void LoopbackHttpServer::clearRequestLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void LoopbackHttpServer::acceptLoop() {
  while (!stopping_.load()) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    openConnections_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

bool LoopbackHttpServer::sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t LoopbackHttpServer::logRequest(RequestRecord record) {
  std::lock_guard lock(mutex_);
  const size_t id = ++lastRequestId_;
  record.id = id;
  log_.push_back(std::move(record));
  return id;
}

void LoopbackHttpServer::updateLog(size_t id, int status, int64_t sent) {
  std::lock_guard lock(mutex_);
  // By id: the log may have been cleared since the request arrived.
  for (auto& record : log_) {
    if (record.id != id) continue;
    record.status = status;
    record.bodyBytesSent = sent;
  }
}

int64_t LoopbackHttpServer::sendBody(int fd, const std::string& path, const Route& route, int64_t first,
                                     int64_t length, const std::optional<int64_t>& dropAfter, bool paced) {
  constexpr int64_t kPiece = 256 * 1024;
  std::string buffer;
  int64_t sent = 0;
  int64_t limit = dropAfter ? std::min(length, *dropAfter) : length;
  while (sent < limit && !stopping_.load()) {
    int64_t piece = std::min(kPiece, limit - sent);
    if (paced) {
      std::unique_lock lock(mutex_);
      paceChanged_.wait(lock, [&] {
        const Pace& p = paces_[path];
        return stopping_.load() || p.released || p.allowed > p.reserved;
      });
      if (stopping_.load()) break;
      Pace& p = paces_[path];
      // Reserved under the lock, so parallel responses share the allowance.
      if (!p.released) piece = std::min(piece, p.allowed - p.reserved);
      p.reserved += piece;
    }
    const int64_t offset = first + sent;
    const char* data;
    if (route.body) {
      data = route.body->data() + offset;
    } else {
      buffer.resize(static_cast<size_t>(piece));
      fillPattern(offset, buffer.data(), buffer.size());
      data = buffer.data();
    }
    if (!sendAll(fd, data, static_cast<size_t>(piece))) break;
    sent += piece;
    totalSent_ += piece;
    {
      std::lock_guard lock(mutex_);
      paces_[path].sent += piece;
    }
    paceChanged_.notify_all();
  }
  return sent;
}

void LoopbackHttpServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  auto finish = [&] {
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex_);
    std::erase(openConnections_, fd);
    ::close(fd);
  };
  const size_t headerEnd = request.find("\r\n\r\n");
  if (headerEnd == std::string::npos) {
    finish();
    return;
  }

  RequestRecord record;
  std::istringstream lines(request.substr(0, headerEnd));
  std::string line;
  std::getline(lines, line);
  {
    std::istringstream first(line);
    std::string target;
    first >> record.method >> target;
    record.path = target.substr(0, target.find('?'));
  }
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    record.headers[name] = value;
  }
  // A request body (a POST's) is read whole: closing with unread bytes would
  // reset the connection under the answer.
  if (auto length = record.headers.find("content-length"); length != record.headers.end()) {
    if (auto expect = record.headers.find("expect"); expect != record.headers.end() && expect->second == "100-continue")
      (void)sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    const size_t end = headerEnd + 4 + std::strtoull(length->second.c_str(), nullptr, 10);
    while (request.size() < end) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
  }

  std::optional<Route> route;
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(record.path); it != routes_.end()) route = it->second;
    if (auto it = faults_.find(record.path); it != faults_.end()) {
      fault = it->second;
      if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    }
  }
  const size_t logIndex = logRequest(record);
  const bool head = record.method == "HEAD";

  auto answer = [&](int status, const std::string& reason, const std::vector<std::string>& headers,
                    const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head) out += body;
    sendAll(fd, out.data(), out.size());
    updateLog(logIndex, status, head ? 0 : static_cast<int64_t>(body.size()));
  };

  if (!route && !fault.status) fault.status = 404;
  if (fault.status) {
    const int status = *fault.status;
    const std::string reason = status == 404 ? "Not Found" : "Error";
    answer(status, reason, {"Content-Type: text/html; charset=utf-8"},
           "<!DOCTYPE html><html><head><title>" + std::to_string(status) + " " + reason + "</title></head><body><h1>" +
               std::to_string(status) + " " + reason + "</h1></body></html>\n");
    finish();
    return;
  }
  if (route->redirectTo) {
    answer(route->redirectStatus, "Found", {"Location: " + *route->redirectTo}, "");
    finish();
    return;
  }

  const int64_t size = route->size();
  int64_t first = 0, last = size - 1;
  bool partial = false;
  if (auto range = record.range(); range && !fault.ignoreRange) {
    bool rangeApplies = true;
    if (auto ifRange = record.headers.find("if-range"); ifRange != record.headers.end())
      rangeApplies = ifRange->second == route->etag;
    int64_t a = -1, b = -1;
    char dash = 0;
    if (rangeApplies) {
      if (std::sscanf(range->c_str(), "bytes=%ld%c%ld", &a, &dash, &b) >= 2 && dash == '-') {
        if (b < 0 || b >= size) b = size - 1;
        if (a >= size || a > b) {
          answer(416, "Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(size)}, "");
          finish();
          return;
        }
        first = a;
        last = b;
        partial = true;
      }
    }
  }

  std::vector<std::string> headers = {"Content-Type: " + route->contentType, "ETag: " + route->etag,
                                      "Accept-Ranges: bytes"};
  int64_t bodyFirst = first;
  int64_t bodyLength = last - first + 1;
  int status = 200;
  if (partial) {
    status = 206;
    int64_t shownFirst = first, shownLast = last;
    if (fault.wrongContentRange) {
      shownFirst = std::min(first + 1, size - 1);
      shownLast = std::min(last + 1, size - 1);
      bodyFirst = shownFirst;
      bodyLength = shownLast - shownFirst + 1;
    }
    if (fault.oversizedRange) bodyLength = size - first;
    headers.push_back("Content-Range: bytes " + std::to_string(shownFirst) + "-" + std::to_string(shownLast) + "/" +
                      std::to_string(fault.reportedSize.value_or(size)));
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + (partial ? " Partial Content" : " OK") + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  const int64_t shownLength = head && !partial && fault.reportedSize ? *fault.reportedSize : std::max<int64_t>(bodyLength, 0);
  out += "Content-Length: " + std::to_string(shownLength) + "\r\nConnection: close\r\n\r\n";
  int64_t sent = 0;
  if (sendAll(fd, out.data(), out.size()) && !head && bodyLength > 0)
    sent = sendBody(fd, record.path, *route, bodyFirst, bodyLength, fault.dropAfterBytes, fault.paced);
  updateLog(logIndex, status, sent);
  finish();
}

}  // namespace voxlet::testing
