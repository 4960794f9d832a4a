#pragma once
// Strict standard Base64 (RFC 4648, section 4): the alphabet A–Z a–z 0–9 + /,
// whole groups of four with "=" completing only the last one, and nothing
// else — a line break, a blank or a missing pad fails. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace voxlet {

std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace voxlet
