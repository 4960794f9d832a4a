#include "cloud/http_message.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

struct URLCase {
  std::string url;
  std::string host;
  uint16_t port;
  bool tls;
  std::string target;
};

TEST(RequestURLTest, PortTlsAndTargetFollowTheTable) {
  const std::vector<URLCase> cases = {
      {"https://api.example.com/a/b?q=1", "api.example.com", 443, true, "/a/b?q=1"},
      {"http://localhost:8787/x", "localhost", 8787, false, "/x"},
      {"https://localhost/api", "localhost", 80, false, "/api"},
      {"https://127.0.0.1/api", "127.0.0.1", 80, false, "/api"},
      {"https://127.0.0.1:8443/api", "127.0.0.1", 8443, true, "/api"},
      {"http://example.com", "example.com", 80, false, "/"},
      {"ftp://example.com/f", "example.com", 80, false, "/f"},
      {"HTTPS://example.com/f", "example.com", 80, false, "/f"},  // the scheme must be exactly "https"
      {"https://example.com:8080/p", "example.com", 8080, true, "/p"},
      {"http://example.com:80?x=1#frag", "example.com", 80, false, "/?x=1"},
      {"http://example.com/p?#frag", "example.com", 80, false, "/p?"},
      {"http://user:pw@example.com:81/p", "example.com", 81, false, "/p"},
      {"http://[::1]:9000/v6", "::1", 9000, false, "/v6"},
      {"https://[2001:db8::1]/v6", "2001:db8::1", 443, true, "/v6"},
      {"https://example.com:/p", "example.com", 443, true, "/p"},
      {"https://example.com//api/voxlet/stt", "example.com", 443, true, "//api/voxlet/stt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseRequestURL(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->useTLS, c.tls);
    EXPECT_EQ(parsed->target, c.target);
  }
}

TEST(RequestURLTest, RefusesURLsWithoutHostBadPortsAndControlCharacters) {
  for (std::string url : std::vector<std::string>{"", "example.com/path", "/relative", "https:", "https://", "https:///path", "mailto:a@b.c",
                          "http://host:65536/", "http://host:-1/", "http://host:80a/", "http://[::1/", "http://[zz]/",
                          "http://host/a b", "http://host/a\r\nX-Injected: 1", std::string("http://host/a\0b", 15),
                          "http://host/\t", "1http://host/"}) {
    SCOPED_TRACE(url);
    auto parsed = parseRequestURL(url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, "Invalid URL");
    EXPECT_TRUE(isHTTPError(parsed.error(), HTTPErrorCode::invalidURL));
  }
  EXPECT_TRUE(parseRequestURL("http://host:65535/").ok());
  EXPECT_TRUE(parseRequestURL("http://host:0/").ok());
}

TEST(RequestURLTest, LoopbackHosts) {
  for (auto host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (auto host : {"example.com", "128.0.0.1", "10.0.0.1", "localhost.example.com", "::2", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(PostRequestTest, WritesTheRequestLineHostHeadersLengthAndClose) {
  auto target = parseRequestURL("https://api.example.com:8443/a/b?q=1");
  ASSERT_TRUE(target.ok());
  auto request = buildPostRequest(*target, {{"Content-Type", "application/json"}, {"X-Extra", "v"}}, "{\"a\":1}");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(*request,
            "POST /a/b?q=1 HTTP/1.1\r\n"
            "Host: api.example.com\r\n"
            "Content-Type: application/json\r\n"
            "X-Extra: v\r\n"
            "Content-Length: 7\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"a\":1}");

  auto empty = buildPostRequest(*parseRequestURL("http://localhost:8787"), {}, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto v6 = buildPostRequest(*parseRequestURL("http://[::1]:9/"), {}, "");
  ASSERT_TRUE(v6.ok());
  EXPECT_NE(v6->find("Host: [::1]\r\n"), std::string::npos);
}

TEST(PostRequestTest, RefusesLineBreaksAndNulInHeaders) {
  auto target = *parseRequestURL("http://localhost:1/");
  const std::vector<HTTPHeaders> bad = {
      {{"X-A", "value\r\nX-Injected: yes"}},
      {{"X-A", "value\nX-Injected: yes"}},
      {{"X-A", "value\rmore"}},
      {{"X-A\r\nX-Injected", "v"}},
      {{std::string("X-A\0", 4), "v"}},
      {{"X-A", std::string("v\0w", 3)}},
  };
  for (const auto& headers : bad) {
    auto request = buildPostRequest(target, headers, "");
    ASSERT_FALSE(request.ok());
    EXPECT_TRUE(isHTTPError(request.error(), HTTPErrorCode::invalidHeader));
    EXPECT_EQ(request.error().message, "Invalid request header");
  }
  RequestTarget smuggled = target;
  smuggled.target = "/a HTTP/1.1\r\nX: y";
  EXPECT_TRUE(isHTTPError(buildPostRequest(smuggled, {}, "").error(), HTTPErrorCode::invalidURL));
}

TEST(ResponseParseTest, ReadsStatusHeadersAndBody) {
  auto r = parseResponse("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnope");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->statusCode, 404);
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(r->body, "nope");

  auto headers = parseResponse(
      "HTTP/1.1  200   OK\r\n"
      "X-Blank: \t  inner  value \t\r\n"
      "Date: Sun, 13 Dec 2026 08:00:00 GMT\r\n"
      "no colon here\r\n"
      "X-Twice: first\r\n"
      "X-Twice: second\r\n"
      "x-twice: other case\r\n"
      "\r\n");
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(headers->statusCode, 200);
  EXPECT_EQ(headers->headers.at("X-Blank"), "inner  value");
  EXPECT_EQ(headers->headers.at("Date"), "Sun, 13 Dec 2026 08:00:00 GMT");
  EXPECT_EQ(headers->headers.at("X-Twice"), "second");
  EXPECT_EQ(headers->headers.at("x-twice"), "other case");
  EXPECT_EQ(headers->headers.size(), 4u);
  EXPECT_TRUE(headers->body.empty());

  // The body is taken as it is, blank lines and all; the status is any integer.
  auto body = parseResponse("HTTP/1.0 +201\r\n\r\nline\r\n\r\nmore");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->statusCode, 201);
  EXPECT_EQ(body->body, "line\r\n\r\nmore");
  EXPECT_EQ(parseResponse("X -5\r\n\r\n")->statusCode, -5);
}

TEST(ResponseParseTest, MalformedAnswersAreInvalidResponses) {
  for (std::string answer : std::vector<std::string>{"", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "HTTP/1.1 OK\r\n\r\n",
                             "HTTP/1.1\r\n\r\n", "HTTP/1.1 2OO OK\r\n\r\n", "HTTP/1.1 +-200 OK\r\n\r\n",
                             "HTTP/1.1 ++200 OK\r\n\r\n", "HTTP/1.1 0x1F OK\r\n\r\n", "HTTP/1.1 99999999999 OK\r\n\r\n",
                             "\r\n\r\n", "HTTP/1.1 200 OK\n\nbody", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe",
                             "HTTP/1.1 200 OK\r\n\r\n\xc0\xaf", "HTTP/1.1 200 OK\r\n\r\n\xed\xa0\x80"}) {
    SCOPED_TRACE(answer);
    auto r = parseResponse(answer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Invalid response");
  }
}

TEST(ResponseParseTest, DecodesChunkedBodies) {
  auto r = parseResponse(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7\r\n{\"text\"\r\n"
      "B;name=value\r\n:\"hello\"}\r\n\r\n"
      "0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "{\"text\":\"hello\"}\r\n");
  EXPECT_EQ(r->headers.at("Transfer-Encoding"), "chunked");

  auto lower = parseResponse("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->body, "abc");

  // A coding that does not end in chunked leaves the body alone.
  auto other = parseResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->body, "3\r\nabc\r\n");

  for (std::string body : std::vector<std::string>{"", "3\r\nabc\r\n", "3\r\nab", "3\r\nabcd\r\n0\r\n\r\n", "x\r\nabc\r\n0\r\n\r\n",
                           "\r\n0\r\n\r\n", "-3\r\nabc\r\n0\r\n\r\n", "ffffffffffffffffffff\r\nab\r\n"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeChunkedBody(body).ok());
  }
}

TEST(ResponseParseTest, ShortBodyAgainstContentLength) {
  auto make = [](std::string text) { return *parseResponse(text); };
  EXPECT_TRUE(isBodyShorterThanDeclared(make("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort")));
  EXPECT_TRUE(isBodyShorterThanDeclared(make("HTTP/1.1 500 E\r\ncontent-length: 6\r\n\r\nshort")));
  EXPECT_FALSE(isBodyShorterThanDeclared(make("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nshort")));
  EXPECT_FALSE(isBodyShorterThanDeclared(make("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nshort")));
  EXPECT_FALSE(isBodyShorterThanDeclared(make("HTTP/1.1 200 OK\r\n\r\nshort")));
  EXPECT_FALSE(isBodyShorterThanDeclared(make("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n")));
  EXPECT_FALSE(isBodyShorterThanDeclared(make("HTTP/1.1 200 OK\r\nContent-Length: nonsense\r\n\r\n")));
}

TEST(ResponseParseTest, Utf8Validation) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("plain ascii"));
  EXPECT_TRUE(isValidUTF8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99"));
  EXPECT_TRUE(isValidUTF8(std::string("nul\0inside", 10)));
  for (std::string bad : std::vector<std::string>{"\x80", "\xc3", "\xc3\x28", "\xe2\x82", "\xf0\x9f\x8e", "\xc1\xbf", "\xe0\x80\xaf",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xed\xbf\xbf"})
    EXPECT_FALSE(isValidUTF8(bad)) << ::testing::PrintToString(bad);
}

}  // namespace
}  // namespace voxlet
