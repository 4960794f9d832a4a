#include "platform/linux/net/curl_url_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/file_size_limit.h"
#include "support/scoped_environment.h"
#include "support/loopback_http_proxy.h"
#include "support/loopback_http_server.h"
#include "support/raw_tcp_server.h"
#include "support/test_certificates.h"
#include "platform/files.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

using testing::LoopbackHttpServer;
using Route = LoopbackHttpServer::Route;
using Fault = LoopbackHttpServer::Fault;

// Only detects a hang: a loaded machine under a sanitizer may take long.
constexpr auto kGuard = std::chrono::seconds(180);

UrlRequest get(std::string url, HttpHeaders headers = {}) {
  UrlRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

template <typename T>
T await(std::future<T>& f) {
  if (f.wait_for(kGuard) != std::future_status::ready) throw std::runtime_error("callback never came");
  return f.get();
}

Result<UrlDataResult> fetchNow(UrlSession& session, UrlRequest request) {
  std::promise<Result<UrlDataResult>> done;
  auto future = done.get_future();
  auto task = session.fetch(std::move(request), [&done](Result<UrlDataResult> r) { done.set_value(std::move(r)); });
  return await(future);
}

class CurlUrlSessionTest : public ::testing::Test {
 protected:
  LoopbackHttpServer server;
  CurlUrlSession session;
  testing::TempDir dir;
};

TEST_F(CurlUrlSessionTest, AnswersAreResponsesWhateverTheirStatus) {
  server.addRoute("/a", Route::bytes("hello world", "text/plain"));
  server.addRoute("/moved", Route::redirect("/a"));
  struct Case {
    std::string path;
    HttpHeaders headers;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
  };
  const std::vector<Case> cases = {
      {"/a", {}, 200, "hello world", std::nullopt},
      {"/a", {{"Range", "bytes=6-10"}}, 206, "world", "bytes 6-10/11"},
      {"/moved", {}, 200, "hello world", std::nullopt},
      {"/missing", {}, 404, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = fetchNow(session, get(server.url(c.path), c.headers));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->response.statusCode, c.status);
    if (c.status != 404) {
      EXPECT_EQ(result->body, c.body);
    } else {
      EXPECT_NE(result->body.find("<html>"), std::string::npos);
    }
    EXPECT_EQ(result->response.header("content-range"), c.contentRange);
    if (c.path == "/moved") {
      EXPECT_EQ(result->response.url, server.url("/a"));
    }
  }
}

// Quick handlers skip the delegate thread: they must still run one at a time,
// off the caller's thread, and refusals and bad requests end the same way.
TEST_F(CurlUrlSessionTest, QuickHandlersRunOffTheCallersThreadWithTheSameOutcomes) {
  server.addRoute("/a", Route::bytes("hello world", "text/plain"));
  server.addRoute("/big", Route::pattern(4 << 20));
  UrlSessionConfiguration configuration;
  configuration.quickHandlers = true;
  CurlUrlSession quick(configuration);

  struct Case {
    std::string url;
    bool refuseResponse;
    bool refuseData;
    int errorCode;  // 0: success
    std::string body;
  };
  const std::vector<Case> cases = {
      {server.url("/a"), false, false, 0, "hello world"},
      {server.url("/a"), true, false, kUrlErrorCancelled, ""},
      {server.url("/big"), false, true, kUrlErrorCancelled, ""},
      {"ftp://127.0.0.1/x", false, false, kUrlErrorBadUrl, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::string body;
    int completions = 0;
    auto note = [&] {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    };
    std::promise<Status> done;
    auto future = done.get_future();
    DataTaskHandlers handlers;
    handlers.onResponse = [&](const UrlResponse&) {
      note();
      return c.refuseResponse ? ResponseDisposition::cancel : ResponseDisposition::allow;
    };
    handlers.onData = [&](std::string_view block) {
      note();
      if (c.refuseData) return false;
      body.append(block);
      return true;
    };
    handlers.onComplete = [&](const Status& s) {
      note();
      if (++completions == 1) done.set_value(s);
    };
    UrlRequest request = get(c.url);
    auto task = quick.dataTask(std::move(request), handlers);
    Status status = await(future);
    if (c.errorCode == 0) {
      ASSERT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().code, c.errorCode);
    }
    EXPECT_EQ(body, c.body);
    std::lock_guard lock(mutex);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  }
}

TEST_F(CurlUrlSessionTest, TransportFailuresCarryTheirCodes) {
  server.addRoute("/big", Route::pattern(4 << 20));
  server.setFault("/big", Fault::dropAfter(100000));
  server.addRoute("/stall", Route::pattern(1000));
  server.setFault("/stall", Fault::pacedBody());

  auto dropped = fetchNow(session, get(server.url("/big")));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().code, kUrlErrorConnectionLost);

  // Port 1 on loopback has no listener.
  auto refused = fetchNow(session, get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kUrlErrorCannotConnect);

  auto bad = fetchNow(session, get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, kUrlErrorBadUrl);

  UrlRequest stalled = get(server.url("/stall"));
  stalled.timeout = std::chrono::milliseconds(50);  // the server never sends a body byte
  auto timedOut = fetchNow(session, stalled);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().code, kUrlErrorTimedOut);
  server.releasePacing("/stall");
}

