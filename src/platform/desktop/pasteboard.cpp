#include "platform/desktop/pasteboard.h"

#include <algorithm>

#include "platform/file_url.h"
#include "platform/hex_digit.h"

namespace voxlet {

namespace {

std::optional<std::string> decodePath(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hexDigitValue(encoded[i + 1]);
    const int lo = hexDigitValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

PasteboardBytes::PasteboardBytes(std::string bytes) {
  if (!bytes.empty()) pieces_.push_back(std::make_shared<const std::string>(std::move(bytes)));
}

PasteboardBytes::PasteboardBytes(Buffer buffer) {
  if (buffer && !buffer->empty()) pieces_.push_back(std::move(buffer));
}

PasteboardBytes PasteboardBytes::joining(std::initializer_list<PasteboardBytes> parts) {
  PasteboardBytes joined;
  for (const auto& part : parts) joined.pieces_.insert(joined.pieces_.end(), part.pieces_.begin(), part.pieces_.end());
  return joined;
}

size_t PasteboardBytes::size() const {
  size_t total = 0;
  for (const auto& piece : pieces_) total += piece->size();
  return total;
}

std::string PasteboardBytes::str() const {
  if (pieces_.size() == 1) return *pieces_.front();
  std::string joined;
  joined.reserve(size());
  for (const auto& piece : pieces_) joined += *piece;
  return joined;
}

PasteboardBytes::Buffer PasteboardBytes::shared() const {
  if (pieces_.size() == 1) return pieces_.front();
  return std::make_shared<const std::string>(str());
}

bool PasteboardBytes::operator==(const PasteboardBytes& other) const {
  if (pieces_ == other.pieces_) return true;
  return size() == other.size() && equals(other.str());
}

bool PasteboardBytes::equals(std::string_view bytes) const {
  if (size() != bytes.size()) return false;
  size_t at = 0;
  for (const auto& piece : pieces_) {
    if (bytes.substr(at, piece->size()) != *piece) return false;
    at += piece->size();
  }
  return true;
}

void PasteboardItem::setData(std::string_view type, PasteboardBytes bytes) {
  for (auto& [name, value] : entries_) {
    if (name == type) {
      value = std::move(bytes);
      return;
    }
  }
  entries_.emplace_back(std::string(type), std::move(bytes));
}

void PasteboardItem::setFilePaths(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& path : paths) {
    list += fileUrlString(path) + "\r\n";
  }
  setData(pasteboard_types::fileUrls, std::move(list));
}

bool PasteboardItem::hasType(std::string_view type) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == type; });
}

std::optional<std::string> PasteboardItem::data(std::string_view type) const {
  if (const auto* value = bytes(type)) return value->str();
  return std::nullopt;
}

const PasteboardBytes* PasteboardItem::bytes(std::string_view type) const {
  for (const auto& [name, value] : entries_) {
    if (name == type) return &value;
  }
  return nullptr;
}

std::vector<std::string> PasteboardItem::filePaths() const {
  std::vector<std::string> paths;
  const auto list = data(pasteboard_types::fileUrls);
  if (!list) return paths;
  size_t start = 0;
  while (start < list->size()) {
    size_t end = list->find('\n', start);
    if (end == std::string::npos) end = list->size();
    std::string_view line(list->data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;  // comments are allowed in uri-lists
    constexpr std::string_view scheme = "file://";
    if (line.substr(0, scheme.size()) != scheme) continue;
    line.remove_prefix(scheme.size());
    // "file://localhost/path" and "file:///path" both name a local file.
    if (line.substr(0, 9) == "localhost") line.remove_prefix(9);
    if (line.empty() || line.front() != '/') continue;
    if (auto path = decodePath(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<std::string> PasteboardItem::types() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.first);
  return names;
}

std::vector<PasteboardItem> onlyTypes(std::vector<PasteboardItem> items, const std::vector<std::string>& types) {
  std::vector<PasteboardItem> kept;
  for (auto& item : items) {
    PasteboardItem only;
    for (const auto& type : types) {
      if (const auto* bytes = item.bytes(type); bytes && !only.hasType(type)) only.setData(type, *bytes);
    }
    if (!only.empty()) kept.push_back(std::move(only));
  }
  return kept;
}

Task<std::vector<PasteboardItem>> Pasteboard::readItems(std::vector<std::string> types) {
  co_return onlyTypes(items(), types);
}

Task<PasteboardSnapshot> Pasteboard::readAll() {
  PasteboardSnapshot snapshot;
  snapshot.items = items();
  snapshot.held = !snapshot.items.empty();
  co_return snapshot;
}

std::vector<std::string> Pasteboard::types() const {
  const auto all = items();
  return all.empty() ? std::vector<std::string>{} : all.front().types();
}

std::optional<std::string> Pasteboard::data(std::string_view type) const {
  const auto all = items();
  if (all.empty()) return std::nullopt;
  return all.front().data(type);
}

PasteboardWrite Pasteboard::setString(std::string text) {
  PasteboardItem item;
  item.setString(pasteboard_types::plainText, std::move(text));
  return writeItems({std::move(item)});
}

}  // namespace voxlet
