#pragma once
// ContextItem: one element of a recording's context sequence — a transcribed
// speech segment (audio) or something the user captured while speaking
// (copied text, an image file, a copied file). Items are plain values; the
// context stream service keeps the list of one recording.
//
// Captured items are named by a three-character short id derived from their
// content (CRC-32 in base 36), so ids are not unique: the same text copied
// twice gives the same id, and different contents can share one.
//
// Thread-safety: values; the free functions are pure and callable anywhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/clock.h"

namespace voxlet {

// A file is "small" up to and including this many bytes.
inline constexpr std::uint64_t kSmallFileLimit = 65'536;

class ContextItemKind {
 public:
  // One transcribed speech segment; no text while it is still being transcribed.
  struct Audio {
    std::optional<std::string> text;
    bool operator==(const Audio&) const = default;
  };
  // Plain text copied to the pasteboard; never empty.
  struct ClipboardText {
    std::string text;
    bool operator==(const ClipboardText&) const = default;
  };
  // A picture: a copied image file, saved clipboard image data or a screenshot copy.
  struct Image {
    std::filesystem::path path;
    bool operator==(const Image&) const = default;
  };
  // A copied file or folder that is not an image.
  struct File {
    std::filesystem::path path;
    bool isSmall = false;
    bool operator==(const File&) const = default;
  };

  static ContextItemKind audio(std::optional<std::string> text = std::nullopt) { return {Audio{std::move(text)}}; }
  static ContextItemKind clipboardText(std::string text) { return {ClipboardText{std::move(text)}}; }
  static ContextItemKind image(std::filesystem::path path) { return {Image{std::move(path)}}; }
  static ContextItemKind file(std::filesystem::path path, bool isSmall) { return {File{std::move(path), isSmall}}; }

  bool isAudio() const { return std::holds_alternative<Audio>(value); }
  const Audio* asAudio() const { return std::get_if<Audio>(&value); }
  const ClipboardText* asClipboardText() const { return std::get_if<ClipboardText>(&value); }
  const Image* asImage() const { return std::get_if<Image>(&value); }
  const File* asFile() const { return std::get_if<File>(&value); }

  // "txt", "clip", "img" or "file": the first part of an item's reference tag.
  std::string_view tagPrefix() const;

  // The case name with its payload, for log lines. Copied text is rendered by
  // its length only: a clipboard often carries passwords; a copied file's
  // URL likewise unless debug logging is on (privateText).
  std::string description() const;

  bool operator==(const ContextItemKind&) const = default;

  std::variant<Audio, ClipboardText, Image, File> value;
};

struct ContextItem {
  std::string id;
  ContextItemKind kind;
  WallTime timestamp;
  bool done = true;

  // "[" + tag prefix + ":" + id + "]", e.g. "[img:upe]".
  std::string referenceTag() const;

  bool operator==(const ContextItem&) const = default;

  // Three characters from the CRC-32 (zlib, initial value 0) of the UTF-8
  // bytes of `text`: the lowest three base-36 digits, least significant first,
  // over "0123456789abcdefghijklmnopqrstuvwxyz". "abc" gives "upe".
  static std::string shortId(std::string_view text);
};

// Size of the item at `path` (not following a final symlink, a folder's own
// entry included); nullopt when it cannot be read.
std::optional<std::uint64_t> fileSize(const std::filesystem::path& path);

// Small when the size is known and at most kSmallFileLimit bytes.
bool isSmallFile(const std::filesystem::path& path);

}  // namespace voxlet
