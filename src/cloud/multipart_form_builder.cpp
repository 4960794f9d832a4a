#include "cloud/multipart_form_builder.h"

#include "platform/uuid.h"

namespace voxlet {

MultipartFormBuilder::MultipartFormBuilder() : boundary_(Uuid::random().uuidString()) {}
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

}  // namespace voxlet