TEST_F(CurlUrlSessionTest, CancelAndRefusalCompleteExactlyOnceAsCancelled) {
  server.addRoute("/slow", Route::pattern(1 << 20));
  server.setFault("/slow", Fault::pacedBody());
  server.addRoute("/page", Route::bytes("<html>nope</html>", "text/html"));

  std::atomic<int> completions{0};
  std::promise<Status> done;
  auto future = done.get_future();
  std::promise<void> firstBlock;
  DataTaskHandlers handlers;
  handlers.onData = [&, once = std::make_shared<std::once_flag>()](std::string_view) {
    std::call_once(*once, [&] { firstBlock.set_value(); });
    return true;
  };
  handlers.onComplete = [&](const Status& s) {
    if (completions.fetch_add(1) == 0) done.set_value(s);
  };
  auto task = session.dataTask(get(server.url("/slow")), handlers);
  server.allowBytes("/slow", 1000);
  auto got = firstBlock.get_future();
  ASSERT_EQ(got.wait_for(kGuard), std::future_status::ready);
  task->cancel();
  task->cancel();
  Status status = await(future);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, kUrlErrorCancelled);
  server.releasePacing("/slow");

  // A handler that refuses the response ends the task as cancelled, with no body delivered.
  std::promise<Status> refusedDone;
  auto refusedFuture = refusedDone.get_future();
  bool sawBody = false;
  DataTaskHandlers refuse;
  refuse.onResponse = [](const UrlResponse& r) {
    return r.statusCode == 206 ? ResponseDisposition::allow : ResponseDisposition::cancel;
  };
  refuse.onData = [&](std::string_view) { return sawBody = true; };
  refuse.onComplete = [&](const Status& s) { refusedDone.set_value(s); };
  auto refused = session.dataTask(get(server.url("/page")), refuse);
  Status refusedStatus = await(refusedFuture);
  ASSERT_FALSE(refusedStatus.ok());
  EXPECT_EQ(refusedStatus.error().code, kUrlErrorCancelled);
  EXPECT_FALSE(sawBody);
  EXPECT_EQ(completions.load(), 1);
}

struct DownloadOutcome {
  Result<UrlDownloadResult> result = Error("pending");
  std::optional<std::string> resumeData;
};

