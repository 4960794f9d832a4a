#include "platform/linux/net/curl_url_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace voxlet {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Blocks are handed to curl's write callback in pieces of this size at most.
constexpr long kCurlBufferBytes = 256 * 1024;
// The network thread looks at idle and whole-transfer deadlines this often
// when curl has nothing sooner to do.
constexpr int kDeadlineCheckMillis = 100;
// Finished transfers kept for the next requests (each holds its read buffer).
constexpr size_t kIdleHandles = 4;

bool holdsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

Error cancelledError() { return urlError(kUrlErrorCancelled, "cancelled"); }

// This machine is never reached through a proxy: a plain-HTTP request to it
// may carry a secret (the API key) that no proxy may see. The user's own
// no_proxy list stays in force beside it (curl reads the environment's list
// only while this option is unset).
std::string noProxyHosts() {
  const char* listed = std::getenv("no_proxy");
  if (!listed || !*listed) listed = std::getenv("NO_PROXY");
  std::string hosts = listed ? listed : "";
  if (trimBlanks(hosts) == "*") return "*";
  if (!trimBlanks(hosts).empty()) hosts += ",";
  return hosts + "localhost,127.0.0.0/8,::1";
}

// Runs posted jobs in order on a thread of its own; finishes the queued jobs
// before the destructor returns.
class DelegateThread {
 public:
  DelegateThread() : thread_([this] { loop(); }) {}
  ~DelegateThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  DelegateThread(const DelegateThread&) = delete;
  DelegateThread& operator=(const DelegateThread&) = delete;

  void post(std::function<void()> job) {
    // NOTE: notified under the lock: the destructor takes the lock before it
    // destroys the condition, so a poster on another thread is done with it.
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    changed_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread thread_;                      // declared last: it uses everything above
};

class CurlTask;

// The one multi handle of the process and the thread that drives it. Every
// curl call on an added handle happens on that thread.
class CurlNetwork {
 public:
  static CurlNetwork& instance() {
    // NOTE: never destroyed before exit, so no session or task can outlive
    // it; its destructor (at exit) stops the thread before OpenSSL's clean-up.
    static CurlNetwork network;
    return network;
  }

  // Runs `command` on the network thread, in submission order.
  void submit(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  // Any thread. A handle that served an earlier request when one is idle:
  // making a new one (and its read buffer) costs more than a request on a
  // kept connection.
  CURL* takeHandle() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Network thread only.
  // Takes back the handle of a finished transfer; its options are cleared, its
  // connection stays in the multi handle's cache.
  void recycle(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
  void add(CURL* easy, std::shared_ptr<CurlTask> task) {
    curl_multi_add_handle(multi_, easy);
    active_[easy] = std::move(task);
  }
  void remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    active_.erase(easy);
  }

 private:
  CurlNetwork() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // NOTE: four range requests to one host are meant to run over four
    // connections, not as streams of one; connections are still reused one
    // request after another, HTTP/2 included.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    thread_ = std::thread([this] { loop(); });
  }
  ~CurlNetwork() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
  }

  void loop();
  void checkDeadlines();

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;  // guarded by mutex_
  std::vector<CURL*> idle_;                      // guarded by mutex_
  bool stopping_ = false;                        // guarded by mutex_
  std::map<CURL*, std::shared_ptr<CurlTask>> active_;  // network thread
  std::thread thread_;
};

}  // namespace

struct CurlUrlSession::Impl {
  UrlSessionConfiguration configuration;
  CurlSessionOptions options;
  std::mutex mutex;
  std::condition_variable allCompleted;
  std::set<std::shared_ptr<CurlTask>> running;  // guarded by mutex
  bool invalidated = false;                      // guarded by mutex
  DelegateThread delegate;                       // declared last: destroyed (joined) first

  void forget(const std::shared_ptr<CurlTask>& task) {
    std::lock_guard lock(mutex);
    running.erase(task);
    if (running.empty()) allCompleted.notify_all();
  }
};

namespace {

// One request. Members are grouped by the thread that owns them.
class CurlTask final : public UrlSessionTask, public std::enable_shared_from_this<CurlTask> {
 public:
  CurlTask(CurlUrlSession::Impl& session, DataTaskHandlers handlers, UrlRequest request)
      : session_(session), request_(std::move(request)), handlers_(std::move(handlers)) {
    const Duration idle = request_.timeout.value_or(session.configuration.requestTimeout);
    idle_ = std::chrono::duration_cast<std::chrono::milliseconds>(idle);
    resource_ = std::chrono::duration_cast<std::chrono::milliseconds>(session.configuration.resourceTimeout);
    maxBuffered_ = std::max<size_t>(session.options.maxBufferedBytes, 1);
    follows_ = session.configuration.maximumRedirects > 0;
    quick_ = session.configuration.quickHandlers;
  }
  ~CurlTask() override {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
  }

