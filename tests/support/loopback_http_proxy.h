#pragma once
// A tiny HTTP proxy on 127.0.0.1 for tests of proxy settings: CONNECT
// tunnels (what clients use for https:// through a proxy) and absolute-form
// requests (http:// through a proxy), forwarded to loopback targets only.
// Host names under "voxlet.test" reach 127.0.0.1 through it: they stand for
// remote hosts, which a client never resolves itself when it uses the proxy.
// It records what it was asked for, so a test can tell whether a request
// went through it or straight to the server.
//
// Thread-safe: one accept thread, one thread per client connection.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxlet::testing {

class LoopbackHttpProxy {
 public:
  LoopbackHttpProxy();  // listens on a free port; aborts the test process if it cannot
  ~LoopbackHttpProxy();
  LoopbackHttpProxy(const LoopbackHttpProxy&) = delete;
  LoopbackHttpProxy& operator=(const LoopbackHttpProxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for http_proxy / https_proxy.
  std::string url() const;

  // The request line of every request the proxy served ("CONNECT 127.0.0.1:443
  // HTTP/1.1", "GET http://127.0.0.1:8080/x HTTP/1.1"), in arrival order.
  std::vector<std::string> requestLines() const;

 private:
  void acceptLoop();
  void serve(int client);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requestLines_;  // guarded by mutex_
  std::vector<int> openSockets_;           // guarded by mutex_
  std::vector<std::thread> connectionThreads_;  // guarded by mutex_
  std::thread acceptThread_;  // declared last: it uses everything above
};

}  // namespace voxlet::testing