TEST_F(CurlUrlSessionTest, DownloadTaskPausesIntoResumeDataAndContinues) {
  const int64_t size = 3 << 20;
  server.addRoute("/file.bin", Route::pattern(size));
  server.setFault("/file.bin", Fault::pacedBody().times(1));
  const auto destination = dir.path() / "file.bin";

  std::promise<DownloadOutcome> first;
  auto firstFuture = first.get_future();
  std::atomic<int64_t> progressed{0};
  DownloadTaskHandlers handlers;
  handlers.onProgress = [&](const DownloadProgress& p) { progressed = p.totalBytesWritten; };
  handlers.onComplete = [&](Result<UrlDownloadResult> r, std::optional<std::string> resume) {
    first.set_value(DownloadOutcome{std::move(r), std::move(resume)});
  };
  auto task = session.downloadTask(get(server.url("/file.bin")), destination, handlers);
  server.allowBytes("/file.bin", 1 << 20);
  ASSERT_TRUE(server.waitForBytesSent("/file.bin", 1 << 20));
  // Wait until the bytes reached the file before pausing.
  std::promise<std::optional<std::string>> paused;
  auto pausedFuture = paused.get_future();
  while (progressed.load() < (1 << 20)) std::this_thread::yield();
  task->cancelByProducingResumeData([&](std::optional<std::string> data) { paused.set_value(std::move(data)); });
  auto resumeData = await(pausedFuture);
  server.releasePacing("/file.bin");
  auto outcome = await(firstFuture);
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error().code, kUrlErrorCancelled);
  ASSERT_TRUE(resumeData.has_value());
  EXPECT_EQ(outcome.resumeData, resumeData);
  EXPECT_FALSE(std::filesystem::exists(destination));
  auto parsed = DownloadResumeData::fromJson(*resumeData);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->bytesReceived, 1 << 20);
  EXPECT_EQ(parsed->etag, "\"v1\"");

  server.clearRequestLog();
  std::promise<DownloadOutcome> second;
  auto secondFuture = second.get_future();
  DownloadTaskHandlers resumeHandlers;
  resumeHandlers.onComplete = [&](Result<UrlDownloadResult> r, std::optional<std::string> resume) {
    second.set_value(DownloadOutcome{std::move(r), std::move(resume)});
  };
  auto resumed = session.downloadTask(*resumeData, resumeHandlers);
  auto finished = await(secondFuture);
  ASSERT_TRUE(finished.result.ok()) << finished.result.error().message;
  auto requests = server.requestsFor("/file.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range(), "bytes=1048576-");
  EXPECT_EQ(requests[0].headers["if-range"], "\"v1\"");
  auto bytes = readFile(destination);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, size));
}

TEST_F(CurlUrlSessionTest, DownloadTaskRefusesErrorPagesAndRestartsWhenTheRangeIsIgnored) {
  server.addRoute("/file.bin", Route::pattern(100000));
  const auto destination = dir.path() / "file.bin";
  auto run = [&](auto start) {
    std::promise<DownloadOutcome> done;
    auto future = done.get_future();
    DownloadTaskHandlers handlers;
    handlers.onComplete = [&](Result<UrlDownloadResult> r, std::optional<std::string> resume) {
      done.set_value(DownloadOutcome{std::move(r), std::move(resume)});
    };
    auto task = start(handlers);
    return await(future);
  };

  server.setFault("/file.bin", Fault::httpStatus(404).times(1));
  auto notFound = run([&](auto& h) { return session.downloadTask(get(server.url("/file.bin")), destination, h); });
  ASSERT_FALSE(notFound.result.ok());
  EXPECT_EQ(notFound.result.error().message, "HTTP 404");
  EXPECT_FALSE(notFound.resumeData);
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A partial file with garbage, resumed against a server that ignores ranges:
  // the whole body replaces it.
  DownloadResumeData stale;
  stale.url = server.url("/file.bin");
  stale.destination = destination;
  stale.partialFile = dir.path() / ".file.bin.partial";
  stale.bytesReceived = 500;
  ASSERT_TRUE(writeFileAtomically(stale.partialFile, std::string(500, 'x')).ok());
  // Refused once: what it had stays for the next try.
  server.setFault("/file.bin", Fault::httpStatus(503).times(1));
  auto refusedOnce = run([&](auto& h) { return session.downloadTask(stale.toJson(), h); });
  ASSERT_FALSE(refusedOnce.result.ok());
  EXPECT_EQ(readFile(stale.partialFile).valueOr(""), std::string(500, 'x'));
  server.setFault("/file.bin", Fault::ignoringRange());
  auto restarted = run([&](auto& h) { return session.downloadTask(stale.toJson(), h); });
  ASSERT_TRUE(restarted.result.ok()) << restarted.result.error().message;
  auto bytes = readFile(destination);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, 100000));

  // A disk that takes not even the first block: nothing to resume, nothing left behind.
  {
    std::filesystem::remove(destination);
    testing::ScopedFileSizeLimit full(0);
    auto refused = run([&](auto& h) { return session.downloadTask(get(server.url("/file.bin")), destination, h); });
    ASSERT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.error().code, kUrlErrorCannotWriteFile);
    EXPECT_FALSE(refused.resumeData);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto garbage = run([&](auto& h) { return session.downloadTask(std::string("{not json"), h); });
  ASSERT_FALSE(garbage.result.ok());
  EXPECT_EQ(garbage.result.error().code, kUrlErrorCannotResume);
}

