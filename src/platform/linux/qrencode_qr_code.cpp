#include "platform/linux/qrencode_qr_code.h"

#include <qrencode.h>

#include <memory>

namespace voxlet {

Result<QrCodeMatrix> QrencodeQrCodeGenerator::generate(std::string_view text, QrCorrectionLevel level) const {
  if (text.empty()) return Error("Nothing to encode in a QR code.");
  QRecLevel ec = QR_ECLEVEL_H;
  switch (level) {
    case QrCorrectionLevel::L: ec = QR_ECLEVEL_L; break;
    case QrCorrectionLevel::M: ec = QR_ECLEVEL_M; break;
    case QrCorrectionLevel::Q: ec = QR_ECLEVEL_Q; break;
    case QrCorrectionLevel::H: ec = QR_ECLEVEL_H; break;
  }
  // Version 0: the smallest that holds the data.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, ec),
      &QRcode_free);
  if (!code) return Error("The text does not fit in a QR code.");
  QrCodeMatrix matrix;
  matrix.size = code->width;
  matrix.dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  for (size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

}  // namespace voxlet
