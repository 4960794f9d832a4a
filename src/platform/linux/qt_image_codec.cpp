#include "platform/linux/qt_image_codec.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

namespace voxlet {

namespace {

std::optional<std::string> decodeToPng(const QByteArray& bytes, int allocationLimitMiB) {
  QBuffer input;
  input.setData(bytes);
  if (!input.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&input);
  reader.setAllocationLimit(allocationLimitMiB);
  reader.setDecideFormatFromContent(true);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;

  QByteArray png;
  QBuffer output(&png);
  if (!output.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&output, "png");
  if (!writer.write(image)) return std::nullopt;
  return std::string(png.constData(), static_cast<size_t>(png.size()));
}

}  // namespace

std::optional<std::string> QtImageCodec::pngFromData(std::string_view data) const {
  if (data.empty() || data.size() > maxEncodedBytes_) return std::nullopt;
  return decodeToPng(QByteArray(data.data(), static_cast<qsizetype>(data.size())), allocationLimitMiB_);
}

std::optional<std::string> QtImageCodec::pngFromFile(const std::filesystem::path& path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte past the bound tells a file that is too large (or grew) apart.
  const QByteArray bytes = file.read(static_cast<qint64>(maxEncodedBytes_) + 1);
  if (bytes.isEmpty() || static_cast<std::uint64_t>(bytes.size()) > maxEncodedBytes_) return std::nullopt;
  return decodeToPng(bytes, allocationLimitMiB_);
}

}  // namespace voxlet
