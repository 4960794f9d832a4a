#include "cloud/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/net/curl_url_session.h"
#include "support/scoped_environment.h"
#include "support/loopback_http_proxy.h"
#include "support/closed_loopback_port.h"
#include "support/raw_tcp_server.h"
#include "support/test_certificates.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::ConnectionScript;
using testing::RawTcpServer;

class HTTPClientTest : public ::testing::Test {
 protected:
  explicit HTTPClientTest(size_t cap = HTTPClient::kDefaultMaxResponseBytes)
      : client_(CurlUrlSession::factory(CurlSessionOptions{testing::sharedTestTlsMaterial().authority.certificate}),
                executor_, cap) {}

  Result<HTTPResponse> post(const std::string& url, HTTPHeaders headers = {}, std::string body = "",
                            Duration timeout = std::chrono::seconds(60)) {
    return testing::runTask(executor_, client_.post(url, std::move(headers), std::move(body), timeout));
  }

  // Starts a call without waiting for it; `result` is set when it finishes.
  void start(const std::string& url, Duration timeout, std::optional<Result<HTTPResponse>>& result) {
    spawn(executor_, client_.post(url, {}, "", timeout), [&result](Result<HTTPResponse> r) { result.emplace(std::move(r)); });
    executor_.runUntilIdle();
  }

  testing::VirtualTimeExecutor executor_;
  HTTPClient client_;
  RawTcpServer server_;
};

TEST_F(HTTPClientTest, SendsTheExactRequestAndReturnsEveryStatusAsData) {
  server_.enqueue(ConnectionScript::answer("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnope"));
  auto response = post(server_.url("/a/b?q=1"), {{"Content-Type", "application/json"}}, "{\"x\":1}");
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->statusCode, 404);
  EXPECT_EQ(response->headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(response->body, "nope");
  ASSERT_EQ(server_.requests().size(), 1u);
  // The request line, the host alone, the caller's headers in order, the
  // length and the body; libcurl adds nothing but "Accept".
  EXPECT_EQ(server_.requests()[0],
            "POST /a/b?q=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Accept: */*\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 7\r\n"
            "\r\n"
            "{\"x\":1}");
}

TEST_F(HTTPClientTest, AnswerFaultsTable) {
  struct Case {
    std::string name;
    ConnectionScript script;
    std::string expectedError;  // empty: success
    std::string expectedBody;
  };
  const std::string json = "{\"text\":\"hello\"}";
  const std::vector<Case> cases = {
      {"no blank line", ConnectionScript::answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"), "Invalid response", ""},
      {"closes without answering", ConnectionScript().readRequest().close(), "Invalid response", ""},
      {"malformed status line", ConnectionScript::answer("HTTP/1.1 OK\r\n\r\n"), "Invalid response", ""},
      {"not UTF-8", ConnectionScript::answer("HTTP/1.1 200 OK\r\n\r\n\xff"), "Invalid response", ""},
      {"missing body", ConnectionScript::answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), "", ""},
      // Each case runs on its own connection: a kept one the server then
      // closes can be reused and retried by libcurl, whose message is then
      // the dropped attempt's.
      {"chunked",
       ConnectionScript::answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6\r\n{\"text\r\nA\r\n\":\"hello\"}\r\n0\r\n\r\n"),
       "", json},
      {"chunked but cut off", ConnectionScript::answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"text\r\n"),
       "Connection failed: transfer closed with outstanding read data remaining", ""},
      {"answer in many pieces",
       ConnectionScript().readRequest().send("HTTP/1.1 20").send("0 OK\r\nContent-Le").send("ngth: 16\r\n\r\n").send(json).close(),
       "", json},
      {"reset after a complete answer",
       ConnectionScript().readRequest().send(ConnectionScript::httpResponse(200, "OK", json)).reset(), "", json},
      {"reset inside the declared body",
       ConnectionScript().readRequest().send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":").reset(),
       "Connection failed: Connection reset by peer", ""},
      // A short answer is never a success, however the server closes.
      {"clean close inside the declared body",
       ConnectionScript().readRequest().send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":").close(),
       "Connection failed: transfer closed with 92 bytes remaining to read", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(c.script);
    auto response = post(server_.url("/"));
    if (c.expectedError.empty()) {
      ASSERT_TRUE(response.ok()) << response.error().message;
      EXPECT_EQ(response->statusCode, 200);
      EXPECT_EQ(response->body, c.expectedBody);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().message, c.expectedError);
    }
  }
}

