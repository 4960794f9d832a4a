#pragma once
// A scripted raw TCP server on 127.0.0.1 for client tests, plain or TLS.
// Each accepted connection runs a script of steps on a thread of its own:
// read one HTTP request (recorded byte for byte), send given bytes, then
// close, reset, or hold the connection open (with or without reading) until
// the server stops. Scripts are taken in order for successive connections;
// when none is queued the default script runs (read a request, answer
// "200 OK" with an empty JSON object, close).
//
// Thread-safe. Stopping (or destroying) the server shuts down every open
// connection and joins all threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxlet::testing {

class ConnectionScript {
 public:
  struct Step {
    enum class Kind { readRequest, send, close, reset, holdOpen, answerEachRequest };
    Kind kind;
    std::string bytes;
  };

  // Reads up to the blank line after the headers, then the Content-Length
  // body; records what it read as this connection's request.
  ConnectionScript& readRequest();
  ConnectionScript& send(std::string bytes);
  // Orderly close (also what happens after the last step).
  ConnectionScript& close();
  // Abortive close: the client sees a connection reset.
  ConnectionScript& reset();
  // Keeps the connection open, reading and discarding whatever arrives,
  // until the server stops.
  ConnectionScript& holdOpen();
  // Keeps the connection alive: reads each request (each one recorded) and
  // answers it with `response`, until the client closes.
  ConnectionScript& answerEachRequest(std::string response);

  const std::vector<Step>& steps() const { return steps_; }

  // read request, send `response`, close.
  static ConnectionScript answer(std::string response);
  // A full "HTTP/1.1 <status line>" answer with Content-Length.
  static std::string httpResponse(int status, std::string_view reason, std::string_view body,
                                  std::string_view contentType = "application/json");
  // The same without "Connection: close", for answerEachRequest().
  static std::string httpKeepAliveResponse(int status, std::string_view reason, std::string_view body);

 private:
  std::vector<Step> steps_;
};

class RawTcpServer {
 public:
  struct TlsFiles {
    std::filesystem::path certificateChain;  // PEM: server certificate (then intermediates)
    std::filesystem::path privateKey;        // PEM
  };

  // Listens on an ephemeral port of 127.0.0.1. Throws when it cannot.
  explicit RawTcpServer(std::optional<TlsFiles> tls = std::nullopt);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  uint16_t port() const { return port_; }
  // "<scheme>://<host>:<port><path>"; scheme follows the TLS setting.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  void enqueue(ConnectionScript script);
  void setDefaultScript(ConnectionScript script);

  // The recorded requests, by connection in accept order, then in arrival order.
  std::vector<std::string> requests() const;
  size_t connectionCount() const;
  // Waits (on a condition variable, bounded in real time) until `count`
  // requests have been recorded. Returns whether they were.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  void stop();

 private:
  struct Shared;
  void acceptLoop();
  static void serve(std::shared_ptr<Shared> shared, int fd, ConnectionScript script, size_t index);

  uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread acceptThread_;  // declared last: it uses everything above
};

}  // namespace voxlet::testing
