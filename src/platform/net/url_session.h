#pragma once
// URL loading for downloads: HTTP requests with headers (Range included),
// time-outs, redirects and cancellation, in two shapes:
//   data task      streams the response to handlers (status and headers first,
//                  then each block of the body) or buffers it whole;
//   download task  writes the body to a file, reports progress and can be
//                  paused into resume data that a later task continues from.
// Every task completes exactly once: with success, with an error, or with the
// cancellation error (code kUrlErrorCancelled) after cancel().
//
// Threading: handlers run on the session's own delegate thread, one at a time
// and in order for a task; callers hop to their own executor themselves. A
// session configured with `quickHandlers` may run them on its network thread
// instead (still one at a time and in order), which spares a thread hop per
// event. Either way a task's onComplete runs on the thread that ran its
// handlers, after the last onData (and onResponse) has returned, and no
// handler of the task runs after it: whatever the data handlers wrote is
// complete and visible to onComplete, and to any thread onComplete hands
// its result to.
// Tasks and sessions are thread-safe to cancel. A session cancels its running
// tasks when destroyed (their completions still run, before the destructor
// returns).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/clock.h"
#include "platform/result.h"

namespace voxlet {

// Error codes of failed tasks (the values of the URL loading system the rest of
// the system was written against).
inline constexpr int kUrlErrorUnknown = -1;
inline constexpr int kUrlErrorCancelled = -999;
inline constexpr int kUrlErrorBadUrl = -1000;
inline constexpr int kUrlErrorTimedOut = -1001;
inline constexpr int kUrlErrorCannotConnect = -1004;
inline constexpr int kUrlErrorConnectionLost = -1005;
inline constexpr int kUrlErrorTooManyRedirects = -1007;
inline constexpr int kUrlErrorBadServerResponse = -1011;
inline constexpr int kUrlErrorCannotWriteFile = -3003;
inline constexpr int kUrlErrorCannotResume = -3001;
inline constexpr int kUrlErrorSecureConnectionFailed = -1200;
inline constexpr int kUrlErrorServerCertificateUntrusted = -1202;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header called `name`.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

struct UrlRequest {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;
  std::string body;
  // Longest wait for the next byte; the session's request time-out when absent.
  std::optional<Duration> timeout;
};

struct UrlResponse {
  int statusCode = 0;
  std::string url;  // after redirects
  HttpHeaders headers;
  int64_t expectedContentLength = -1;  // -1 when the server did not say

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct UrlSessionConfiguration {
  Duration requestTimeout = std::chrono::seconds(60);           // idle time between bytes
  Duration resourceTimeout = std::chrono::hours(24 * 7);        // the whole transfer
  int maximumRedirects = 10;
  // The handlers only copy bytes and hand off: they never block, never wait
  // for the session and are safe on any thread.
  bool quickHandlers = false;
};

class UrlSessionTask {
 public:
  virtual ~UrlSessionTask() = default;
  // Thread-safe; idempotent. The task completes with kUrlErrorCancelled unless
  // it had already completed.
  virtual void cancel() = 0;
};

// ----- data tasks -----

enum class ResponseDisposition { allow, cancel };

struct DataTaskHandlers {
  // After status and headers, before any body byte. Absent: allow.
  std::function<ResponseDisposition(const UrlResponse&)> onResponse;
  // Each block of the body. Returning false cancels the task.
  std::function<bool(std::string_view block)> onData;
  // Exactly once.
  std::function<void(const Status&)> onComplete;
};

struct UrlDataResult {
  UrlResponse response;
  std::string body;
};

// ----- download tasks -----

struct DownloadProgress {
  int64_t bytesWritten = 0;          // in the block just written
  int64_t totalBytesWritten = 0;     // in the file so far (resumed bytes included)
  int64_t totalBytesExpected = -1;   // -1 when unknown
};

struct UrlDownloadResult {
  UrlResponse response;
  std::filesystem::path file;  // the destination, in place
};

struct DownloadTaskHandlers {
  std::function<void(const DownloadProgress&)> onProgress;
  // Exactly once. On failure `resumeData` is set when the partial file can be
  // continued by downloadTask(resumeData, ...).
  std::function<void(Result<UrlDownloadResult>, std::optional<std::string> resumeData)> onComplete;
};

class UrlDownloadTask : public UrlSessionTask {
 public:
  // Stops the transfer, keeps the partial file and hands its resume data (none
  // when nothing can be resumed) to `done` on the delegate thread. The task
  // then completes with kUrlErrorCancelled, carrying the same resume data.
  virtual void cancelByProducingResumeData(std::function<void(std::optional<std::string>)> done) = 0;
};

// The resume data of a download task: a small JSON object, so a later run of
// the program can continue a partial file.
struct DownloadResumeData {
  std::string url;
  std::filesystem::path destination;
  std::filesystem::path partialFile;
  int64_t bytesReceived = 0;
  std::string etag;          // validator sent back as If-Range, when known
  std::string lastModified;  // used when there is no ETag
  HttpHeaders requestHeaders;

  std::string toJson() const;
  static Result<DownloadResumeData> fromJson(std::string_view json);
};

// ----- the session -----

class UrlSession {
 public:
  virtual ~UrlSession() = default;

  // Starts at once. A request that cannot start (a bad URL) still completes
  // through onComplete.
  virtual std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request, DataTaskHandlers handlers) = 0;

  // Download tasks are built on data tasks, so every session has them.
  // Writes the body to a partial file beside `destination` and renames it into
  // place when the transfer succeeds. A status outside 200..299 fails the task
  // with kUrlErrorBadServerResponse ("HTTP <status>") and writes no file; a
  // body of another size than the server declared fails it too.
  std::shared_ptr<UrlDownloadTask> downloadTask(UrlRequest request, std::filesystem::path destination,
                                               DownloadTaskHandlers handlers);
  // Continues from resume data: asks for the missing bytes (with If-Range);
  // a server that answers 200 instead restarts the file from the beginning.
  std::shared_ptr<UrlDownloadTask> downloadTask(std::string_view resumeData, DownloadTaskHandlers handlers);

  // Cancels every running task and refuses new ones (they complete cancelled).
  virtual void invalidateAndCancel() = 0;

  // Convenience: buffers the whole body; `done` runs on the delegate thread.
  std::shared_ptr<UrlSessionTask> fetch(UrlRequest request, std::function<void(Result<UrlDataResult>)> done);
};

using UrlSessionFactory = std::function<std::unique_ptr<UrlSession>(const UrlSessionConfiguration&)>;

// Text of an error of this module, as its description reads in logs.
inline Error urlError(int code, std::string message) { return Error(std::move(message), code); }

// What went wrong underneath, as a transport error's message gives it in
// parentheses ("Could not connect to the server. (Connection refused)" gives
// "Connection refused"); the whole message when it has none.
std::string urlErrorReason(const Error& error);

}  // namespace voxlet
