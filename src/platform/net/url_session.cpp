#include "platform/net/url_session.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace voxlet {

namespace {
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

std::string urlErrorReason(const Error& error) {
  const std::string& message = error.message;
  const size_t open = message.find(". (");
  if (open == std::string::npos || message.empty() || message.back() != ')') return message;
  return message.substr(open + 3, message.size() - open - 4);
}

std::string DownloadResumeData::toJson() const {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : requestHeaders) headers.push_back({k, v});
  nlohmann::json j = {{"version", 1},
                      {"url", url},
                      {"destination", destination.string()},
                      {"partialFile", partialFile.string()},
                      {"bytesReceived", bytesReceived},
                      {"etag", etag},
                      {"lastModified", lastModified},
                      {"requestHeaders", headers}};
  return j.dump();
}

Result<DownloadResumeData> DownloadResumeData::fromJson(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("version", 0) != 1)
    return urlError(kUrlErrorCannotResume, "The resume data is not valid");
  try {
    DownloadResumeData data;
    data.url = j.at("url").get<std::string>();
    data.destination = j.at("destination").get<std::string>();
    data.partialFile = j.at("partialFile").get<std::string>();
    data.bytesReceived = j.at("bytesReceived").get<int64_t>();
    data.etag = j.value("etag", "");
    data.lastModified = j.value("lastModified", "");
    for (const auto& pair : j.value("requestHeaders", nlohmann::json::array()))
      data.requestHeaders.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    if (data.url.empty() || data.destination.empty() || data.partialFile.empty() || data.bytesReceived < 0)
      return urlError(kUrlErrorCannotResume, "The resume data is not valid");
    return data;
  } catch (const nlohmann::json::exception&) {
    return urlError(kUrlErrorCannotResume, "The resume data is not valid");
  }
}

std::shared_ptr<UrlSessionTask> UrlSession::fetch(UrlRequest request, std::function<void(Result<UrlDataResult>)> done) {
  // Handlers of one task run one at a time on the delegate thread, so the
  // shared buffer needs no lock.
  auto result = std::make_shared<UrlDataResult>();
  DataTaskHandlers handlers;
  handlers.onResponse = [result](const UrlResponse& response) {
    result->response = response;
    return ResponseDisposition::allow;
  };
  handlers.onData = [result](std::string_view block) {
    result->body.append(block);
    return true;
  };
  handlers.onComplete = [result, done = std::move(done)](const Status& status) {
    if (!status.ok()) done(status.error());
    else done(std::move(*result));
  };
  return dataTask(std::move(request), std::move(handlers));
}


