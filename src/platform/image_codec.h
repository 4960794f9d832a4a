#pragma once
// ImageCodec: turns pictures in any format the desktop can decode (PNG, JPEG,
// GIF, TIFF, ...) into PNG bytes, for the clipboard's image copies and the
// embedded images of rich exports. Reads are bounded: encoded input larger
// than maxEncodedBytes(), or an image whose decoded pixels would exceed the
// implementation's allocation limit, is refused like a corrupt one. A refusal
// is a nullopt, never a crash.
//
// Thread-safety: implementations are stateless after construction and may be
// called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voxlet {

// Whether `bytes` start with the PNG signature.
inline bool hasPngSignature(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  return bytes.substr(0, kSignature.size()) == kSignature;
}

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;

  // PNG encoding of the image in `data`; nullopt when it cannot be decoded.
  virtual std::optional<std::string> pngFromData(std::string_view data) const = 0;

  // PNG encoding of the image file at `path`; nullopt when it cannot be read
  // or decoded (missing, a folder, too large, corrupt).
  virtual std::optional<std::string> pngFromFile(const std::filesystem::path& path) const = 0;

  virtual std::uint64_t maxEncodedBytes() const = 0;
};

}  // namespace voxlet
