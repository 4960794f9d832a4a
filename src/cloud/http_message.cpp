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

std::string_view trimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of the first header named `name` in any case.
std::optional<std::string> headerIgnoringCase(const HTTPResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (lowercase(key) == name) return value;
  return std::nullopt;
}

// Base-10 integer with an optional sign, nothing else.
std::optional<int> parseStatusCode(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isLastCodingChunked(std::string_view value) {
  size_t comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  return lowercase(trimBlanks(last)) == "chunked";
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

Result<std::string> buildPostRequest(const RequestTarget& target, const HTTPHeaders& headers, std::string_view body) {
  if (holdsLineBreakOrNul(target.target) || holdsLineBreakOrNul(target.host)) return httpError(HTTPErrorCode::invalidURL);
  for (const auto& [name, value] : headers)
    if (holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value)) return httpError(HTTPErrorCode::invalidHeader);

  bool ipv6 = target.host.find(':') != std::string::npos;
  std::string request;
  request.reserve(256 + body.size());
  request += "POST " + target.target + " HTTP/1.1\r\n";
  request += "Host: " + (ipv6 ? "[" + target.host + "]" : target.host) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request += body;
  return request;
}

Result<HTTPResponse> parseResponse(std::string_view bytes) {
  if (!isValidUTF8(bytes)) return httpError(HTTPErrorCode::invalidResponse);
  size_t blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) return httpError(HTTPErrorCode::invalidResponse);
  std::string_view head = bytes.substr(0, blank);
  std::string_view bodyText = bytes.substr(blank + 4);

  HTTPResponse response;
  bool first = true;
  while (true) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    if (first) {
      std::vector<std::string_view> pieces;
      size_t pos = 0;
      while (pos <= line.size()) {
        size_t space = line.find(' ', pos);
        std::string_view piece = line.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string_view::npos) break;
        pos = space + 1;
      }
      if (pieces.size() < 2) return httpError(HTTPErrorCode::invalidResponse);
      auto code = parseStatusCode(pieces[1]);
      if (!code) return httpError(HTTPErrorCode::invalidResponse);
      response.statusCode = *code;
      first = false;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      response.headers[std::string(trimBlanks(line.substr(0, colon)))] = std::string(trimBlanks(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }

  // NOTE: servers and proxies use a chunked coding even for "Connection:
  // close" requests; the callers decode JSON, so they need the real body.
  auto coding = headerIgnoringCase(response, "transfer-encoding");
  if (coding && isLastCodingChunked(*coding)) {
    auto decoded = decodeChunkedBody(bodyText);
    if (!decoded.ok()) return decoded.error();
    response.body = std::move(*decoded);
  } else {
    response.body = std::string(bodyText);
  }
  return response;
}

bool isBodyShorterThanDeclared(const HTTPResponse& response) {
  int status = response.statusCode;
  if ((status >= 100 && status < 200) || status == 204 || status == 304) return false;
  auto coding = headerIgnoringCase(response, "transfer-encoding");
  if (coding && isLastCodingChunked(*coding)) return false;
  auto declared = headerIgnoringCase(response, "content-length");
  if (!declared) return false;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  if (ec != std::errc() || end != declared->data() + declared->size()) return false;
  return response.body.size() < length;
}

Result<std::string> decodeChunkedBody(std::string_view body) {
  std::string out;
  for (;;) {
    size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) return httpError(HTTPErrorCode::invalidResponse);
    std::string_view sizeText = body.substr(0, lineEnd);
    sizeText = trimBlanks(sizeText.substr(0, sizeText.find(';')));  // chunk extensions are ignored
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size())
      return httpError(HTTPErrorCode::invalidResponse);
    body.remove_prefix(lineEnd + 2);
    if (size == 0) break;  // trailers, if any, are not needed
    if (body.size() < size || body.size() - size < 2 || body.substr(size, 2) != "\r\n")
      return httpError(HTTPErrorCode::invalidResponse);
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
  return out;
}

}  // namespace voxlet
