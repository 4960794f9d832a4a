#include "cloud/http_client.h"

#include <atomic>
#include <memory>
#include <optional>

namespace voxlet {
namespace {

// The state of one call. Shared by the connection's callbacks (which hold it
// strongly until the connection is cancelled) and the awaiting coroutine; the
// time-out holds it weakly.
struct Call : std::enable_shared_from_this<Call> {
  explicit Call(size_t cap) : maxResponseBytes(cap) {}

  const size_t maxResponseBytes;
  std::shared_ptr<Connection> connection;  // set before start, then read-only
  TimerHandle timeout;                     // set before start, then read-only
  std::atomic<bool> completed{false};
  std::string buffer;  // touched only by the chain of reads (one outstanding)
  Completion<Result<HTTPResponse>> completion;

  // Only the path that takes the flag finishes the call.
  void finish(Result<HTTPResponse> result) {
    if (completed.exchange(true)) return;
    timeout.cancel();
    connection->cancel();
    completion.resolve(std::move(result));
  }

  void readNext() {
    connection->receive(1, HTTPClient::kReadChunkBytes,
                        [self = shared_from_this()](std::string data, bool isComplete, std::optional<Error> error) {
                          self->onRead(std::move(data), isComplete, std::move(error));
                        });
  }

  void onRead(std::string data, bool isComplete, std::optional<Error> error) {
    if (completed.load()) return;
    buffer += data;
    if (buffer.size() > maxResponseBytes) {
      finish(httpError(HTTPErrorCode::responseTooLarge));
      return;
    }
    if (!isComplete && !error) {
      readNext();
      return;
    }
    // The peer ended the stream or the read failed: whatever arrived is the
    // answer, unless it was visibly cut short by the failure.
    auto parsed = parseResponse(buffer);
    if (parsed.ok() && error && isBodyShorterThanDeclared(*parsed)) {
      finish(httpError(HTTPErrorCode::connectionFailed, error->message));
      return;
    }
    finish(std::move(parsed));
  }
};

}  // namespace

HTTPClient::HTTPClient(ConnectionFactory& connections, MainExecutor& timers, size_t maxResponseBytes)
    : connections_(connections), timers_(timers), maxResponseBytes_(maxResponseBytes) {}

Task<Result<HTTPResponse>> HTTPClient::post(std::string url, HTTPHeaders headers, std::string body, Duration timeout) {
  auto target = parseRequestURL(url);
  if (!target.ok()) co_return target.error();
  auto request = buildPostRequest(*target, headers, body);
  if (!request.ok()) co_return request.error();

  auto call = std::make_shared<Call>(maxResponseBytes_);
  call->connection = connections_.makeConnection(ConnectionEndpoint{target->host, target->port},
                                                 target->useTLS ? ConnectionSecurity::tls : ConnectionSecurity::plain);
  // Armed before the connection starts, so it covers connecting, sending and
  // reading alike.
  std::weak_ptr<Call> weakCall = call;
  call->timeout = timers_.postAfter(timeout, [weakCall] {
    if (auto c = weakCall.lock()) c->finish(httpError(HTTPErrorCode::timeout));
  });
  call->connection->setStateHandler(
      [call, bytes = std::move(*request)](ConnectionState state, const Error* error) mutable {
        switch (state) {
          case ConnectionState::ready:
            call->connection->send(std::move(bytes), [call](std::optional<Error> sendError) {
              if (sendError) call->finish(httpError(HTTPErrorCode::connectionFailed, sendError->message));
            });
            call->readNext();
            break;
          case ConnectionState::failed:
            call->finish(httpError(HTTPErrorCode::connectionFailed, error ? error->message : "unknown error"));
            break;
          default:
            break;
        }
      });
  call->connection->start();
  { auto awaited = co_await call->completion; co_return awaited; }
}

}  // namespace voxlet
