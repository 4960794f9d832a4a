#pragma once
// Small text rules shared by the stores and the text pipeline: Unicode
// lower-casing (root locale) and trimming of white space. Pure functions on
// UTF-8.

#include <string>
#include <string_view>

namespace voxlet {

// Lower-cases the whole text by the Unicode default rules; ASCII-only text
// takes a fast path. Invalid UTF-8 is passed through unchanged.
std::string lowercased(std::string_view utf8);

// Removes Unicode white space (blanks, tabs, line breaks, no-break spaces...)
// from both ends.
std::string_view trimmingWhitespaceAndNewlines(std::string_view utf8);

// Removes horizontal white space (blanks, tabs, no-break spaces...) from both
// ends, leaving line breaks.
std::string_view trimmingBlanks(std::string_view utf8);

}  // namespace voxlet
