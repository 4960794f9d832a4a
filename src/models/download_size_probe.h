#pragma once
// How large a file on a download server is, asked before a chunked download:
// HEAD and its Content-Length, or, when the server answers a HEAD without a
// length, a one-byte range and the total of its Content-Range. An HTTP error
// comes back with kChunkErrorRefused and "HTTP <status>"; a transport failure
// as the transport reported it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/task.h"
#include "platform/net/url_session.h"
#include "platform/result.h"

namespace voxlet {

// A decimal count of bytes, blanks around it allowed; nothing for anything else.
std::optional<int64_t> parseByteCount(std::string_view text);

Task<Result<int64_t>> probeDownloadSize(const UrlSessionFactory& sessions, std::string url);

}  // namespace voxlet
