#include "cloud/http_message.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"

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

TEST(RequestHeadersTest, RefusesLineBreaksAndNulInHeaders) {
  const std::vector<HTTPHeaders> bad = {
      {{"X-A", "value\r\nX-Injected: yes"}},
      {{"X-A", "value\nX-Injected: yes"}},
      {{"X-A", "value\rmore"}},
      {{"X-A\r\nX-Injected", "v"}},
      {{std::string("X-A\0", 4), "v"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"X-A: y", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    Status checked = checkRequestHeaders(headers);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(isHTTPError(checked.error(), HTTPErrorCode::invalidHeader));
    EXPECT_EQ(checked.error().message, "Invalid request header");
  }
  EXPECT_TRUE(checkRequestHeaders({{"Content-Type", "application/json"}, {"X-Empty", ""}}).ok());
}

TEST(ResponseTextTest, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain ascii"));
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99"));
  EXPECT_TRUE(isValidUtf8(std::string("nul\0inside", 10)));
  for (std::string bad : std::vector<std::string>{"\x80", "\xc3", "\xc3\x28", "\xe2\x82", "\xf0\x9f\x8e", "\xc1\xbf", "\xe0\x80\xaf",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xed\xbf\xbf"})
    EXPECT_FALSE(isValidUtf8(bad)) << ::testing::PrintToString(bad);
}

}  // namespace
}  // namespace voxlet