  // Caller's thread, before the task reaches the network thread.
  Status prepare();
  // Completes a task that never started.
  void failEarly(Status status) {
    completed_ = true;
    auto self = shared_from_this();
    // Even quick handlers never run on the caller's thread.
    if (quick_) CurlNetwork::instance().submit([self, status] { self->complete(status, UrlResponse{}); });
    else session_.delegate.post([self, status] { self->complete(status, UrlResponse{}); });
  }

  void cancel() override {
    if (completed_.load()) return;
    auto self = shared_from_this();
    CurlNetwork::instance().submit([self] { self->finish(cancelledError()); });
  }

  // Network thread.
  void startOnNetwork() {
    if (finished_) return;
    started_ = lastActivity_ = SteadyClock::now();
    CurlNetwork::instance().add(easy_, shared_from_this());
  }
  void onDone(CURLcode code);
  void checkDeadline(SteadyClock::time_point now) {
    if (finished_) return;
    bool pausedByUs;
    {
      std::lock_guard lock(bufferMutex_);
      pausedByUs = pausedForBuffer_;
    }
    // A transfer we paused is waiting for its handler, not for the server.
    if (pausedByUs) lastActivity_ = now;
    if (now - started_ >= resource_ || now - lastActivity_ >= idle_)
      finish(urlError(kUrlErrorTimedOut, "The request timed out."));
  }

 private:
  static size_t headerCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlTask*>(self)->onHeader(std::string_view(data, size * count));
  }
  static size_t writeCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlTask*>(self)->onWrite(data, size * count);
  }

  // Network thread.
  size_t onHeader(std::string_view line);
  size_t onWrite(const char* data, size_t length);
  void postResponse();
  void onRefused();
  void resume();
  void finish(Status status);
  Status statusFor(CURLcode code) const;
  std::string reasonFor(CURLcode code) const;

  // Runs `job` where the handlers run: on the delegate thread, or at once on
  // the network thread when the handlers are quick.
  void toHandlers(std::function<void()> job) {
    if (quick_) job();
    else session_.delegate.post(std::move(job));
  }

  // Delegate thread (the network thread when the handlers are quick).
  void deliverResponse(const UrlResponse& response);
  void deliverData(std::string_view block);
  void drain();
  void complete(Status status, const UrlResponse& response);

  CurlUrlSession::Impl& session_;  // outlives the task's completion (the session waits for it)
  UrlRequest request_;             // the body must live as long as the transfer
  std::atomic<bool> completed_{false};

  // Network thread (and the caller's thread in prepare()):
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds idle_{};
  std::chrono::milliseconds resource_{};
  bool follows_ = true;
  bool quick_ = false;
  SteadyClock::time_point started_;
  SteadyClock::time_point lastActivity_;
  UrlResponse response_;
  bool sawStatusLine_ = false;
  bool headerBlockEnded_ = false;
  enum class ResponseState { none, posted, refused } responseState_ = ResponseState::none;
  bool finished_ = false;

  // Shared between the network thread (which fills it) and the delegate
  // thread (which empties it):
  std::mutex bufferMutex_;
  size_t maxBuffered_ = 0;
  std::string incoming_;        // guarded by bufferMutex_
  bool drainScheduled_ = false;  // guarded by bufferMutex_
  bool pausedForBuffer_ = false;  // guarded by bufferMutex_

  // Delegate thread:
  DataTaskHandlers handlers_;
  std::string outgoing_;
  bool responseDelivered_ = false;
  bool refusedByHandler_ = false;
};

Status CurlTask::prepare() {
  const std::string& url = request_.url;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return urlError(kUrlErrorBadUrl, "unsupported URL: " + url);
  }
  const bool https = startsWithIgnoringCase(url, "https://");
  if (!https && !startsWithIgnoringCase(url, "http://")) return urlError(kUrlErrorBadUrl, "unsupported URL: " + url);

  easy_ = CurlNetwork::instance().takeHandle();
  if (!easy_) return urlError(kUrlErrorUnknown, "Cannot create a transfer");
  for (const auto& [name, value] : request_.headers) {
    if (name.empty() || holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value) || name.find(':') != std::string::npos)
      return urlError(kUrlErrorBadUrl, "Invalid request header");
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  headers_ = curl_slist_append(headers_, "Expect:");
  if (!headers_) return urlError(kUrlErrorUnknown, "Cannot create a transfer");

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTask::headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTask::writeCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferBytes);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyHosts().c_str());
  // A redirect never leaves TLS once a request started on it.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follows_ ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(session_.configuration.maximumRedirects));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (session_.options.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, session_.options.caFile->c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  const std::string& method = request_.method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
  }
  return Status::success();
}

