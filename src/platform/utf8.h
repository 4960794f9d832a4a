#pragma once
// UTF-8 well-formedness (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). Thread-safe.

#include <string_view>

namespace voxlet {

bool isValidUtf8(std::string_view text);

}  // namespace voxlet
