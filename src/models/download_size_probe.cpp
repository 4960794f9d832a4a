#include "models/download_size_probe.h"

#include <charconv>
#include <memory>
#include <optional>

#include "models/chunked_download.h"

namespace voxlet {

std::optional<int64_t> parseByteCount(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

namespace {

// The total of "bytes a-b/total".
std::optional<int64_t> contentRangeTotal(const std::string& value) {
  const size_t slash = value.rfind('/');
  if (value.rfind("bytes ", 0) != 0 || slash == std::string::npos) return std::nullopt;
  return parseByteCount(std::string_view(value).substr(slash + 1));
}

}  // namespace

Task<Result<int64_t>> probeDownloadSize(const UrlSessionFactory& sessions, std::string url) {
  UrlSessionConfiguration configuration;
  configuration.requestTimeout = std::chrono::seconds(60);
  auto session = sessions(configuration);
  std::optional<Error> headFailure;
  for (const bool head : {true, false}) {
    struct Answer {
      std::optional<Result<int64_t>> result;
    };
    auto answer = std::make_shared<Answer>();
    Completion<Result<int64_t>> done;
    UrlRequest request;
    request.url = url;
    request.method = head ? "HEAD" : "GET";
    if (!head) request.headers.emplace_back("Range", "bytes=0-0");
    DataTaskHandlers handlers;
    handlers.onResponse = [answer, head](const UrlResponse& response) {
      const int status = response.statusCode;
      std::optional<int64_t> size;
      if (head && status / 100 == 2) {
        if (auto length = response.header("Content-Length")) size = parseByteCount(*length);
      } else if (!head && status == 206) {
        size = contentRangeTotal(response.header("Content-Range").value_or(""));
      } else if (!head && status == 200 && response.expectedContentLength > 0) {
        size = response.expectedContentLength;
      }
      // Built in place: GCC 12 at -O2 misreads a moved-in temporary as uninitialised.
      if (size) answer->result.emplace(*size);
      else if (status / 100 != 2)
        answer->result.emplace(Error("HTTP " + std::to_string(status), kChunkErrorRefused));
      return ResponseDisposition::cancel;  // the headers are all that is wanted
    };
    handlers.onData = [](std::string_view) { return false; };
    handlers.onComplete = [answer, done](const Status& status) {
      if (answer->result) done.resolve(*answer->result);
      else if (!status.ok() && status.error().code != kUrlErrorCancelled) done.resolve(Result<int64_t>(status.error()));
      else done.resolve(Result<int64_t>(Error("The server did not say how large the file is", kChunkErrorRefused)));
    };
    auto task = session->dataTask(std::move(request), std::move(handlers));
    Result<int64_t> size = co_await done;
    if (size.ok()) {
      session->invalidateAndCancel();
      co_return size;
    }
    // A transport failure is the answer; an answer without a length is asked again as a range.
    if (!head || size.error().code != kChunkErrorRefused) {
      session->invalidateAndCancel();
      co_return headFailure && size.error().code == kChunkErrorRefused ? *headFailure : std::move(size).error();
    }
    headFailure = size.error();
  }
  co_return Error("unreachable");
}

}  // namespace voxlet
