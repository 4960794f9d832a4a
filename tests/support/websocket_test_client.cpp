#include "support/websocket_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace voxlet::testing {

namespace {

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string acceptFor(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr);
  return base64(digest, length);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

WebSocketTestClient::~WebSocketTestClient() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

int WebSocketTestClient::connect(uint16_t port, const std::optional<std::string>& origin, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) return -1;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::random_device random;
  unsigned char nonce[16];
  for (auto& b : nonce) b = static_cast<unsigned char>(random());
  const std::string key = base64(nonce, sizeof nonce);
  std::string request = "GET / HTTP/1.1\r\nHost: " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) request += "Origin: " + *origin + "\r\n";
  request += "\r\n";
  if (!writeAll(fd_, request)) return -1;

  std::string head;
  char c;
  while (head.size() < 16384 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (::recv(fd_, &c, 1, 0) != 1) break;
    head += c;
  }
  int status = -1;
  if (head.starts_with("HTTP/1.1 ") && head.size() > 12) status = std::stoi(head.substr(9, 3));
  if (status != 101) return status;
  if (head.find(acceptFor(key)) == std::string::npos) return -2;
  reader_ = std::thread([this] { readLoop(); });
  return status;
}

void WebSocketTestClient::sendFrame(uint8_t opcode, std::string_view payload, bool masked) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  if (payload.size() < 126) {
    frame += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    frame += masked ? static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])) : payload[i];
  writeAll(fd_, frame);
}

void WebSocketTestClient::sendRaw(std::string_view bytes) { writeAll(fd_, bytes); }

void WebSocketTestClient::close() { sendFrame(0x8, std::string("\x03\xE8", 2)); }

void WebSocketTestClient::abort() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::vector<std::string> WebSocketTestClient::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

size_t WebSocketTestClient::messageCount() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

bool WebSocketTestClient::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void WebSocketTestClient::notify() {
  if (wake_) wake_->post([] {});
}

bool WebSocketTestClient::readExact(void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void WebSocketTestClient::readLoop() {
  std::string pending;
  for (;;) {
    unsigned char head[2];
    if (!readExact(head, 2)) break;
    const bool fin = head[0] & 0x80;
    const uint8_t opcode = head[0] & 0x0F;
    uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      unsigned char ext[2];
      if (!readExact(ext, 2)) break;
      length = (uint64_t{ext[0]} << 8) | ext[1];
    } else if (length == 127) {
      unsigned char ext[8];
      if (!readExact(ext, 8)) break;
      length = 0;
      for (unsigned char b : ext) length = (length << 8) | b;
    }
    std::string payload(length, '\0');
    if (length && !readExact(payload.data(), length)) break;
    if (opcode == 0x8) {
      sendFrame(0x8, payload.substr(0, 2));
      break;
    }
    if (opcode == 0x9) {
      sendFrame(0xA, payload);
      continue;
    }
    if (opcode == 0xA) continue;
    pending += payload;
    if (!fin) continue;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(pending));
    }
    pending.clear();
    notify();
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notify();
}

}  // namespace voxlet::testing