size_t CurlTask::onHeader(std::string_view line) {
  lastActivity_ = SteadyClock::now();
  const size_t length = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx) replaces the last.
    response_ = UrlResponse{};
    sawStatusLine_ = true;
    headerBlockEnded_ = false;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), response_.statusCode);
    }
    return length;
  }
  if (line.empty()) {
    headerBlockEnded_ = true;
    const int status = response_.statusCode;
    const bool interim = status < 200;
    const bool followed = follows_ && status >= 300 && status <= 399 && response_.header("Location").has_value();
    if (!interim && !followed && responseState_ == ResponseState::none) postResponse();
    return length;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    response_.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                   std::string(trimBlanks(line.substr(colon + 1))));
  return length;
}

void CurlTask::postResponse() {
  responseState_ = ResponseState::posted;
  const char* effective = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response_.url = effective;
  else response_.url = request_.url;
  response_.expectedContentLength = -1;
  const auto length = response_.header("Content-Length");
  const auto coding = response_.header("Transfer-Encoding");
  if (length && !coding && request_.method != "HEAD") {
    int64_t value = -1;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size() && value >= 0) response_.expectedContentLength = value;
  }
  auto self = shared_from_this();
  toHandlers([self, response = response_] { self->deliverResponse(response); });
}

size_t CurlTask::onWrite(const char* data, size_t length) {
  lastActivity_ = SteadyClock::now();
  if (responseState_ == ResponseState::none) postResponse();
  if (responseState_ == ResponseState::refused) return 0;
  if (quick_) {
    deliverData(std::string_view(data, length));
    return refusedByHandler_ ? 0 : length;
  }
  // The body is buffered while the handler looks at the answer: the handlers
  // run in order, so no byte reaches onData before onResponse allowed it, and
  // the transfer does not wait a round trip through the delegate thread.
  std::lock_guard lock(bufferMutex_);
  if (!incoming_.empty() && incoming_.size() + length > maxBuffered_) {
    pausedForBuffer_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  incoming_.append(data, length);
  if (!drainScheduled_) {
    drainScheduled_ = true;
    auto self = shared_from_this();
    session_.delegate.post([self] { self->drain(); });
  }
  return length;
}

void CurlTask::onRefused() {
  if (finished_) return;
  responseState_ = ResponseState::refused;
  finish(cancelledError());
}

void CurlTask::resume() {
  if (finished_) return;
  lastActivity_ = SteadyClock::now();
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

std::string CurlTask::reasonFor(CURLcode code) const {
  if (code == CURLE_COULDNT_CONNECT) {
    long osError = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
      return std::strerror(static_cast<int>(osError));
  }
  std::string text = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code);
  for (std::string_view prefix : {"Recv failure: ", "Send failure: "})
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

Status CurlTask::statusFor(CURLcode code) const {
  switch (code) {
    case CURLE_OK:
      if (!sawStatusLine_ || !headerBlockEnded_)
        return urlError(kUrlErrorBadServerResponse, "The server's response was malformed. (incomplete header)");
      return Status::success();
    case CURLE_URL_MALFORMAT:
      return urlError(kUrlErrorBadUrl, "unsupported URL: " + request_.url);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return urlError(kUrlErrorCannotConnect, "Could not connect to the server. (" + reasonFor(code) + ")");
    case CURLE_OPERATION_TIMEDOUT:
      return urlError(kUrlErrorTimedOut, "The request timed out.");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return urlError(kUrlErrorConnectionLost, "The network connection was lost. (" + reasonFor(code) + ")");
    case CURLE_TOO_MANY_REDIRECTS:
      return urlError(kUrlErrorTooManyRedirects, "The redirect could not be followed. (" + reasonFor(code) + ")");
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(kUrlErrorServerCertificateUntrusted,
                      "The certificate for this server is invalid. (TLS certificate verification failed: " +
                          reasonFor(code) + ")");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return urlError(kUrlErrorSecureConnectionFailed, "A TLS error caused the secure connection to fail. (" +
                                                           reasonFor(code) + ")");
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return urlError(kUrlErrorBadServerResponse, "The server's response was malformed. (" + reasonFor(code) + ")");
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return cancelledError();
    default:
      return urlError(kUrlErrorUnknown, reasonFor(code));
  }
}

void CurlTask::onDone(CURLcode code) { finish(statusFor(code)); }

void CurlTask::finish(Status status) {
  if (finished_) return;
  finished_ = true;
  completed_ = true;
  auto self = shared_from_this();
  if (easy_) {
    CurlNetwork::instance().remove(easy_);
    CurlNetwork::instance().recycle(easy_);
    easy_ = nullptr;
  }
  toHandlers([self, status, response = response_] { self->complete(status, response); });
}

void CurlTask::deliverResponse(const UrlResponse& response) {
  if (responseDelivered_) return;
  responseDelivered_ = true;
  if (!handlers_.onResponse || handlers_.onResponse(response) == ResponseDisposition::allow) return;
  refusedByHandler_ = true;
  auto self = shared_from_this();
  CurlNetwork::instance().submit([self] { self->onRefused(); });
}

void CurlTask::deliverData(std::string_view block) {
  if (block.empty() || refusedByHandler_ || !handlers_.onData || handlers_.onData(block)) return;
  refusedByHandler_ = true;
  auto self = shared_from_this();
  CurlNetwork::instance().submit([self] { self->finish(cancelledError()); });
}

void CurlTask::drain() {
  bool wasPaused = false;
  {
    std::lock_guard lock(bufferMutex_);
    std::swap(incoming_, outgoing_);
    drainScheduled_ = false;
    wasPaused = std::exchange(pausedForBuffer_, false);
  }
  // The network may fill the other buffer while this one is handled.
  if (wasPaused) {
    auto self = shared_from_this();
    CurlNetwork::instance().submit([self] { self->resume(); });
  }
  deliverData(outgoing_);
  outgoing_.clear();
}

void CurlTask::complete(Status status, const UrlResponse& response) {
  drain();
  // An answer without a body reaches the handler here.
  if (status.ok() && !responseDelivered_) {
    responseDelivered_ = true;
    if (handlers_.onResponse && handlers_.onResponse(response) == ResponseDisposition::cancel) refusedByHandler_ = true;
  }
  if (refusedByHandler_) status = cancelledError();
  auto onComplete = std::move(handlers_.onComplete);
  handlers_ = {};
  std::string().swap(outgoing_);
  {
    std::lock_guard lock(bufferMutex_);
    std::string().swap(incoming_);
  }
  session_.forget(shared_from_this());
  if (onComplete) onComplete(status);
}

void CurlNetwork::loop() {
  for (;;) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& command : commands) command();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      if (auto found = active_.find(easy); found != active_.end()) {
        auto task = found->second;
        task->onDone(code);
      }
    }
    checkDeadlines();

    long suggested = -1;
    curl_multi_timeout(multi_, &suggested);
    int wait = kDeadlineCheckMillis;
    if (suggested >= 0 && suggested < wait) wait = static_cast<int>(suggested);
    if (active_.empty()) wait = 1000;
    if (wait > 0) curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
  }
  for (auto& [easy, task] : std::map(active_)) curl_multi_remove_handle(multi_, easy);
  active_.clear();
}