TEST_F(HTTPClientTest, LargeAnswersAreReadWholeUpToTheCap) {
  std::string big(3 * 1024 * 1024 + 17, 'x');
  server_.enqueue(ConnectionScript::answer(ConnectionScript::httpResponse(200, "OK", big, "text/plain")));
  auto response = post(server_.url("/"));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body, big);
}

class SmallCapHTTPClientTest : public HTTPClientTest {
 protected:
  SmallCapHTTPClientTest() : HTTPClientTest(1024) {}
};

TEST_F(SmallCapHTTPClientTest, AnAnswerBeyondTheCapFailsCleanly) {
  server_.enqueue(ConnectionScript::answer(ConnectionScript::httpResponse(200, "OK", std::string(4096, 'x'))));
  auto response = post(server_.url("/"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message, "Response too large");
  EXPECT_TRUE(isHTTPError(response.error(), HTTPErrorCode::responseTooLarge));
}

TEST_F(HTTPClientTest, AServerThatNeverAnswersOrNeverEndsItsAnswerTimesOutAtTheLimit) {
  const std::string unending = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}";
  for (auto script : {ConnectionScript().readRequest().holdOpen(), ConnectionScript().readRequest().send(unending).holdOpen()}) {
    server_.enqueue(script);
    std::optional<Result<HTTPResponse>> result;
    size_t before = server_.requests().size();
    start(server_.url("/"), std::chrono::seconds(60), result);
    ASSERT_TRUE(server_.waitForRequests(before + 1));
    executor_.advance(std::chrono::milliseconds(59'999));
    executor_.runUntilIdle();
    EXPECT_FALSE(result.has_value());
    executor_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(executor_.runUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().message, "Request timed out");
    EXPECT_TRUE(isHTTPError(result->error(), HTTPErrorCode::timeout));
  }
}

TEST_F(HTTPClientTest, ConnectionFailuresAndBadURLs) {
  const uint16_t port = testing::closedLoopbackPort();
  ASSERT_NE(port, 0);

  auto refused = post("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Connection failed: Connection refused");

  for (std::string url : {"no-host", "http://127.0.0.1:99999/", "http://127.0.0.1/a\r\nX: y"}) {
    auto bad = post(url);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Invalid URL");
  }
  auto injected = post(server_.url("/"), {{"X-Key", "v\r\nX-Injected: 1"}});
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().message, "Invalid request header");
  EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(HTTPClientTest, ManyCallsAtOnceEachCompleteOnce) {
  constexpr int kCalls = 16;
  std::vector<std::optional<Result<HTTPResponse>>> results(kCalls);
  for (int i = 0; i < kCalls; ++i) start(server_.url("/n" + std::to_string(i)), std::chrono::seconds(60), results[i]);
  ASSERT_TRUE(executor_.runUntil([&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  }));
  for (const auto& r : results) {
    ASSERT_TRUE(r->ok()) << r->error().message;
    EXPECT_EQ((*r)->body, "{}");
  }
  EXPECT_EQ(server_.requests().size(), static_cast<size_t>(kCalls));
}

class HTTPSClientTest : public HTTPClientTest {};

TEST_F(HTTPSClientTest, TlsToATrustedServerAndRefusalOfOthers) {
  const auto& tls = testing::sharedTestTlsMaterial();
  {
    RawTcpServer secure(RawTcpServer::TlsFiles{tls.localhost.certificateChain, tls.localhost.privateKey});
    secure.enqueue(ConnectionScript::answer(ConnectionScript::httpResponse(201, "Created", "{\"ok\":true}")));
    auto response = post(secure.url("/tls", "localhost"), {}, "body");
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->statusCode, 201);
    EXPECT_EQ(response->body, "{\"ok\":true}");
    ASSERT_EQ(secure.requests().size(), 1u);
    EXPECT_TRUE(secure.requests()[0].starts_with("POST /tls HTTP/1.1\r\nHost: localhost\r\n"));
  }
  for (const auto* certificate : {&tls.selfSigned, &tls.otherName}) {
    RawTcpServer untrusted(RawTcpServer::TlsFiles{certificate->certificateChain, certificate->privateKey});
    auto response = post(untrusted.url("/", "localhost"));
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(response.error().message.starts_with("Connection failed: TLS certificate verification failed"))
        << response.error().message;
    // The handshake may complete on the server's side before the client
    // refuses the certificate; no byte of the request may follow.
    for (const auto& request : untrusted.requests()) EXPECT_EQ(request, "");
  }
}

TEST_F(HTTPClientTest, CallsReuseTheConnectionTheServerKeepsOpen) {
  server_.setDefaultScript(ConnectionScript().answerEachRequest(ConnectionScript::httpKeepAliveResponse(200, "OK", "{\"n\":1}")));
  for (int i = 0; i < 3; ++i) {
    auto response = post(server_.url("/api/voxlet/correct"), {{"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->body, "{\"n\":1}");
  }
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.connectionCount(), 1u);
}

TEST_F(HTTPSClientTest, CallsGoThroughTheHttpsProxyOfTheEnvironmentUnlessNoProxyNamesTheHost) {
  const auto& tls = testing::sharedTestTlsMaterial();
  testing::LoopbackHttpProxy proxy;
  // A remote host only the proxy reaches.
  RawTcpServer remote(RawTcpServer::TlsFiles{tls.otherName.certificateChain, tls.otherName.privateKey});
  RawTcpServer secure(RawTcpServer::TlsFiles{tls.localhost.certificateChain, tls.localhost.privateKey});
  testing::ScopedEnvironmentVariable noProxy("no_proxy", std::nullopt);
  testing::ScopedEnvironmentVariable noProxyUpper("NO_PROXY", std::nullopt);
  testing::ScopedEnvironmentVariable httpsProxy("https_proxy", proxy.url());

  auto tunnelled = post(remote.url("/api/voxlet/transform", "other.voxlet.test"), {}, "{}");
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error().message;
  EXPECT_EQ(tunnelled->body, "{}");
  EXPECT_EQ(proxy.requestLines(),
            std::vector<std::string>{"CONNECT other.voxlet.test:" + std::to_string(remote.port()) + " HTTP/1.1"});

  testing::ScopedEnvironmentVariable bypass("no_proxy", "localhost");
  auto direct = post(secure.url("/api/voxlet/transform", "localhost"), {}, "{}");
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(proxy.requestLines().size(), 1u) << "no_proxy hosts are reached directly";
  EXPECT_EQ(secure.requests().size(), 1u);
}

// The API key may travel in plain HTTP to this machine only; a proxy of the
// environment must never see it, whatever no_proxy says.
TEST_F(HTTPClientTest, CallsToThisMachineNeverGoThroughAProxy) {
  testing::LoopbackHttpProxy proxy;
  testing::ScopedEnvironmentVariable noProxy("no_proxy", std::nullopt);
  testing::ScopedEnvironmentVariable noProxyUpper("NO_PROXY", std::nullopt);
  testing::ScopedEnvironmentVariable httpProxy("http_proxy", proxy.url());
  testing::ScopedEnvironmentVariable httpsProxy("https_proxy", proxy.url());
  testing::ScopedEnvironmentVariable allProxy("ALL_PROXY", proxy.url());
  server_.setDefaultScript(ConnectionScript().answerEachRequest(ConnectionScript::httpKeepAliveResponse(200, "OK", "{}")));
  const std::string port = std::to_string(server_.port());
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"127.0.0.1", true}, {"localhost", true}, {"127.0.0.2", false}, {"[::1]", false}};
  for (const auto& [host, served] : hosts) {
    auto response = post("http://" + host + ":" + port + "/api/voxlet/correct",
                         {{"Authorization", "Bearer secret-key"}}, "{}");
    if (served) {
      EXPECT_TRUE(response.ok()) << host << ": " << response.error().message;
    }
    EXPECT_TRUE(proxy.requestLines().empty()) << host << " went through the proxy";
  }
}

}  // namespace
}  // namespace voxlet
