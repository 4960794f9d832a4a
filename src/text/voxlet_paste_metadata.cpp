#include "text/voxlet_paste_metadata.h"

#include "core/text_rules.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/build_info.h"
#include "platform/files.h"
#include "platform/image_codec.h"

namespace voxlet {

namespace {

std::mutex& versionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& versionStorage() {
  static std::string version(kApplicationVersion);
  return version;
}


// The local path of an absolute path or a file:// URL.
std::optional<std::string> localPath(const std::string& pathOrUrl) {
  if (pathOrUrl.rfind("file://", 0) != 0) return pathOrUrl;
  PasteboardItem probe;
  probe.setData(pasteboard_types::fileUrls, pathOrUrl);
  auto paths = probe.filePaths();
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

}  // namespace

const std::string& applicationVersion() {
  std::lock_guard lock(versionMutex());
  return versionStorage();
}

void setApplicationVersion(std::string version) {
  std::lock_guard lock(versionMutex());
  versionStorage() = version.empty() ? "?" : std::move(version);
}

std::string escapePasteHtml(std::string_view text) { return escapeHtml(text, HtmlQuotes::keep); }

std::string escapePasteAttribute(std::string_view json) {
  std::string out(json);
  // NOTE: "&" is escaped too: a bare "&lt;" inside the JSON would otherwise
  // reach an HTML reader as "<" and change the record it decodes.
  replaceAll(out, "&", "&amp;");
  replaceAll(out, "'", "&#39;");
  return out;
}

VoxletPasteMetadata VoxletPasteMetadata::current(bool isTransformation, std::optional<double> duration,
                                                 std::chrono::system_clock::time_point now) {
  VoxletPasteMetadata record;
  record.v = applicationVersion();
  // duration_cast truncates toward zero, as the record's milliseconds must.
  record.ts = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  record.t = isTransformation ? "x" : "t";
  record.d = duration;
  return record;
}

std::optional<std::string> VoxletPasteMetadata::toJson() const {
  if (d && !std::isfinite(*d)) return std::nullopt;
  nlohmann::ordered_json json;
  json["s"] = s;
  json["v"] = v;
  json["ts"] = ts;
  json["t"] = t;
  if (d) json["d"] = *d;
  try {
    return json.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // invalid UTF-8 in a text field
  }
}

Result<VoxletPasteMetadata> VoxletPasteMetadata::fromJson(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Error("The paste record is not a JSON object.");
  const auto v = json.find("v");
  const auto ts = json.find("ts");
  const auto t = json.find("t");
  if (v == json.end() || !v->is_string()) return Error("The paste record has no version.");
  if (ts == json.end() || !ts->is_number_integer()) return Error("The paste record has no timestamp.");
  if (t == json.end() || !t->is_string()) return Error("The paste record has no kind.");
  VoxletPasteMetadata record;
  record.v = v->get<std::string>();
  record.ts = ts->get<std::int64_t>();
  record.t = t->get<std::string>();
  if (const auto d = json.find("d"); d != json.end() && !d->is_null()) {
    if (!d->is_number()) return Error("The paste record's duration is not a number.");
    record.d = d->get<double>();
  }
  return record;
}

PasteboardWrite VoxletPasteMetadata::writeText(Pasteboard& pasteboard, const std::string& text,
                                               const std::optional<VoxletPasteMetadata>& metadata) {
  PasteboardItem item;
  item.setString(pasteboard_types::plainText, text);
  if (metadata) {
    if (auto json = metadata->toJson()) {
      item.setString(pasteboardType(), *json);
      item.setString(pasteboard_types::html,
                     "<span data-voxlet='" + escapePasteAttribute(*json) + "'>" + escapePasteHtml(text) + "</span>");
    }
  }
  // One write replaces (and so clears) whatever was there.
  return pasteboard.writeItems({std::move(item)});
}

PasteboardWrite VoxletPasteMetadata::writeRich(Pasteboard& pasteboard, const RichPasteContent& content,
                                               std::optional<double> duration, const ImageToPng& toPng) {
  std::vector<PasteboardItem> items;
  PasteboardItem textItem;
  textItem.setData(pasteboard_types::plainText, content.text);
  if (auto json = current(false, duration).toJson()) {
    textItem.setString(pasteboardType(), *json);
    // The export is not copied: the record's wrapper is a piece on either side.
    textItem.setData(pasteboard_types::html,
                     PasteboardBytes::joining({"<div data-voxlet='" + escapePasteAttribute(*json) + "'>", content.html,
                                               "</div>"}));
  }
  items.push_back(std::move(textItem));
  for (const auto& url : content.imageURLs) {
    auto png = toPng ? toPng(url) : std::nullopt;
    if (!png) continue;
    PasteboardItem imageItem;
    imageItem.setData(pasteboard_types::png, std::move(*png));
    items.push_back(std::move(imageItem));
  }
  return pasteboard.writeItems(std::move(items));
}

std::optional<std::string> VoxletPasteMetadata::readPngFile(const std::string& pathOrUrl) {
  auto path = localPath(pathOrUrl);
  if (!path) return std::nullopt;
  auto bytes = readFile(*path);
  if (!bytes.ok() || !hasPngSignature(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

ImageToPng VoxletPasteMetadata::pngReader(const ImageCodec& codec) {
  return [&codec](const std::string& pathOrUrl) -> std::optional<std::string> {
    auto path = localPath(pathOrUrl);
    if (!path) return std::nullopt;
    return codec.pngFromFile(*path);
  };
}

}  // namespace voxlet