void CurlNetwork::checkDeadlines() {
  if (active_.empty()) return;
  const auto now = SteadyClock::now();
  std::vector<std::shared_ptr<CurlTask>> tasks;
  tasks.reserve(active_.size());
  for (const auto& [easy, task] : active_) tasks.push_back(task);
  for (const auto& task : tasks) task->checkDeadline(now);
}

}  // namespace

CurlUrlSession::CurlUrlSession(UrlSessionConfiguration configuration, CurlSessionOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->configuration = configuration;
  impl_->options = std::move(options);
  (void)CurlNetwork::instance();
}

CurlUrlSession::~CurlUrlSession() {
  invalidateAndCancel();
  std::unique_lock lock(impl_->mutex);
  impl_->allCompleted.wait(lock, [this] { return impl_->running.empty(); });
}

std::shared_ptr<UrlSessionTask> CurlUrlSession::dataTask(UrlRequest request, DataTaskHandlers handlers) {
  auto task = std::make_shared<CurlTask>(*impl_, std::move(handlers), std::move(request));
  bool invalidated = false;
  {
    std::lock_guard lock(impl_->mutex);
    invalidated = impl_->invalidated;
    impl_->running.insert(task);
  }
  if (invalidated) {
    task->failEarly(cancelledError());
    return task;
  }
  if (Status prepared = task->prepare(); !prepared.ok()) {
    task->failEarly(prepared);
    return task;
  }
  CurlNetwork::instance().submit([task] { task->startOnNetwork(); });
  return task;
}

void CurlUrlSession::invalidateAndCancel() {
  std::set<std::shared_ptr<CurlTask>> tasks;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->invalidated = true;
    tasks = impl_->running;
  }
  for (const auto& task : tasks) task->cancel();
}

UrlSessionFactory CurlUrlSession::factory(CurlSessionOptions options) {
  return [options](const UrlSessionConfiguration& configuration) -> std::unique_ptr<UrlSession> {
    return std::make_unique<CurlUrlSession>(configuration, options);
  };
}

}  // namespace voxlet
