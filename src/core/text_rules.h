#pragma once
// Small text rules shared by the stores and the text pipeline: Unicode
// lower-casing (root locale) and trimming of white space. Pure functions on
// UTF-8.

#include <cstdint>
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

// "&", "<" and ">" always; the quotes too where the text goes inside an
// attribute value.
enum class HtmlQuotes { keep, escape };
std::string escapeHtml(std::string_view text, HtmlQuotes quotes);

// Whether `fragment` occurs anywhere in `text`.
bool contains(std::string_view text, std::string_view fragment);

// Replaces every occurrence, left to right, never rescanning inserted text.
// An empty `from` changes nothing.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

// "950 B" / "1.5 KB" / "12.3 MB" / "1.50 GB" (decimal units). Views that start
// at kilobytes show "0 KB" … "999 KB" with no decimals below a megabyte.
enum class SmallestByteUnit { bytes, kilobytes };
std::string formatBytes(int64_t bytes, SmallestByteUnit smallest);

}  // namespace voxlet