namespace {

std::filesystem::path partialFileFor(const std::filesystem::path& destination) {
  return destination.parent_path() / ("." + destination.filename().string() + ".partial");
}

// "bytes first-last/total" → first, when well formed.
std::optional<int64_t> contentRangeStart(const std::string& value) {
  constexpr std::string_view prefix = "bytes ";
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  int64_t first = -1;
  const char* begin = value.data() + prefix.size();
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(begin, end, first);
  if (ec != std::errc() || ptr == end || *ptr != '-') return std::nullopt;
  return first;
}

class FileDownloadTask final : public UrlDownloadTask, public std::enable_shared_from_this<FileDownloadTask> {
 public:
  FileDownloadTask(DownloadResumeData state, DownloadTaskHandlers handlers, bool resuming)
      : state_(std::move(state)), handlers_(std::move(handlers)), resuming_(resuming) {}
  ~FileDownloadTask() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start(UrlSession& session, UrlRequest request) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resuming_ ? 0 : O_TRUNC);
    fd_ = ::open(state_.partialFile.c_str(), flags, 0600);
    if (fd_ < 0) {
      failEarly(urlError(kUrlErrorCannotWriteFile, "Cannot create " + state_.partialFile.string() + ": " + std::strerror(errno)));
      return;
    }
    if (resuming_) {
      struct stat info {};
      const int64_t onDisk = ::fstat(fd_, &info) == 0 ? info.st_size : 0;
      // The file is the truth: a shorter file resumes from its own end, a
      // longer one is cut back to what the resume data vouches for.
      state_.bytesReceived = std::min(onDisk, state_.bytesReceived);
      if (::ftruncate(fd_, state_.bytesReceived) != 0 || ::lseek(fd_, state_.bytesReceived, SEEK_SET) < 0) {
        failEarly(urlError(kUrlErrorCannotWriteFile, std::string("Cannot resume the partial file: ") + std::strerror(errno)));
        return;
      }
      if (state_.bytesReceived > 0) {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(state_.bytesReceived) + "-");
        if (!state_.etag.empty()) request.headers.emplace_back("If-Range", state_.etag);
        else if (!state_.lastModified.empty()) request.headers.emplace_back("If-Range", state_.lastModified);
      }
    }
    auto self = shared_from_this();
    DataTaskHandlers handlers;
    handlers.onResponse = [self](const UrlResponse& r) { return self->onResponse(r); };
    handlers.onData = [self](std::string_view block) { return self->onData(block); };
    handlers.onComplete = [self](const Status& status) { self->onComplete(status); };
    auto task = session.dataTask(std::move(request), std::move(handlers));
    std::lock_guard lock(mutex_);
    inner_ = task;
    if (cancelRequested_) task->cancel();
  }

  void cancel() override {
    std::shared_ptr<UrlSessionTask> inner;
    {
      std::lock_guard lock(mutex_);
      cancelRequested_ = true;
      inner = inner_;
    }
    if (inner) inner->cancel();
  }

  void cancelByProducingResumeData(std::function<void(std::optional<std::string>)> done) override {
    bool finished = false;
    {
      std::lock_guard lock(mutex_);
      finished = finished_;
      if (!finished) pauseWaiters_.push_back(std::move(done));
    }
    if (finished) {
      done(std::nullopt);
      return;
    }
    cancel();
  }

 private:
  ResponseDisposition onResponse(const UrlResponse& response) {
    response_ = response;
    const int status = response.statusCode;
    if (status < 200 || status > 299) {
      failure_ = urlError(kUrlErrorBadServerResponse, "HTTP " + std::to_string(status));
      return ResponseDisposition::cancel;
    }
    int64_t offset = 0;
    if (status == 206) {
      const auto start = contentRangeStart(response.header("Content-Range").value_or(""));
      if (!start || *start != state_.bytesReceived) {
        failure_ = urlError(kUrlErrorBadServerResponse, "Unexpected Content-Range in the response");
        return ResponseDisposition::cancel;
      }
      offset = *start;
    } else if (state_.bytesReceived > 0) {
      // The server sent the whole file (it changed, or ignores ranges).
      if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
        failure_ = urlError(kUrlErrorCannotWriteFile, std::string("Cannot restart the partial file: ") + std::strerror(errno));
        return ResponseDisposition::cancel;
      }
    }
    state_.bytesReceived = offset;
    state_.etag = response.header("ETag").value_or("");
    state_.lastModified = response.header("Last-Modified").value_or("");
    expected_ = response.expectedContentLength >= 0 ? offset + response.expectedContentLength : -1;
    return ResponseDisposition::allow;
  }

  bool onData(std::string_view block) {
    const char* p = block.data();
    size_t left = block.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = urlError(kUrlErrorCannotWriteFile, std::string("Cannot write the download: ") + std::strerror(errno));
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    state_.bytesReceived += static_cast<int64_t>(block.size());
    if (handlers_.onProgress)
      handlers_.onProgress(DownloadProgress{static_cast<int64_t>(block.size()), state_.bytesReceived, expected_});
    return true;
  }

  std::optional<std::string> resumeData() const {
    if (state_.bytesReceived <= 0) return std::nullopt;
    return state_.toJson();
  }

  void onComplete(const Status& status) {
    std::vector<std::function<void(std::optional<std::string>)>> waiters;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      waiters = std::move(pauseWaiters_);
    }
    std::optional<Error> error;
    if (failure_) error = failure_;
    else if (!status.ok()) error = status.error();
    // Exactly the declared size, or it is not the file the server announced.
    else if (expected_ >= 0 && state_.bytesReceived != expected_)
      error = urlError(kUrlErrorConnectionLost, "The network connection was lost. (the download ended at " +
                                                    std::to_string(state_.bytesReceived) + " of " +
                                                    std::to_string(expected_) + " bytes)");
    else if (::fsync(fd_) != 0) error = urlError(kUrlErrorCannotWriteFile, std::string("Cannot write the download: ") + std::strerror(errno));
    ::close(fd_);
    fd_ = -1;

    if (!error) {
      std::error_code ec;
      std::filesystem::rename(state_.partialFile, state_.destination, ec);
      if (ec) error = urlError(kUrlErrorCannotWriteFile, "Cannot move the download into place: " + ec.message());
    }
    if (error) {
      // A refused answer leaves nothing to resume; a broken transfer does.
      std::optional<std::string> resume;
      if (!failure_ || failure_->code == kUrlErrorCannotWriteFile) resume = resumeData();
      // A partial file no resume data names goes (a write that failed on the
      // first block leaves one), unless it is the one the caller's resume data
      // still names: a resumed transfer that was refused keeps what it had.
      if (!resume && (state_.bytesReceived == 0 || !resuming_)) {
        std::error_code ignored;
        std::filesystem::remove(state_.partialFile, ignored);
      }
      for (auto& waiter : waiters) waiter(resume);
      if (handlers_.onComplete) handlers_.onComplete(*error, resume);
    } else {
      for (auto& waiter : waiters) waiter(std::nullopt);
      if (handlers_.onComplete) handlers_.onComplete(UrlDownloadResult{response_, state_.destination}, std::nullopt);
    }
    handlers_ = {};
  }

  // Public for the factory functions: completes a task that never started.
 public:
  void failEarly(Error error) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    if (handlers_.onComplete) handlers_.onComplete(std::move(error), std::nullopt);
    handlers_ = {};
  }

 private:
  DownloadResumeData state_;
  DownloadTaskHandlers handlers_;
  bool resuming_;
  int fd_ = -1;
  int64_t expected_ = -1;
  UrlResponse response_;
  std::optional<Error> failure_;
  std::mutex mutex_;  // guards the members below
  std::shared_ptr<UrlSessionTask> inner_;
  bool cancelRequested_ = false;
  bool finished_ = false;
  std::vector<std::function<void(std::optional<std::string>)>> pauseWaiters_;
};

}  // namespace

std::shared_ptr<UrlDownloadTask> UrlSession::downloadTask(UrlRequest request, std::filesystem::path destination,
                                                          DownloadTaskHandlers handlers) {
  DownloadResumeData state;
  state.url = request.url;
  state.partialFile = partialFileFor(destination);
  state.destination = std::move(destination);
  state.requestHeaders = request.headers;
  auto task = std::make_shared<FileDownloadTask>(std::move(state), std::move(handlers), false);
  task->start(*this, std::move(request));
  return task;
}

std::shared_ptr<UrlDownloadTask> UrlSession::downloadTask(std::string_view resumeData, DownloadTaskHandlers handlers) {
  auto parsed = DownloadResumeData::fromJson(resumeData);
  if (!parsed.ok()) {
    auto task = std::make_shared<FileDownloadTask>(DownloadResumeData{}, std::move(handlers), false);
    task->failEarly(parsed.error());  // reported through the completion, like every failure
    return task;
  }
  UrlRequest request;
  request.url = parsed->url;
  request.headers = parsed->requestHeaders;
  auto task = std::make_shared<FileDownloadTask>(std::move(parsed).value(), std::move(handlers), true);
  task->start(*this, std::move(request));
  return task;
}

}  // namespace voxlet
