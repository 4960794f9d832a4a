#include "models/nemo/archive_reading.h"

#include <algorithm>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace voxlet {

namespace fs = std::filesystem;

namespace {

Error refused(const std::string& text) { return Error(text, kArchiveRefused); }

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

}  // namespace

// ----- FileRegion -----

struct FileRegion::Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<FileRegion> FileRegion::open(const fs::path& path) {
  auto fd = std::make_shared<Fd>();
  fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd->fd < 0) return Error("Cannot open " + path.filename().string() + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd->fd, &info) != 0 || !S_ISREG(info.st_mode))
    return Error("Cannot read " + path.filename().string() + ": not a regular file");
  FileRegion region;
  region.fd_ = std::move(fd);
  region.size_ = info.st_size;
  return region;
}

FileRegion FileRegion::sub(int64_t offset, int64_t size) const {
  FileRegion region = *this;
  region.base_ = base_ + offset;
  region.size_ = size;
  return region;
}

Status FileRegion::read(int64_t offset, void* out, size_t length) const {
  if (offset < 0 || offset > size_ || static_cast<int64_t>(length) > size_ - offset)
    return refused("A read reaches past the end of the file");
  auto* p = static_cast<char*>(out);
  while (length > 0) {
    const ssize_t n = ::pread(fd_->fd, p, length, base_ + offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("Cannot read the model archive: ") + std::strerror(errno));
    if (n == 0) return refused("The model archive ended early");
    p += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return Status::success();
}

Result<std::string> FileRegion::readString(int64_t offset, size_t length) const {
  std::string out(length, '\0');
  VOXLET_TRY_STATUS(read(offset, out.data(), length));
  return out;
}

// ----- tar -----

namespace {

constexpr size_t kBlock = 512;
constexpr int64_t kMaxLongName = 4096;
constexpr int64_t kMaxPaxHeader = 64 * 1024;
// No checkpoint member comes near this (a 0.6B model's weights are 2.4 GB),
// and sizes under it leave room for the block rounding below.
constexpr int64_t kMaxMemberSize = int64_t{1} << 40;
// A compressed archive may unpack to this many times its own size at most
// (float weights hardly compress; a gzip bomb expands a thousandfold), plus
// an allowance for small archives.
constexpr int64_t kMaxGzipExpansion = 16;
constexpr int64_t kGzipAllowance = int64_t{16} << 20;

// Sequential reads of a tar stream: a plain file region or a gzip stream.
class TarSource {
 public:
  virtual ~TarSource() = default;
  virtual Status readExact(void* out, size_t length) = 0;
  virtual Status skip(int64_t length) = 0;
  virtual int64_t position() const = 0;
};

class RegionSource final : public TarSource {
 public:
  explicit RegionSource(const FileRegion& region) : region_(region) {}
  Status readExact(void* out, size_t length) override {
    VOXLET_TRY_STATUS(region_.read(pos_, out, length));
    pos_ += static_cast<int64_t>(length);
    return Status::success();
  }
  Status skip(int64_t length) override {
    if (length < 0 || length > region_.size() - pos_) return refused("A tar member reaches past the end of the archive");
    pos_ += length;
    return Status::success();
  }
  int64_t position() const override { return pos_; }

 private:
  const FileRegion& region_;
  int64_t pos_ = 0;
};

class GzipSource final : public TarSource {
 public:
  GzipSource(gzFile file, int64_t limit) : file_(file), limit_(limit) {}
  Status readExact(void* out, size_t length) override {
    if (static_cast<int64_t>(std::min<size_t>(length, size_t{1} << 62)) > limit_ - pos_)
      return refused("The model archive unpacks to far more than its own size");
    auto* p = static_cast<char*>(out);
    while (length > 0) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(length, 1u << 30));
      const int n = gzread(file_, p, chunk);
      if (n < 0) {
        int code = 0;
        const char* text = gzerror(file_, &code);
        return refused(std::string("The model archive is not a readable gzip stream: ") + (text ? text : "?"));
      }
      if (n == 0) return refused("The model archive ended early");
      p += n;
      length -= static_cast<size_t>(n);
      pos_ += n;
    }
    return Status::success();
  }
  Status skip(int64_t length) override {
    std::vector<char> sink(1 << 20);
    while (length > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(sink.size())));
      VOXLET_TRY_STATUS(readExact(sink.data(), n));
      length -= static_cast<int64_t>(n);
    }
    return Status::success();
  }
  int64_t position() const override { return pos_; }

 private:
  gzFile file_;
  const int64_t limit_;
  int64_t pos_ = 0;
};

