#include "cloud/http_message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace voxlet {
namespace {

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool holdsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Error httpError(HTTPErrorCode code, std::string_view reason) {
  int number = static_cast<int>(code);
  switch (code) {
    case HTTPErrorCode::connectionFailed: return Error("Connection failed: " + std::string(reason), number);
    case HTTPErrorCode::invalidURL: return Error("Invalid URL", number);
    case HTTPErrorCode::timeout: return Error("Request timed out", number);
    case HTTPErrorCode::invalidResponse: return Error("Invalid response", number);
    case HTTPErrorCode::invalidHeader: return Error("Invalid request header", number);
    case HTTPErrorCode::responseTooLarge: return Error("Response too large", number);
  }
  return Error("Invalid response", static_cast<int>(HTTPErrorCode::invalidResponse));
}

bool isHTTPError(const Error& error, HTTPErrorCode code) { return error.code == static_cast<int>(code); }

Result<RequestTarget> parseRequestURL(std::string_view url) {
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return httpError(HTTPErrorCode::invalidURL);
  }
  RequestTarget result;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return httpError(HTTPErrorCode::invalidURL);
  if (!std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar))
    return httpError(HTTPErrorCode::invalidURL);
  result.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return httpError(HTTPErrorCode::invalidURL);
  rest.remove_prefix(2);

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view afterAuthority = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return httpError(HTTPErrorCode::invalidURL);
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return httpError(HTTPErrorCode::invalidURL);
      portText = tail.substr(1);
      hasPort = true;
    }
    unsigned char buffer[16];
    if (::inet_pton(AF_INET6, std::string(host).c_str(), buffer) != 1) return httpError(HTTPErrorCode::invalidURL);
  } else {
    size_t portColon = authority.rfind(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) {
      portText = authority.substr(portColon + 1);
      hasPort = true;
    }
    if (host.find_first_of("[]") != std::string_view::npos) return httpError(HTTPErrorCode::invalidURL);
  }
  if (host.empty()) return httpError(HTTPErrorCode::invalidURL);
  // An empty port ("host:") means no port, as URL parsers read it.
  if (hasPort && portText.empty()) hasPort = false;
  result.host = std::string(host);

  bool isLocal = result.host == "localhost" || result.host == "127.0.0.1";
  if (hasPort) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535)
      return httpError(HTTPErrorCode::invalidURL);
    result.port = static_cast<uint16_t>(value);
    result.useTLS = result.scheme == "https";
  } else if (isLocal) {
    result.port = 80;
    result.useTLS = false;
  } else if (result.scheme == "https") {
    result.port = 443;
    result.useTLS = true;
  } else {
    result.port = 80;
    result.useTLS = false;
  }

  std::string_view withoutFragment = afterAuthority.substr(0, afterAuthority.find('#'));
  size_t question = withoutFragment.find('?');
  std::string_view path = withoutFragment.substr(0, question);
  result.target = path.empty() ? "/" : std::string(path);
  if (question != std::string_view::npos) {
    result.target += '?';
    result.target += withoutFragment.substr(question + 1);
  }
  return result;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  unsigned char address[4];
  if (::inet_pton(AF_INET, std::string(host).c_str(), address) == 1) return address[0] == 127;
  return false;
}

Status checkRequestHeaders(const HTTPHeaders& headers) {
  for (const auto& [name, value] : headers)
    if (name.empty() || name.find(':') != std::string::npos || holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value))
      return httpError(HTTPErrorCode::invalidHeader);
  return Status::success();
}

}  // namespace voxlet
