#pragma once
// Assembles a multipart/form-data body. Every line ends with CR LF; there is
// no preamble; build() closes with "--<boundary>--" CR LF. A value type with
// no thread affinity.

#include <string>
#include <string_view>
#include <vector>

namespace voxlet {

class MultipartFormBuilder {
 public:
  // The boundary is a fresh random UUID in its upper-case text form.
  MultipartFormBuilder();
  explicit MultipartFormBuilder(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  const std::vector<std::string>& parts() const { return parts_; }

  void addField(std::string_view name, std::string_view value);
  void addFile(std::string_view name, std::string_view fileName, std::string_view contentType, std::string_view data);
  std::string build() const;

 private:
  std::string boundary_;
  std::vector<std::string> parts_;
};

}  // namespace voxlet
