#include "context/context_item.h"

#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <limits>

#include "platform/file_url.h"
#include "platform/log_level.h"

namespace voxlet {

namespace {

const std::array<char, 36>& shortIdAlphabet() {
  static const std::array<char, 36> alphabet = [] {
    std::array<char, 36> a{};
    constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0; i < a.size(); ++i) a[i] = digits[i];
    return a;
  }();
  return alphabet;
}

std::uint32_t crc32Of(std::string_view bytes) {
  // zlib takes the length as uInt; longer inputs are fed in pieces, which
  // gives the same CRC as one call over the whole.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  size_t remaining = bytes.size();
  while (remaining > 0) {
    const auto chunk = static_cast<uInt>(std::min<size_t>(remaining, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, data, chunk);
    data += chunk;
    remaining -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// Longer paths than this are rare; the line stays readable.
constexpr size_t kShownPathCharacters = 300;

}  // namespace

std::string_view ContextItemKind::tagPrefix() const {
  switch (value.index()) {
    case 0: return "txt";
    case 1: return "clip";
    case 2: return "img";
    default: return "file";
  }
}

std::string ContextItemKind::description() const {
  if (const auto* audio = asAudio()) {
    return audio->text ? "audio(text: " + std::to_string(audio->text->size()) + " bytes)" : "audio(text: nil)";
  }
  if (const auto* clip = asClipboardText()) {
    return "clipboardText(" + std::to_string(clip->text.size()) + " bytes)";
  }
  if (const auto* image = asImage()) return "image(" + fileUrlString(image->path) + ")";
  const auto* file = asFile();
  // A copied file's name and folders are the user's own words, as a copied
  // text is.
  return "file(url: " + privateText(fileUrlString(file->path), kShownPathCharacters) +
         ", isSmall: " + (file->isSmall ? "true" : "false") + ")";
}

std::string ContextItem::referenceTag() const {
  return "[" + std::string(kind.tagPrefix()) + ":" + id + "]";
}

std::string ContextItem::shortId(std::string_view text) {
  const auto& alphabet = shortIdAlphabet();
  const std::uint32_t c = crc32Of(text);
  std::string id(3, '0');
  id[0] = alphabet[c % 36];
  id[1] = alphabet[(c / 36) % 36];
  id[2] = alphabet[(c / 1296) % 36];
  return id;
}

std::optional<std::uint64_t> fileSize(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool isSmallFile(const std::filesystem::path& path) {
  const auto size = fileSize(path);
  return size && *size <= kSmallFileLimit;
}

}  // namespace voxlet
