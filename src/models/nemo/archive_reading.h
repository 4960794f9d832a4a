#pragma once
// Read-only access to the containers a NeMo checkpoint comes in, without
// unpacking anything to disk by its own names:
//   - a tar (plain, or gzip-compressed) whose members are found by name;
//   - the zip that torch.save writes (stored members only), read in place.
// A plain tar member is a byte range of the tar file, so a zip inside a tar
// is read straight from the .nemo file. Every offset and size read from a
// header is checked against the file before it is used.
// Not thread-safe per object; distinct objects may be used on distinct threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/nemo/torch_pickle.h"
#include "platform/result.h"

namespace voxlet {

// Error code of a container these readers refuse.
inline constexpr int kArchiveRefused = 2702;

// An open file, or a byte range of one, read with pread.
class FileRegion {
 public:
  static Result<FileRegion> open(const std::filesystem::path& path);
  FileRegion sub(int64_t offset, int64_t size) const;  // caller checked the bounds
  int64_t size() const { return size_; }
  Status read(int64_t offset, void* out, size_t length) const;
  Result<std::string> readString(int64_t offset, size_t length) const;

 private:
  struct Fd;
  std::shared_ptr<Fd> fd_;
  int64_t base_ = 0;
  int64_t size_ = 0;
};

struct TarMember {
  std::string name;  // as stored, without a leading "./"
  int64_t offset = 0;
  int64_t size = 0;
};

// The regular members of a plain tar, in order. Entries that are not regular
// files (folders, links, devices) are left out; they are never followed.
Result<std::vector<TarMember>> listTarMembers(const FileRegion& tar);

// Whether the file starts with the gzip magic.
bool isGzipFile(const FileRegion& file);

// One pass over a gzip-compressed tar: every regular member for which
// `want(name, size)` returns a destination path is copied there (written to a
// temporary sibling and renamed); the others are skipped. Returns the names
// of the members copied.
using TarMemberSink = std::function<std::optional<std::filesystem::path>(const std::string& name, int64_t size)>;
Result<std::vector<std::string>> extractGzipTarMembers(const std::filesystem::path& archive, const TarMemberSink& want);

// A zip written by torch.save: every member stored, not compressed.
class StoredZip {
 public:
  static Result<StoredZip> open(FileRegion file);
  // The member's bytes as a region of the file; an error when it is missing
  // or compressed.
  Result<FileRegion> member(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    int64_t headerOffset = 0;
    int64_t size = 0;
    int method = 0;
  };
  FileRegion file_;
  std::map<std::string, Entry> entries_;
};

// The state dict of a torch.save zip: its one "<prefix>/data.pkl", saved
// little-endian, read by readTorchStateDict. Refusals carry `refusedCode`; a
// data.pkl larger than `maxPickleBytes` is refused before it is read.
struct TorchZipStateDict {
  std::string prefix;
  TorchStateDict dict;
};
Result<TorchZipStateDict> readTorchZipStateDict(const StoredZip& zip, int64_t maxPickleBytes, int refusedCode);

}  // namespace voxlet
