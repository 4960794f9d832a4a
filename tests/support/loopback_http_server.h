#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of anything
// that downloads: static routes, byte ranges and injectable faults.
//
//   LoopbackHttpServer server;                       // listens on a free port
//   server.addRoute("/m.bin", Route::bytes(data));  // or Route::pattern(size)
//   server.url("/m.bin")                             // "http://127.0.0.1:<port>/m.bin"
//
// Every answer carries "Connection: close". A GET or HEAD with a single
// "Range: bytes=a-b" (or "a-") is answered 206 with Content-Range, an
// unsatisfiable one 416; If-Range is honoured against the route's ETag.
// A POST is answered like a GET (its body is read and dropped).
// Bodies may be generated from a deterministic pattern (patternBytes) so a
// gigabyte needs no memory.
//
// Faults (per route, optionally only for the next N requests):
//   dropAfterBytes      close the connection after sending that many body bytes
//   ignoreRange         answer 200 with the whole body to a range request
//   wrongContentRange   answer 206 with a Content-Range that starts elsewhere
//   oversizedRange      answer 206 but send the body up to its end
//   status              answer with that status and an HTML error page
//   paced               send body bytes only as allowBytes() grants them
//   reportedSize        name this as the file's size (HEAD's Content-Length,
//                       the total of a Content-Range) whatever it really is
// Redirects: Route::redirect(location, status).
//
// Thread-safe: one accept thread, one thread per connection; routes and faults
// may change while it runs. The request log records every request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxlet::testing {

// The generated body pattern: byte `offset` of an endless deterministic
// stream that repeats no span a chunk boundary could hide.
char patternByte(int64_t offset);
void fillPattern(int64_t offset, char* out, size_t length);
std::string patternBytes(int64_t offset, int64_t length);

class LoopbackHttpServer {
 public:
  struct Fault {
    std::optional<int64_t> dropAfterBytes;
    bool ignoreRange = false;
    bool wrongContentRange = false;
    bool oversizedRange = false;
    std::optional<int> status;     // e.g. 404, 500: an HTML error page
    bool paced = false;            // body bytes flow only as allowBytes() grants
    std::optional<int64_t> reportedSize;
    int remaining = -1;            // requests it applies to; -1 for all

    static Fault dropAfter(int64_t bytes) { Fault f; f.dropAfterBytes = bytes; return f; }
    static Fault ignoringRange() { Fault f; f.ignoreRange = true; return f; }
    static Fault wrongRange() { Fault f; f.wrongContentRange = true; return f; }
    static Fault oversized() { Fault f; f.oversizedRange = true; return f; }
    static Fault httpStatus(int code) { Fault f; f.status = code; return f; }
    static Fault pacedBody() { Fault f; f.paced = true; return f; }
    static Fault reportingSize(int64_t size) { Fault f; f.reportedSize = size; return f; }
    // Limits the fault to the next `n` requests of the route.
    Fault times(int n) const { Fault f = *this; f.remaining = n; return f; }
  };

  struct Route {
    std::shared_ptr<const std::string> body;  // static body, or
    int64_t patternSize = -1;                 // generated body of this size
    std::string contentType = "application/octet-stream";
    std::string etag = "\"v1\"";
    std::optional<std::string> redirectTo;
    int redirectStatus = 302;

    static Route bytes(std::string data, std::string contentType = "application/octet-stream");
    static Route pattern(int64_t size);
    static Route redirect(std::string location, int status = 302);
    int64_t size() const { return body ? static_cast<int64_t>(body->size()) : patternSize; }
  };

  struct RequestRecord {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::optional<std::string> range() const;
    size_t id = 0;            // in arrival order, never reused
    int status = 0;           // what the server answered
    int64_t bodyBytesSent = 0;
  };

  LoopbackHttpServer();  // aborts the test process if no socket can be bound
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string baseUrl() const;
  std::string url(const std::string& path) const { return baseUrl() + path; }

  void addRoute(const std::string& path, Route route);
  void removeRoute(const std::string& path);
  void setFault(const std::string& path, Fault fault);
  void clearFault(const std::string& path);

  // Paced routes: lets `n` more body bytes go out (shared by all paced
  // responses of the route), or lifts the pacing for good.
  void allowBytes(const std::string& path, int64_t n);
  void releasePacing(const std::string& path);
  // Blocks until the paced route has sent at least `n` body bytes in total or
  // `timeout` passes (a guard, not a pace). Returns whether it got there.
  bool waitForBytesSent(const std::string& path, int64_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Completed and running requests, in arrival order.
  std::vector<RequestRecord> requests() const;
  std::vector<RequestRecord> requestsFor(const std::string& path) const;
  void clearRequestLog();
  // Total body bytes sent on every route.
  int64_t bodyBytesSent() const { return totalSent_.load(); }

 private:
  struct Pace {
    int64_t allowed = 0;
    int64_t reserved = 0;  // granted to a response, maybe not sent yet
    int64_t sent = 0;
    bool released = false;
  };
  void acceptLoop();
  void serve(int fd);
  bool sendAll(int fd, const char* data, size_t size);
  // Sends body bytes [first, first+length) of `route`; returns bytes sent.
  int64_t sendBody(int fd, const std::string& path, const Route& route, int64_t first, int64_t length,
                   const std::optional<int64_t>& dropAfter, bool paced);
  size_t logRequest(RequestRecord record);  // returns the record's id
  void updateLog(size_t id, int status, int64_t sent);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> totalSent_{0};
  mutable std::mutex mutex_;
  std::condition_variable paceChanged_;
  std::map<std::string, Route> routes_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, Pace> paces_;
  std::vector<RequestRecord> log_;
  size_t lastRequestId_ = 0;
  std::vector<int> openConnections_;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;  // declared last: it uses everything above
};

}  // namespace voxlet::testing