TEST_F(CurlUrlSessionTest, InvalidatingCompletesRunningTasks) {
  server.addRoute("/slow", Route::pattern(1000));
  server.setFault("/slow", Fault::pacedBody());
  std::promise<Status> done;
  auto future = done.get_future();
  DataTaskHandlers handlers;
  handlers.onComplete = [&](const Status& s) { done.set_value(s); };
  auto task = session.dataTask(get(server.url("/slow")), handlers);
  session.invalidateAndCancel();
  Status status = await(future);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, kUrlErrorCancelled);

  std::promise<Status> late;
  auto lateFuture = late.get_future();
  handlers.onComplete = [&](const Status& s) { late.set_value(s); };
  auto after = session.dataTask(get(server.url("/slow")), handlers);
  EXPECT_EQ(await(lateFuture).error().code, kUrlErrorCancelled);
  server.releasePacing("/slow");
}

TEST_F(CurlUrlSessionTest, AnAnswerShorterThanItsLengthFailsEvenWhenTheServerClosesCleanly) {
  using testing::ConnectionScript;
  testing::RawTcpServer raw;
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  raw.enqueue(ConnectionScript::answer(cut));
  auto fetched = fetchNow(session, get(raw.url("/short")));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().code, kUrlErrorConnectionLost);

  raw.enqueue(ConnectionScript::answer(cut));
  std::promise<DownloadOutcome> done;
  auto future = done.get_future();
  DownloadTaskHandlers handlers;
  handlers.onComplete = [&](Result<UrlDownloadResult> r, std::optional<std::string> resume) {
    done.set_value(DownloadOutcome{std::move(r), std::move(resume)});
  };
  const auto destination = dir.path() / "short.bin";
  auto task = session.downloadTask(get(raw.url("/short")), destination, handlers);
  auto outcome = await(future);
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error().code, kUrlErrorConnectionLost);
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(CurlUrlSessionTest, ConnectionsAreReusedBetweenRequests) {
  using testing::ConnectionScript;
  testing::RawTcpServer raw;
  raw.setDefaultScript(ConnectionScript().answerEachRequest(ConnectionScript::httpKeepAliveResponse(200, "OK", "{}")));
  for (int i = 0; i < 3; ++i) {
    auto result = fetchNow(session, get(raw.url("/n" + std::to_string(i))));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->body, "{}");
  }
  EXPECT_EQ(raw.requests().size(), 3u);
  EXPECT_EQ(raw.connectionCount(), 1u);
}

