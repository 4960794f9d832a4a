#pragma once
// File URLs of local paths, as the clipboard and the context markup write
// them. Pure; callable from any thread.

#include <filesystem>
#include <string>

namespace voxlet {

// The absolute string of the file URL of a local path ("file:///tmp/a.png"),
// every byte but unreserved characters and "/" percent-encoded (RFC 3986), so
// the URL is safe to place in an HTML attribute or a "text/uri-list".
std::string fileUrlString(const std::filesystem::path& path);

}  // namespace voxlet
