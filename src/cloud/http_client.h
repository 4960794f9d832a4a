#pragma once
// A minimal HTTP/1.1 client for the cloud API: one POST per call over its own
// connection (plain TCP or TLS, see parseRequestURL for the port table),
// "Connection: close", the whole answer read until the server closes, then
// split into status, headers and body. Every status code is a successful
// call; the client fails only when no well-formed answer arrives. It writes
// nothing to the log.
//
// Threading: post() may be called from any executor, any number of times at
// once; each call has its own connection and state, and the client holds
// none. Connection callbacks run on the connection's thread; the time-out is
// a timer of the injected main executor (virtual time in tests), and the
// completion flag, an atomic exchange, lets exactly one of them finish the
// call. The awaiting coroutine resumes on the executor it awaited from.
//
// Ownership: borrows the connection factory and the executor, which must
// outlive the client and its calls.

#include <cstddef>
#include <string>

#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/net/connection.h"
#include "platform/result.h"
#include "cloud/http_message.h"

namespace voxlet {

class HTTPClient {
 public:
  using Response = HTTPResponse;

  // NOTE: the cloud API answers with small JSON objects; the cap keeps a
  // broken or hostile server from growing the buffer without bound.
  static constexpr size_t kDefaultMaxResponseBytes = 32u * 1024 * 1024;
  // Each read asks for at most this many bytes.
  static constexpr size_t kReadChunkBytes = 65536;

  HTTPClient(ConnectionFactory& connections, MainExecutor& timers, size_t maxResponseBytes = kDefaultMaxResponseBytes);

  // Sends `body` to `url` with the extra `headers`; `timeout` limits the whole
  // call (connecting, sending and reading). Fails with an HTTPErrorCode error:
  // invalidURL, invalidHeader, connectionFailed, timeout, invalidResponse or
  // responseTooLarge. An answer that announced a Content-Length and was cut
  // short by a connection error is a connectionFailed, not a short success.
  Task<Result<Response>> post(std::string url, HTTPHeaders headers, std::string body, Duration timeout);

 private:
  ConnectionFactory& connections_;
  MainExecutor& timers_;
  size_t maxResponseBytes_;
};

}  // namespace voxlet
