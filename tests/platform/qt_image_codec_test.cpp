#include "platform/linux/qt_image_codec.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <fstream>

#include "support/temp_home.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

std::string encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return bytes.toStdString();
}

QImage decoded(const std::string& png) {
  return QImage::fromData(QByteArray(png.data(), static_cast<qsizetype>(png.size())), "PNG");
}

QImage solid(QRgb color, int w = 24, int h = 16) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putBigEndian(std::string& bytes, size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

TEST(QtImageCodecTest, DecodesTheDesktopsFormatsIntoPng) {
  QtImageCodec codec;
  for (const char* format : {"png", "tiff", "jpeg", "bmp"}) {
    const auto png = codec.pngFromData(encoded(solid(qRgb(0, 0, 255)), format));
    ASSERT_TRUE(png.has_value()) << format;
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n") << format;
    const QImage image = decoded(*png);
    EXPECT_EQ(image.size(), QSize(24, 16)) << format;
    EXPECT_GE(qBlue(image.pixel(5, 5)), 250) << format;  // jpeg is lossy
  }
}

TEST(QtImageCodecTest, RefusesWhatItCannotOrMustNotRead) {
  testing::TempDir dir;
  QtImageCodec codec(/*allocationLimitMiB=*/16, /*maxEncodedBytes=*/4096);
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };

  EXPECT_FALSE(codec.pngFromData("").has_value());
  EXPECT_FALSE(codec.pngFromData(std::string(500, '\x89')).has_value());
  std::string truncated = encoded(solid(qRgb(1, 2, 3)), "png");
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(codec.pngFromFile(write("truncated.png", truncated)).has_value());
  EXPECT_FALSE(codec.pngFromFile(dir.path() / "missing.png").has_value());
  EXPECT_FALSE(codec.pngFromFile(dir.path()).has_value());

  // Over the byte bound: refused unread, whether file or data.
  QImage noisy(64, 64, QImage::Format_RGB32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) noisy.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * y) % 256, (x ^ y) % 256));
  const std::string big = encoded(noisy, "bmp");
  ASSERT_GT(big.size(), 4096u);
  EXPECT_FALSE(codec.pngFromFile(write("big.bmp", big)).has_value());
  EXPECT_FALSE(codec.pngFromData(big).has_value());
  EXPECT_TRUE(codec.pngFromFile(write("small.png", encoded(solid(qRgb(1, 2, 3)), "png"))).has_value());

  // A tiny file that claims 30000 x 30000 pixels (3.4 GB decoded).
  std::string bomb = encoded(solid(qRgb(1, 2, 3), 4, 4), "png");
  putBigEndian(bomb, 16, 30000);  // IHDR width
  putBigEndian(bomb, 20, 30000);  // IHDR height
  putBigEndian(bomb, 29, crc32(std::string_view(bomb).substr(12, 17)));
  EXPECT_FALSE(codec.pngFromData(bomb).has_value());
  EXPECT_FALSE(codec.pngFromFile(write("bomb.png", bomb)).has_value());
}

}  // namespace
}  // namespace voxlet
