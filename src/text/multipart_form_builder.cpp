#include "text/multipart_form_builder.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace voxlet {

MultipartFormBuilder::MultipartFormBuilder() : boundary_(randomUUID()) {}
MultipartFormBuilder::MultipartFormBuilder(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartFormBuilder::addField(std::string_view name, std::string_view value) {
  std::string part;
  part.reserve(boundary_.size() + name.size() + value.size() + 64);
  part += "--" + boundary_ + "\r\n";
  part += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
  part += "\r\n";
  part += value;
  part += "\r\n";
  parts_.push_back(std::move(part));
}

void MultipartFormBuilder::addFile(std::string_view name, std::string_view fileName, std::string_view contentType,
                                   std::string_view data) {
  std::string part;
  part.reserve(boundary_.size() + name.size() + fileName.size() + contentType.size() + data.size() + 96);
  part += "--" + boundary_ + "\r\n";
  part += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" + std::string(fileName) + "\"\r\n";
  part += "Content-Type: " + std::string(contentType) + "\r\n";
  part += "\r\n";
  part += data;
  part += "\r\n";
  parts_.push_back(std::move(part));
}

std::string MultipartFormBuilder::build() const {
  size_t size = boundary_.size() + 6;
  for (const auto& p : parts_) size += p.size();
  std::string body;
  body.reserve(size);
  for (const auto& p : parts_) body += p;
  body += "--" + boundary_ + "--\r\n";
  return body;
}

std::string MultipartFormBuilder::randomUUID() {
  std::random_device device;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word = device();
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace voxlet
