#include "cloud/http_client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/utf8.h"

namespace voxlet {
namespace {

// The URL the session is given: the scheme, port and target of the client's
// own table, so "https://localhost/x" still goes out plain to port 80.
std::string sessionURL(const RequestTarget& target) {
  const bool ipv6 = target.host.find(':') != std::string::npos;
  return std::string(target.useTLS ? "https" : "http") + "://" + (ipv6 ? "[" + target.host + "]" : target.host) + ":" +
         std::to_string(target.port) + target.target;
}

Error errorFromSession(const Error& error) {
  switch (error.code) {
    case kUrlErrorBadUrl: return httpError(HTTPErrorCode::invalidURL);
    case kUrlErrorTimedOut: return httpError(HTTPErrorCode::timeout);
    case kUrlErrorBadServerResponse: return httpError(HTTPErrorCode::invalidResponse);
    default: return httpError(HTTPErrorCode::connectionFailed, urlErrorReason(error));
  }
}

// The state of one call, shared by the session's handlers (one thread at a time),
// the time-out (main executor) and the awaiting coroutine.
struct Call {
  explicit Call(size_t cap) : maxResponseBytes(cap) {}

  const size_t maxResponseBytes;
  std::atomic<bool> completed{false};
  Completion<Result<HTTPResponse>> completion;
  TimerHandle timeout;
  std::mutex taskMutex;
  std::shared_ptr<UrlSessionTask> task;  // guarded by taskMutex; set once the request started
  // The session's handlers only:
  HTTPResponse response;
  bool tooLarge = false;
  bool badHeader = false;

  // Only the path that takes the flag finishes the call.
  void finish(Result<HTTPResponse> result) {
    if (completed.exchange(true)) return;
    completion.resolve(std::move(result));
  }
};

}  // namespace

HTTPClient::HTTPClient(const UrlSessionFactory& sessions, MainExecutor& timers, size_t maxResponseBytes)
    : timers_(timers), maxResponseBytes_(maxResponseBytes) {
  UrlSessionConfiguration configuration;
  // The call's own time-out (on the injected executor) is the only limit.
  configuration.requestTimeout = std::chrono::hours(24 * 365);
  configuration.resourceTimeout = std::chrono::hours(24 * 365);
  configuration.maximumRedirects = 0;
  // Saves a thread hop per call.
  configuration.quickHandlers = true;
  session_ = sessions(configuration);
}

Task<Result<HTTPResponse>> HTTPClient::post(std::string url, HTTPHeaders headers, std::string body, Duration timeout) {
  auto target = parseRequestURL(url);
  if (!target.ok()) co_return target.error();
  if (auto checked = checkRequestHeaders(headers); !checked.ok()) co_return checked.error();

  UrlRequest request;
  request.url = sessionURL(*target);
  request.method = "POST";
  request.body = std::move(body);
  // The host alone, as the cloud API has always been addressed.
  const bool ipv6 = target->host.find(':') != std::string::npos;
  request.headers.emplace_back("Host", ipv6 ? "[" + target->host + "]" : target->host);
  for (auto& header : headers) request.headers.push_back(std::move(header));

  auto call = std::make_shared<Call>(maxResponseBytes_);
  DataTaskHandlers handlers;
  handlers.onResponse = [call](const UrlResponse& response) {
    call->response.statusCode = response.statusCode;
    for (const auto& [name, value] : response.headers) {
      if (!isValidUtf8(name) || !isValidUtf8(value)) call->badHeader = true;
      call->response.headers[name] = value;
    }
    return ResponseDisposition::allow;
  };
  handlers.onData = [call](std::string_view block) {
    if (call->response.body.size() + block.size() > call->maxResponseBytes) {
      call->tooLarge = true;
      return false;
    }
    call->response.body.append(block);
    return true;
  };
  handlers.onComplete = [call](const Status& status) {
    if (call->tooLarge) {
      call->finish(httpError(HTTPErrorCode::responseTooLarge));
    } else if (!status.ok()) {
      call->finish(errorFromSession(status.error()));
    } else if (call->badHeader || !isValidUtf8(call->response.body)) {
      call->finish(httpError(HTTPErrorCode::invalidResponse));
    } else {
      call->finish(std::move(call->response));
    }
    call->timeout.cancel();
  };
  // Armed before the request starts, so it covers connecting, sending and
  // reading alike.
  std::weak_ptr<Call> weakCall = call;
  call->timeout = timers_.postAfter(timeout, [weakCall] {
    auto c = weakCall.lock();
    if (!c || c->completed.load()) return;
    c->finish(httpError(HTTPErrorCode::timeout));
    std::shared_ptr<UrlSessionTask> task;
    {
      std::lock_guard lock(c->taskMutex);
      task = c->task;
    }
    if (task) task->cancel();
  });
  auto task = session_->dataTask(std::move(request), std::move(handlers));
  {
    std::lock_guard lock(call->taskMutex);
    call->task = task;
  }
  // A time-out that fired before the task existed could not cancel it.
  if (call->completed.load()) task->cancel();
  { auto awaited = co_await call->completion; co_return awaited; }
}

}  // namespace voxlet