TEST_F(CurlUrlSessionTest, DownloadsGoThroughTheProxyOfTheEnvironmentButNeverToThisMachine) {
  using testing::ConnectionScript;
  testing::LoopbackHttpProxy proxy;
  testing::ScopedEnvironmentVariable noProxy("no_proxy", std::nullopt);
  testing::ScopedEnvironmentVariable noProxyUpper("NO_PROXY", std::nullopt);
  testing::ScopedEnvironmentVariable httpProxy("http_proxy", proxy.url());
  testing::ScopedEnvironmentVariable httpsProxy("https_proxy", proxy.url());

  const auto& tls = testing::sharedTestTlsMaterial();
  CurlUrlSession trusting({}, CurlSessionOptions{tls.authority.certificate});
  // Remote hosts, which only the proxy reaches, and the same server on this machine.
  testing::RawTcpServer remote(testing::RawTcpServer::TlsFiles{tls.otherName.certificateChain, tls.otherName.privateKey});
  testing::RawTcpServer secure(testing::RawTcpServer::TlsFiles{tls.localhost.certificateChain, tls.localhost.privateKey});
  const std::string body(100000, 'm');
  remote.setDefaultScript(ConnectionScript::answer(ConnectionScript::httpResponse(200, "OK", body, "application/octet-stream")));
  secure.setDefaultScript(ConnectionScript::answer(ConnectionScript::httpResponse(200, "OK", body, "application/octet-stream")));
  const std::string remotePlain = "http://plain.voxlet.test:" + std::to_string(server.port()) + "/plain.bin";
  server.addRoute("/plain.bin", Route::pattern(50000));

  auto download = [&](UrlSession& s, const std::string& url, const std::filesystem::path& destination) {
    std::promise<DownloadOutcome> done;
    auto future = done.get_future();
    DownloadTaskHandlers handlers;
    handlers.onComplete = [&](Result<UrlDownloadResult> r, std::optional<std::string> resume) {
      done.set_value(DownloadOutcome{std::move(r), std::move(resume)});
    };
    auto task = s.downloadTask(get(url), destination, handlers);
    return await(future);
  };

  auto viaTunnel = download(trusting, remote.url("/model.bin", "other.voxlet.test"), dir.path() / "a.bin");
  ASSERT_TRUE(viaTunnel.result.ok()) << viaTunnel.result.error().message;
  EXPECT_EQ(readFile(dir.path() / "a.bin").valueOr(""), body);
  auto plain = download(session, remotePlain, dir.path() / "b.bin");
  ASSERT_TRUE(plain.result.ok()) << plain.result.error().message;
  EXPECT_TRUE(readFile(dir.path() / "b.bin").valueOr("") == testing::patternBytes(0, 50000));
  EXPECT_EQ(proxy.requestLines(),
            (std::vector<std::string>{"CONNECT other.voxlet.test:" + std::to_string(remote.port()) + " HTTP/1.1",
                                      "GET " + remotePlain + " HTTP/1.1"}));

  // This machine is never reached through a proxy, with or without no_proxy.
  auto direct = download(trusting, secure.url("/model.bin", "localhost"), dir.path() / "c.bin");
  ASSERT_TRUE(direct.result.ok()) << direct.result.error().message;
  auto directPlain = download(session, server.url("/plain.bin"), dir.path() / "d.bin");
  ASSERT_TRUE(directPlain.result.ok()) << directPlain.result.error().message;
  EXPECT_EQ(proxy.requestLines().size(), 2u) << "loopback hosts are reached directly";
  testing::ScopedEnvironmentVariable bypass("no_proxy", "example.org");
  auto stillDirect = download(session, server.url("/plain.bin"), dir.path() / "e.bin");
  ASSERT_TRUE(stillDirect.result.ok()) << stillDirect.result.error().message;
  EXPECT_EQ(proxy.requestLines().size(), 2u) << "a no_proxy list that leaves loopback out";
}

