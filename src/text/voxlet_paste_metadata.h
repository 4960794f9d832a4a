#pragma once
// The system's pasteboard formats: the record that marks a paste as ours
// (kept under a custom pasteboard type and, for HTML-aware applications, in a
// `data-voxlet` attribute), and the two writers that put dictated or
// transformed text on the pasteboard. Other applications read these formats,
// so the type name, the JSON keys and the HTML shape never change.
//
// Threading: the writers run on the main thread (they use the Pasteboard).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/pasteboard.h"
#include "platform/image_codec.h"
#include "platform/result.h"

namespace voxlet {

// The text and HTML are held as shared buffers: an export made on a worker
// goes on the clipboard as it is, however often it is written.
struct RichPasteContent {
  PasteboardBytes text;
  PasteboardBytes html;                // inserted unescaped into the HTML flavour
  std::vector<std::string> imageURLs;  // absolute paths or file:// URLs, in order
};

// Turns an image file into PNG bytes; nullopt when it cannot be read. The
// bytes go on the clipboard as they are given (shared, never copied).
using ImageToPng = std::function<std::optional<PasteboardBytes>(const std::string& path)>;

struct VoxletPasteMetadata {
  std::string s = "voxlet";
  std::string v;
  std::int64_t ts = 0;
  std::string t;
  std::optional<double> d;

  bool operator==(const VoxletPasteMetadata&) const = default;

  // The custom pasteboard type's name.
  static std::string_view pasteboardType() { return "kestro.voxlet.speech-to-text"; }

  // A record made now (or at `now`): kind "x" for a transformation, else "t".
  static VoxletPasteMetadata current(bool isTransformation, std::optional<double> duration,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Compact JSON; nullopt when the record cannot be encoded (a duration that
  // is not a finite number).
  std::optional<std::string> toJson() const;
  // Reads `v`, `ts`, `t` (required) and `d` (optional); `s` is always "voxlet".
  static Result<VoxletPasteMetadata> fromJson(std::string_view json);

  // Replaces the pasteboard's content with the text, and with a record also
  // the custom type and the HTML flavour, on one item. Says whether the
  // write took (a Linux road may fail where the Mac's cannot).
  static PasteboardWrite writeText(Pasteboard& pasteboard, const std::string& text,
                                   const std::optional<VoxletPasteMetadata>& metadata);
  // Replaces the pasteboard's content with a text item (plus custom type and
  // HTML built around `content.html`) and one PNG item per readable image.
  static PasteboardWrite writeRich(Pasteboard& pasteboard, const RichPasteContent& content,
                                   std::optional<double> duration, const ImageToPng& toPng = readPngFile);

  // Default image reader: accepts files that already are PNG.
  static std::optional<std::string> readPngFile(const std::string& pathOrUrl);
  // A reader that converts any image the codec decodes (JPEG, TIFF, ...) to
  // PNG, within the codec's bounds. Borrows the codec.
  static ImageToPng pngReader(const ImageCodec& codec);
};

// The application version written into every record: the build's version
// unless replaced ("?" when replaced by an empty text).
const std::string& applicationVersion();
void setApplicationVersion(std::string version);

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; quotes stay.
std::string escapePasteHtml(std::string_view text);
// Makes a JSON text safe inside a single-quoted HTML attribute.
std::string escapePasteAttribute(std::string_view json);

}  // namespace voxlet
