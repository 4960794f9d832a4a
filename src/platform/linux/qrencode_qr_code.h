#pragma once
// QrCodeGenerator on libqrencode.

#include "platform/qr_code.h"

namespace voxlet {

class QrencodeQrCodeGenerator final : public QrCodeGenerator {
 public:
  Result<QrCodeMatrix> generate(std::string_view text, QrCorrectionLevel level) const override;
};

}  // namespace voxlet
