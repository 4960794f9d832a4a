#pragma once
// QtImageCodec: the ImageCodec over Qt's image readers (QImageReader with the
// installed image-format plugins; TIFF needs qt6-image-formats-plugins). No
// QGuiApplication is needed. Stateless; callable from any thread.

#include "platform/image_codec.h"

namespace voxlet {

class QtImageCodec final : public ImageCodec {
 public:
  // `allocationLimitMiB` bounds the decoded image (Qt's allocation limit);
  // `maxEncodedBytes` bounds the bytes read from a file or accepted as data.
  explicit QtImageCodec(int allocationLimitMiB = 256, std::uint64_t maxEncodedBytes = 64ull * 1024 * 1024)
      : allocationLimitMiB_(allocationLimitMiB), maxEncodedBytes_(maxEncodedBytes) {}

  std::optional<std::string> pngFromData(std::string_view data) const override;
  std::optional<std::string> pngFromFile(const std::filesystem::path& path) const override;
  std::uint64_t maxEncodedBytes() const override { return maxEncodedBytes_; }

 private:
  int allocationLimitMiB_;
  std::uint64_t maxEncodedBytes_;
};

}  // namespace voxlet
