#pragma once
// Text measured in user-perceived characters (grapheme clusters), the unit of
// every length, budget and position the system counts. UTF-8 in and out;
// invalid UTF-8 counts each bad byte as one character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace voxlet::graphemes {

size_t count(std::string_view utf8);

// Byte offsets of every cluster start, plus the end (size count()+1).
std::vector<size_t> boundaries(std::string_view utf8);

// The clusters [from, from+length), clamped to the text.
std::string substr(std::string_view utf8, size_t from, size_t length = std::string::npos);

// The longest run of whole clusters from the start that fits in `maxBytes`
// bytes (the whole text when it fits).
std::string prefixWithinBytes(std::string_view utf8, size_t maxBytes);

// Byte offset of cluster `index` (the size of the text when past the end).
size_t byteOffset(std::string_view utf8, size_t index);

// Cluster index of the cluster containing byte `offset`.
size_t indexAtByte(std::string_view utf8, size_t offset);

// UTF-16 code-unit count (what accessibility ranges of some toolkits use).
size_t utf16Length(std::string_view utf8);

}  // namespace voxlet::graphemes
