#pragma once
// The HTTP client of the cloud API: one POST per call through a UrlSession
// (libcurl in the app), the answer split into status, headers and body. The
// session keeps connections open and reuses them between calls; HTTP/2 is
// spoken where a TLS server offers it. Every status code is a successful
// call; the client fails only when no well-formed answer arrives. It writes
// nothing to the log.
//
// Threading: post() may be called from any executor, any number of times at
// once; each call has its own task and state. The session's handlers are
// quick (they copy bytes and resolve the call), so it may run them on its
// network thread; the time-out is a timer of the injected main executor
// (virtual time in tests), and the completion flag, an atomic exchange, lets
// exactly one of them finish the call. The awaiting coroutine resumes on the
// executor it awaited from.
//
// Ownership: owns its session; borrows the executor, which must outlive the
// client and its calls.

#include <cstddef>
#include <memory>
#include <string>

#include "cloud/http_message.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/net/url_session.h"
#include "platform/result.h"

namespace voxlet {

class HTTPClient {
 public:
  using Response = HTTPResponse;

  // NOTE: the cloud API answers with small JSON objects; the cap keeps a
  // broken or hostile server from growing the buffer without bound.
  static constexpr size_t kDefaultMaxResponseBytes = 32u * 1024 * 1024;

  HTTPClient(const UrlSessionFactory& sessions, MainExecutor& timers,
             size_t maxResponseBytes = kDefaultMaxResponseBytes);

  // Sends `body` to `url` with the extra `headers`; `timeout` limits the whole
  // call (connecting, sending and reading). Fails with an HTTPErrorCode error:
  // invalidURL, invalidHeader, connectionFailed, timeout, invalidResponse or
  // responseTooLarge. An answer shorter than its Content-Length (or a chunked
  // answer without its last chunk) is a connectionFailed, never a success.
  Task<Result<Response>> post(std::string url, HTTPHeaders headers, std::string body, Duration timeout);

 private:
  std::unique_ptr<UrlSession> session_;
  MainExecutor& timers_;
  size_t maxResponseBytes_;
};

}  // namespace voxlet
