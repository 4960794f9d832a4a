#pragma once
// The pure rules of the HTTP client: taking a URL apart (host, port, TLS,
// request target), checking request headers, the error texts. No I/O, no
// state; callable from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace voxlet {

// Error::code of the HTTP client's failures. The user-facing texts are in the
// messages ("Request timed out", "Invalid response", ...).
enum class HTTPErrorCode : int {
  connectionFailed = 2001,  // "Connection failed: " + the reason
  invalidURL = 2002,        // "Invalid URL"
  timeout = 2003,           // "Request timed out"
  invalidResponse = 2004,   // "Invalid response"
  invalidHeader = 2005,     // "Invalid request header" (CR, LF or NUL in a name or value)
  responseTooLarge = 2006,  // "Response too large"
};

// The error of `code`; `reason` is used by connectionFailed only.
Error httpError(HTTPErrorCode code, std::string_view reason = {});
bool isHTTPError(const Error& error, HTTPErrorCode code);

// Extra request headers, written in this order.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPResponse {
  int statusCode = 0;
  // Name exactly as received (case kept) to its trimmed value; a later line
  // with the same name replaces an earlier one.
  std::map<std::string, std::string> headers;
  // The body, its transfer coding decoded.
  std::string body;
};

// Where a request goes.
struct RequestTarget {
  std::string scheme;
  std::string host;  // as in the URL, IPv6 literals without brackets
  uint16_t port = 0;
  bool useTLS = false;
  std::string target;  // path ("/" when empty), then "?" + query when present
};

// Takes an absolute URL apart. Port and TLS:
//   explicit port                 -> that port, TLS when the scheme is exactly "https"
//   no port, "localhost"/"127.0.0.1" -> 80, plain (even for "https")
//   no port, "https"              -> 443, TLS
//   no port, anything else        -> 80, plain
// Fails with invalidURL when there is no host, the port is not a number from
// 0 to 65535, or the URL holds a control character or a space (so nothing
// can smuggle a line break into the request).
Result<RequestTarget> parseRequestURL(std::string_view url);

// True for names that always mean this machine: "localhost", 127.0.0.0/8, ::1.
bool isLoopbackHost(std::string_view host);

// Fails with invalidHeader when a header name or value holds CR, LF or NUL
// (or a name is empty or holds a colon), so nothing can add a header line.
Status checkRequestHeaders(const HTTPHeaders& headers);

}  // namespace voxlet