Result<int64_t> tarNumber(const unsigned char* field, size_t width) {
  if (field[0] & 0x80) {  // base-256, for members of 8 GiB and more
    uint64_t value = field[0] & 0x7f;
    for (size_t i = 1; i < width; ++i) {
      if (value >> 55) return refused("A tar header holds a number too large to use");
      value = (value << 8) | field[i];
    }
    return static_cast<int64_t>(value);
  }
  int64_t value = 0;
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 58) return refused("A tar header holds a number too large to use");
    value = value * 8 + (field[i] - '0');
  }
  for (; i < width; ++i)
    if (field[i] != ' ' && field[i] != 0) return refused("A tar header holds a malformed number");
  return value;
}

std::string fieldText(const unsigned char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

std::string normalizedName(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  return name;
}

// "<length> key=value\n" records; only path and size matter here.
Status applyPax(const std::string& records, std::optional<std::string>& path, std::optional<int64_t>& size) {
  size_t pos = 0;
  while (pos < records.size()) {
    const size_t space = records.find(' ', pos);
    if (space == std::string::npos) return refused("A tar extended header is malformed");
    size_t length = 0;
    for (size_t i = pos; i < space; ++i) {
      if (records[i] < '0' || records[i] > '9' || length > records.size()) return refused("A tar extended header is malformed");
      length = length * 10 + static_cast<size_t>(records[i] - '0');
    }
    if (length <= space - pos || length > records.size() - pos) return refused("A tar extended header is malformed");
    const std::string record = records.substr(space + 1, pos + length - space - 2);
    const size_t eq = record.find('=');
    if (eq != std::string::npos) {
      const std::string key = record.substr(0, eq);
      const std::string value = record.substr(eq + 1);
      if (key == "path") path = value;
      if (key == "size") {
        int64_t v = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || v > (int64_t{1} << 56)) return refused("A tar extended header is malformed");
          v = v * 10 + (c - '0');
        }
        size = v;
      }
    }
    pos += length;
  }
  return Status::success();
}