int64_t residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// A consumer slower than the network: the transfer waits for it instead of
// piling the body up in memory, then finishes byte-exact. onComplete comes on
// the thread of the data handlers, after the last onData has returned, so
// what they wrote is whole when it fires. The handlers own what they write:
// nothing of theirs lives on the test's stack, which a failed expectation
// may unwind while the transfer still runs.
TEST_F(CurlUrlSessionTest, ADiskSlowerThanTheNetworkPausesTheTransferInsteadOfGrowingMemory) {
  constexpr int64_t kSize = 128ll << 20;
  constexpr int64_t kStallAt = 16ll << 20;
  constexpr int64_t kBound = 64ll << 20;
  server.addRoute("/large.bin", Route::pattern(kSize));
  const auto file = dir.path() / "large.bin";

  struct Sink {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;  // guarded by mutex
    std::atomic<int64_t> received{0};
    // The handlers' thread only, then read after completion:
    bool matches = true;
    std::ofstream out;
    std::string expected;
    std::thread::id dataThread;
    int dataAfterCompletion = 0;
    bool completed = false;
    std::thread::id completionThread;
    std::promise<Status> done;

    void release() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      released.notify_all();
    }
  };
  auto sink = std::make_shared<Sink>();
  sink->out.open(file, std::ios::binary);
  auto future = sink->done.get_future();
  DataTaskHandlers handlers;
  handlers.onData = [sink](std::string_view block) {
    if (sink->completed) ++sink->dataAfterCompletion;
    sink->dataThread = std::this_thread::get_id();
    const int64_t at = sink->received.load();
    sink->expected.resize(block.size());
    testing::fillPattern(at, sink->expected.data(), sink->expected.size());
    sink->matches = sink->matches && block == sink->expected;
    sink->out.write(block.data(), static_cast<std::streamsize>(block.size()));
    sink->received = at + static_cast<int64_t>(block.size());
    if (sink->received.load() >= kStallAt) {
      // The disk stops taking data until the test has looked at the memory.
      std::unique_lock lock(sink->mutex);
      sink->released.wait(lock, [&] { return sink->open; });
    }
    return true;
  };
  handlers.onComplete = [sink](const Status& s) {
    sink->completed = true;
    sink->completionThread = std::this_thread::get_id();
    sink->done.set_value(s);
  };

  const int64_t residentBefore = residentKilobytes();
  auto task = session.dataTask(get(server.url("/large.bin")), handlers);
  // Whatever happens below, the transfer is let go and ends before the test does.
  struct Finish {
    std::shared_ptr<Sink> sink;
    std::shared_ptr<UrlSessionTask> task;
    std::future<Status>& future;
    ~Finish() {
      sink->release();
      if (future.valid() && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        task->cancel();
        future.wait();
      }
    }
  } finish{sink, task, future};

  // The consumer stalls once it holds kStallAt bytes; then wait until the
  // server has stopped sending (a pause that reads as quiet too early only
  // measures less).
  for (auto start = std::chrono::steady_clock::now(); sink->received.load() < kStallAt;) {
    ASSERT_TRUE(std::chrono::steady_clock::now() - start < kGuard) << "the consumer never got its first bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int64_t sent = -1;
  for (int quietChecks = 0, guard = 0; quietChecks < 5 && guard < 400; ++guard) {
    const int64_t now = server.bodyBytesSent();
    quietChecks = now == sent ? quietChecks + 1 : 0;
    sent = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, kStallAt + kBound) << "the server kept sending while the consumer was stalled";
  EXPECT_LT(residentKilobytes() - residentBefore, kBound / 1024);
  sink->release();

  Status status = await(future);
  ASSERT_TRUE(status.ok()) << status.error().message;
  sink->out.close();
  EXPECT_EQ(sink->received.load(), kSize);
  EXPECT_TRUE(sink->matches);
  EXPECT_EQ(sink->dataAfterCompletion, 0);
  EXPECT_EQ(sink->completionThread, sink->dataThread) << "onComplete runs where the data handlers ran";
  EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(kSize));
  EXPECT_LT(residentKilobytes() - residentBefore, kBound / 1024);
}

}  // namespace
}  // namespace voxlet
