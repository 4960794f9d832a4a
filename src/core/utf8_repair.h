#pragma once
// Text from outside made well-formed. Pure; callable anywhere.

#include <string>
#include <string_view>

namespace voxlet {

// `bytes` with each ill-formed UTF-8 sequence replaced by U+FFFD;
// well-formed text comes back unchanged.
std::string withValidUtf8(std::string_view bytes);

}  // namespace voxlet