// Calls `member(name, size, source)` for every regular member; the callback
// consumes exactly `size` bytes (by reading or skipping) or fails.
Status walkTar(TarSource& source,
               const std::function<Status(const std::string&, int64_t, TarSource&)>& member) {
  std::optional<std::string> longName;
  std::optional<std::string> paxPath;
  std::optional<int64_t> paxSize;
  std::array<unsigned char, kBlock> header{};
  bool sawMember = false;
  for (;;) {
    auto read = source.readExact(header.data(), kBlock);
    if (!read.ok()) {
      if (sawMember) return refused("The tar archive ends without its end marker");
      return read;
    }
    bool zero = true;
    for (unsigned char c : header) zero = zero && c == 0;
    if (zero) return sawMember ? Status::success() : Status(refused("The model archive holds no files"));

    auto checksum = VOXLET_TRY(tarNumber(header.data() + 148, 8));
    int64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    if (sum != checksum) return refused("The model archive is not a tar file (a header checksum is wrong)");
    sawMember = true;

    int64_t size = VOXLET_TRY(tarNumber(header.data() + 124, 12));
    if (size > kMaxMemberSize) return refused("A tar member is larger than any checkpoint holds");
    const char type = static_cast<char>(header[156]);
    std::string name = fieldText(header.data(), 100);
    if (std::memcmp(header.data() + 257, "ustar", 5) == 0) {
      const std::string prefix = fieldText(header.data() + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const int64_t padded = (size + static_cast<int64_t>(kBlock) - 1) / static_cast<int64_t>(kBlock) * static_cast<int64_t>(kBlock);

    if (type == 'L' || type == 'x' || type == 'g') {
      if (size > (type == 'L' ? kMaxLongName : kMaxPaxHeader)) return refused("A tar header extension is too long");
      std::string data(static_cast<size_t>(padded), '\0');
      VOXLET_TRY_STATUS(source.readExact(data.data(), data.size()));
      data.resize(static_cast<size_t>(size));
      if (type == 'L') longName = data.substr(0, data.find('\0'));
      if (type == 'x') VOXLET_TRY_STATUS(applyPax(data, paxPath, paxSize));
      continue;
    }
    if (paxPath) name = *paxPath;
    else if (longName) name = *longName;
    if (paxSize) size = *paxSize;
    if (size > kMaxMemberSize) return refused("A tar member is larger than any checkpoint holds");
    longName.reset();
    paxPath.reset();
    paxSize.reset();
    const int64_t dataPadded =
        (size + static_cast<int64_t>(kBlock) - 1) / static_cast<int64_t>(kBlock) * static_cast<int64_t>(kBlock);

    if (type == '0' || type == '\0' || type == '7') {
      VOXLET_TRY_STATUS(member(normalizedName(name), size, source));
      VOXLET_TRY_STATUS(source.skip(dataPadded - size));
    } else {
      VOXLET_TRY_STATUS(source.skip(dataPadded));
    }
  }
}

}  // namespace

Result<std::vector<TarMember>> listTarMembers(const FileRegion& tar) {
  RegionSource source(tar);
  std::vector<TarMember> members;
  VOXLET_TRY_STATUS(walkTar(source, [&](const std::string& name, int64_t size, TarSource& s) -> Status {
    members.push_back(TarMember{name, s.position(), size});
    if (members.size() > 100'000) return refused("The model archive holds too many files");
    return s.skip(size);
  }));
  return members;
}

bool isGzipFile(const FileRegion& file) {
  unsigned char magic[2] = {0, 0};
  if (file.size() < 2 || !file.read(0, magic, 2).ok()) return false;
  return magic[0] == 0x1f && magic[1] == 0x8b;
}

Result<std::vector<std::string>> extractGzipTarMembers(const fs::path& archive, const TarMemberSink& want) {
  gzFile file = gzopen(archive.c_str(), "rb");
  if (!file) return Error("Cannot open " + archive.filename().string());
  gzbuffer(file, 1 << 20);
  std::error_code sizeError;
  const auto compressed = static_cast<int64_t>(std::min<uintmax_t>(fs::file_size(archive, sizeError), uintmax_t{1} << 50));
  GzipSource source(file, (sizeError ? 0 : compressed) * kMaxGzipExpansion + kGzipAllowance);
  std::vector<std::string> copied;
  Status walked = walkTar(source, [&](const std::string& name, int64_t size, TarSource& s) -> Status {
    const auto destination = want(name, size);
    if (!destination) return s.skip(size);
    const fs::path temporary = destination->parent_path() / ("." + destination->filename().string() + ".part");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error("Cannot write " + temporary.filename().string() + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    int64_t left = size;
    Status status;
    while (left > 0 && status.ok()) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
      status = s.readExact(buffer.data(), n);
      size_t written = 0;
      while (status.ok() && written < n) {
        const ssize_t w = ::write(fd, buffer.data() + written, n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) status = Error("Cannot write " + temporary.filename().string() + ": " + std::strerror(errno));
        else written += static_cast<size_t>(w);
      }
      left -= static_cast<int64_t>(n);
    }
    if (::close(fd) != 0 && status.ok()) status = Error("Cannot write " + temporary.filename().string());
    std::error_code ec;
    if (status.ok()) fs::rename(temporary, *destination, ec);
    if (!status.ok() || ec) {
      fs::remove(temporary, ec);
      return status.ok() ? Status(Error("Cannot move " + destination->filename().string() + " into place")) : status;
    }
    copied.push_back(name);
    return Status::success();
  });
  gzclose(file);
  if (!walked.ok()) return walked.error();
  return copied;
}

// ----- zip -----

Result<StoredZip> StoredZip::open(FileRegion file) {
  constexpr int64_t kEocd = 22;
  if (file.size() < kEocd) return refused("The checkpoint is not a zip file");
  const int64_t tailSize = std::min<int64_t>(file.size(), kEocd + 65535);
  auto tail = VOXLET_TRY(file.readString(file.size() - tailSize, static_cast<size_t>(tailSize)));
  int64_t eocd = -1;
  for (int64_t i = tailSize - kEocd; i >= 0; --i) {
    if (le32(reinterpret_cast<const unsigned char*>(tail.data() + i)) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return refused("The checkpoint is not a zip file");
  const auto* e = reinterpret_cast<const unsigned char*>(tail.data() + eocd);
  uint64_t count = le16(e + 10);
  uint64_t cdSize = le32(e + 12);
  uint64_t cdOffset = le32(e + 16);
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    // ZIP64: a locator right before the end record points at the zip64 end record.
    const int64_t locator = file.size() - tailSize + eocd - 20;
    if (locator < 0) return refused("The checkpoint's zip directory is damaged");
    unsigned char loc[20];
    VOXLET_TRY_STATUS(file.read(locator, loc, sizeof loc));
    if (le32(loc) != 0x07064b50) return refused("The checkpoint's zip directory is damaged");
    const uint64_t recordOffset = le64(loc + 8);
    unsigned char rec[56];
    if (recordOffset > static_cast<uint64_t>(file.size()) - sizeof rec) return refused("The checkpoint's zip directory is damaged");
    VOXLET_TRY_STATUS(file.read(static_cast<int64_t>(recordOffset), rec, sizeof rec));
    if (le32(rec) != 0x06064b50) return refused("The checkpoint's zip directory is damaged");
    count = le64(rec + 32);
    cdSize = le64(rec + 40);
    cdOffset = le64(rec + 48);
  }
  if (count > 100'000 || cdSize > (64u << 20) || cdOffset > static_cast<uint64_t>(file.size()) ||
      cdSize > static_cast<uint64_t>(file.size()) - cdOffset)
    return refused("The checkpoint's zip directory is damaged");
  auto cd = VOXLET_TRY(file.readString(static_cast<int64_t>(cdOffset), static_cast<size_t>(cdSize)));

  StoredZip zip;
  zip.file_ = file;
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < 46) return refused("The checkpoint's zip directory is damaged");
    const auto* h = reinterpret_cast<const unsigned char*>(cd.data() + pos);
    if (le32(h) != 0x02014b50) return refused("The checkpoint's zip directory is damaged");
    Entry entry;
    entry.method = le16(h + 10);
    uint64_t compressed = le32(h + 20);
    uint64_t size = le32(h + 24);
    const size_t nameLength = le16(h + 28), extraLength = le16(h + 30), commentLength = le16(h + 32);
    uint64_t offset = le32(h + 42);
    if (cd.size() - pos - 46 < nameLength + extraLength + commentLength)
      return refused("The checkpoint's zip directory is damaged");
    std::string name(cd.data() + pos + 46, nameLength);
    // Zip64 sizes and offset, in this order, for each field that overflowed.
    const auto* extra = h + 46 + nameLength;
    for (size_t x = 0; x + 4 <= extraLength;) {
      const uint16_t id = le16(extra + x), length = le16(extra + x + 2);
      if (x + 4 + length > extraLength) return refused("The checkpoint's zip directory is damaged");
      if (id == 0x0001) {
        size_t at = x + 4;
        auto next = [&](uint64_t& field) -> bool {
          if (field != 0xFFFFFFFF) return true;
          if (at + 8 > x + 4 + length) return false;
          field = le64(extra + at);
          at += 8;
          return true;
        };
        if (!next(size) || !next(compressed) || !next(offset)) return refused("The checkpoint's zip directory is damaged");
      }
      x += 4 + length;
    }
    if (compressed != size && entry.method == 0) return refused("The checkpoint's zip member " + name + " is damaged");
    if (offset > static_cast<uint64_t>(file.size()) || compressed > static_cast<uint64_t>(file.size()))
      return refused("The checkpoint's zip member " + name + " lies outside the file");
    entry.headerOffset = static_cast<int64_t>(offset);
    entry.size = static_cast<int64_t>(compressed);
    zip.entries_[name] = entry;
    pos += 46 + nameLength + extraLength + commentLength;
  }
  return zip;
}

Result<FileRegion> StoredZip::member(const std::string& name) const {
  auto found = entries_.find(name);
  if (found == entries_.end()) return refused("The checkpoint has no member " + name);
  const Entry& entry = found->second;
  if (entry.method != 0)
    return refused("The checkpoint's member " + name + " is compressed (method " + std::to_string(entry.method) +
                   "); torch.save stores its members");
  unsigned char local[30];
  VOXLET_TRY_STATUS(file_.read(entry.headerOffset, local, sizeof local));
  if (le32(local) != 0x04034b50) return refused("The checkpoint's zip member " + name + " is damaged");
  const int64_t data = entry.headerOffset + 30 + le16(local + 26) + le16(local + 28);
  if (data > file_.size() || entry.size > file_.size() - data)
    return refused("The checkpoint's zip member " + name + " lies outside the file");
  return file_.sub(data, entry.size);
}

std::vector<std::string> StoredZip::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

Result<TorchZipStateDict> readTorchZipStateDict(const StoredZip& zip, int64_t maxPickleBytes, int refusedCode) {
  auto refused = [refusedCode](const std::string& text) { return Error(text, refusedCode); };
  std::optional<std::string> prefix;
  for (const auto& name : zip.names()) {
    const size_t slash = name.find('/');
    if (slash != std::string::npos && name.substr(slash) == "/data.pkl") {
      if (prefix) return refused("The checkpoint's zip holds more than one data.pkl");
      prefix = name.substr(0, slash);
    }
  }
  if (!prefix) return refused("The checkpoint's zip holds no data.pkl");
  if (auto order = zip.member(*prefix + "/byteorder"); order.ok()) {
    auto text = VOXLET_TRY(order->readString(0, static_cast<size_t>(std::min<int64_t>(order->size(), 16))));
    if (text != "little") return refused("The checkpoint was saved " + text + "-endian");
  }
  auto pickleRegion = VOXLET_TRY(zip.member(*prefix + "/data.pkl"));
  if (pickleRegion.size() > maxPickleBytes) return refused("The checkpoint's data.pkl is too large");
  const auto pickle = VOXLET_TRY(pickleRegion.readString(0, static_cast<size_t>(pickleRegion.size())));
  auto dict = VOXLET_TRY(readTorchStateDict(pickle));
  return TorchZipStateDict{*std::move(prefix), std::move(dict)};
}

}  // namespace voxlet
