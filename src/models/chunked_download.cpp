#include "models/chunked_download.h"

#include "models/free_space.h"
#include "models/model_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace voxlet {

namespace fs = std::filesystem;

std::vector<ChunkRange> cutRanges(int64_t totalBytes, int numberOfChunks) {
  std::vector<ChunkRange> ranges;
  if (numberOfChunks < 1) return ranges;
  const int64_t h = totalBytes / numberOfChunks;
  for (int i = 0; i < numberOfChunks; ++i) {
    ChunkRange r{i * h, i * h + h - 1};
    if (i == numberOfChunks - 1) r.last = totalBytes - 1;
    ranges.push_back(r);
  }
  return ranges;
}

int64_t chunkFileSize(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_size;
}

int64_t savedChunkBytes(const fs::path& target, int64_t totalBytes, int numberOfChunks) {
  const auto ranges = cutRanges(totalBytes, numberOfChunks);
  int64_t sum = 0;
  for (size_t i = 0; i < ranges.size(); ++i)
    sum += std::min(chunkFileSize(model_layout::chunkFile(target, static_cast<int>(i))), ranges[i].length());
  return sum;
}

namespace {

std::string errnoText() { return std::strerror(errno); }

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  std::optional<int64_t> total;  // absent for "*"
};

// "bytes a-b/total" (or "bytes a-b/*") when well formed.
std::optional<ContentRange> parseContentRange(const std::string& value) {
  constexpr std::string_view prefix = "bytes ";
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  const char* p = value.data() + prefix.size();
  const char* end = value.data() + value.size();
  ContentRange range;
  auto r1 = std::from_chars(p, end, range.first);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != '-') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, range.last);
  if (r2.ec != std::errc() || r2.ptr == end || *r2.ptr != '/') return std::nullopt;
  if (std::string_view(r2.ptr + 1, static_cast<size_t>(end - r2.ptr - 1)) == "*") return range;
  int64_t total = 0;
  auto r3 = std::from_chars(r2.ptr + 1, end, total);
  if (r3.ec != std::errc() || r3.ptr != end) return std::nullopt;
  range.total = total;
  return range;
}

// The open chunk file, written on a delegate thread and closed from the main
// thread; the mutex keeps a close from racing a write.
class ChunkWriter {
 public:
  explicit ChunkWriter(int fd) : fd_(fd) {}
  ~ChunkWriter() { (void)close(); }

  enum class Written { all, closed, failed };
  // `closed`: the file was closed under the transfer (a pause, a quit); no
  // write was tried, so errno says nothing about it.
  Written write(std::string_view block) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Written::closed;
    const char* p = block.data();
    size_t left = block.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Written::failed;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return Written::all;
  }

  // NOTE: no sync here: chunks are scratch files, checked by size on resume
  // and synced once, merged, before the model is renamed into place.
  Status close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Status::success();
    Status status;
    if (::close(fd_) != 0) status = Error("Cannot write the chunk: " + errnoText(), kChunkErrorWrite);
    fd_ = -1;
    return status;
  }

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace

// State of one fetch, shared with the delegate threads' handlers.
struct ChunkedDownload::Shared {
  struct Chunk {
    std::shared_ptr<ChunkWriter> writer;
    std::unique_ptr<UrlSession> session;
    std::shared_ptr<UrlSessionTask> task;
  };
  std::map<int, Chunk> chunks;  // main thread
  bool paused = false;          // main thread
  int pending = 0;              // main thread
  bool released = false;        // main thread: the ChunkedDownload is gone
  std::optional<Error> firstFailure;
  Completion<Unit> allEnded;
};

ChunkedDownload::ChunkedDownload(MainExecutor& main, UrlSessionFactory sessions, ChunkedDownloadOptions options)
    : main_(main),
      sessions_(std::move(sessions)),
      options_(std::move(options)),
      ranges_(cutRanges(options_.totalBytes, options_.numberOfChunks)),
      shared_(std::make_shared<Shared>()),
      written_(main, [this](int64_t n) { progressed.notify(n); }, ProgressRelay<int64_t>::add) {}

ChunkedDownload::~ChunkedDownload() {
  shared_->released = true;
  pause();
  finish();
}

fs::path ChunkedDownload::chunkPath(int index) const { return options_.target.parent_path() / (options_.target.filename().string() + ".chunk" + std::to_string(index)); }

std::vector<int64_t> ChunkedDownload::chunkSizesOnDisk() const {
  std::vector<int64_t> sizes;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const auto path = chunkPath(static_cast<int>(i));
    int64_t size = chunkFileSize(path);
    std::error_code ec;
    if (size > ranges_[i].length() && !fs::is_symlink(fs::symlink_status(path, ec))) {
      // Bytes past the range were never asked for; keep only the range.
      if (::truncate(path.c_str(), ranges_[i].length()) == 0) size = ranges_[i].length();
    }
    sizes.push_back(size);
  }
  return sizes;
}

Task<Status> ChunkedDownload::fetch(std::function<void(int, int64_t)> alreadyComplete) {
  auto shared = shared_;
  const ChunkLogStyle style = options_.log;
  auto logLine = [style](LogLevel level, const std::string& text) { log(level, style.category, style.prefix + text); };
  std::vector<fs::path> chunkFiles;
  for (size_t i = 0; i < ranges_.size(); ++i) chunkFiles.push_back(chunkPath(static_cast<int>(i)));
  // A chunk file that is a link would have the user's file appended to, cut
  // back or merged into the model.
  if (Status linked = model_layout::refuseLinks(chunkFiles); !linked.ok()) co_return linked;
  const auto sizes = chunkSizesOnDisk();
  shared->pending = 0;
  shared->paused = false;
  shared->firstFailure.reset();
  shared->allEnded = Completion<Unit>();

  // Ends one chunk on the main thread; resolves the fetch when it was the last.
  auto chunkEnded = [shared](std::optional<Error> failure) {
    if (failure && !shared->firstFailure) shared->firstFailure = failure;
    if (--shared->pending == 0) shared->allEnded.resolve(Unit{});
  };

  std::vector<int> toFetch;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (sizes[i] >= ranges_[i].length()) {
      if (alreadyComplete) alreadyComplete(static_cast<int>(i), sizes[i]);
    } else {
      toFetch.push_back(static_cast<int>(i));
    }
  }
  if (toFetch.empty()) co_return Status::success();
  shared->pending = static_cast<int>(toFetch.size());

  for (int index : toFetch) {
    const ChunkRange range = ranges_[static_cast<size_t>(index)];
    const int64_t existing = sizes[static_cast<size_t>(index)];
    const int64_t firstByte = range.first + existing;
    const auto path = chunkPath(index);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (existing == 0 ? O_TRUNC : 0),
                          0644);
    if (fd < 0) {
      chunkEnded(Error("Cannot open " + path.filename().string() + ": " + errnoText(), kChunkErrorWrite));
      continue;
    }
    auto writer = std::make_shared<ChunkWriter>(fd);
    auto& chunk = shared->chunks[index];
    chunk.writer = writer;
    chunk.session = sessions_(options_.session);

    UrlRequest request;
    request.url = options_.url;
    request.timeout = options_.session.requestTimeout;
    request.headers.emplace_back("Range", "bytes=" + std::to_string(firstByte) + "-" + std::to_string(range.last));
    logLine(LogLevel::INFO, "Chunk " + std::to_string(index) + ": bytes=" + std::to_string(firstByte) + "-" +
                                std::to_string(range.last));

    // Delegate-thread state of this request.
    struct Flow {
      int64_t expectedNext;
      int64_t last;
      std::optional<Error> refusal;
    };
    auto flow = std::make_shared<Flow>(Flow{firstByte, range.last, std::nullopt});
    const int64_t expectedTotal = options_.totalBytes;
    std::weak_ptr<Shared> weak = shared;
    MainExecutor* main = &main_;
    auto written = written_.sender();
    ProgressRelay<int64_t>* relay = &written_;

    DataTaskHandlers handlers;
    handlers.onResponse = [flow, index, style, logLine, expectedTotal](const UrlResponse& response) {
      const std::string statusLine = "Chunk " + std::to_string(index) + ": HTTP " + std::to_string(response.statusCode);
      if (response.statusCode != 206) {
        logLine(LogLevel::ERROR, statusLine);
        flow->refusal = response.statusCode == 200
                            ? Error("The server ignored the byte range (HTTP 200)", kChunkErrorRefused)
                            : Error("HTTP " + std::to_string(response.statusCode), kChunkErrorRefused);
        return ResponseDisposition::cancel;
      }
      const std::string contentRange = response.header("Content-Range").value_or("");
      const auto parsed = parseContentRange(contentRange);
      // A file of another size (a new upload, a wrong file) must not be
      // stitched together from ranges that happen to exist. The size is
      // checked first: it is the cause when a smaller file also cuts the
      // last range short, whichever range answers first.
      if (parsed && parsed->total != expectedTotal) {
        const std::string reported = parsed->total ? std::to_string(*parsed->total) : "an unknown number of";
        logLine(LogLevel::ERROR, "Chunk " + std::to_string(index) + ": the server's file holds " + reported +
                                     " bytes, expected " + std::to_string(expectedTotal));
        flow->refusal = Error("The server's file holds " + reported + " bytes, expected " + std::to_string(expectedTotal),
                              kChunkErrorRefused);
        return ResponseDisposition::cancel;
      }
      if (!parsed || parsed->first != flow->expectedNext || parsed->last != flow->last) {
        logLine(LogLevel::ERROR, "Chunk " + std::to_string(index) + ": unexpected Content-Range \"" + contentRange + "\"");
        flow->refusal = Error("The server answered another byte range (" + contentRange + ")", kChunkErrorRefused);
        return ResponseDisposition::cancel;
      }
      if (style.logAcceptedStatus) logLine(LogLevel::INFO, statusLine);
      return ResponseDisposition::allow;
    };
    handlers.onData = [flow, writer, index, logLine, written](std::string_view block) {
      const int64_t room = flow->last + 1 - flow->expectedNext;
      const bool oversized = static_cast<int64_t>(block.size()) > room;
      if (oversized) block = block.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      const auto outcome = block.empty() ? ChunkWriter::Written::all : writer->write(block);
      if (outcome == ChunkWriter::Written::closed) {
        flow->refusal = Error("Download was cancelled", kChunkErrorPaused);
        return false;
      }
      if (outcome == ChunkWriter::Written::failed) {
        const int cause = errno;
        const std::string text = errnoText();
        logLine(LogLevel::ERROR, "Chunk " + std::to_string(index) + " write error: " + text);
        flow->refusal = Error("Cannot write chunk " + std::to_string(index) + ": " + text,
                              isNoSpaceErrno(cause) ? kDownloadRanOutOfSpace : kChunkErrorWrite);
        return false;
      }
      flow->expectedNext += static_cast<int64_t>(block.size());
      if (!block.empty()) written.push(static_cast<int64_t>(block.size()));
      if (oversized) {
        logLine(LogLevel::ERROR, "Chunk " + std::to_string(index) + ": the server sent more than the range");
        flow->refusal = Error("The server sent more than the requested range", kChunkErrorRefused);
        return false;
      }
      return true;
    };
    handlers.onComplete = [flow, index, style, logLine, weak, main, relay, chunkEnded, path,
                           expected = range.length()](const Status& status) {
      std::optional<Error> refusal = flow->refusal;
      main->post([weak, flow, index, style, logLine, status, refusal, chunkEnded, path, expected, relay] {
        auto shared = weak.lock();
        if (!shared) return;
        // Every byte the chunk wrote is told before its end is.
        if (!shared->released) relay->flush();
        auto& chunk = shared->chunks[index];
        std::optional<Error> failure;
        if (refusal) {
          failure = refusal;
        } else if (!status.ok() && status.error().code == kUrlErrorCancelled) {
          if (style.logCancelled) logLine(LogLevel::INFO, "Chunk " + std::to_string(index) + " cancelled");
          failure = Error("Download was cancelled", kChunkErrorPaused);
        } else if (!status.ok()) {
          logLine(LogLevel::ERROR, "Chunk " + std::to_string(index) + " error: " + status.error().message);
          failure = status.error();
        }
        Status closed = chunk.writer ? chunk.writer->close() : Status::success();
        if (!failure && !closed.ok()) failure = closed.error();
        if (!failure) {
          const int64_t size = chunkFileSize(path);
          if (size != expected) {
            logLine(LogLevel::ERROR, "Chunk " + std::to_string(index) + " ended short of its range (" +
                                         std::to_string(size) + " of " + std::to_string(expected) + " bytes)");
            failure = Error("Chunk " + std::to_string(index) + " ended short of its range (" + std::to_string(size) +
                                " of " + std::to_string(expected) + " bytes)",
                            kChunkErrorIncomplete);
          } else if (style.logChunkComplete) {
            logLine(LogLevel::INFO, "Chunk " + std::to_string(index) + " complete");
          }
        }
        // A pause wins over whatever the cancelled request reported.
        if (shared->paused) failure = Error("Download was cancelled", kChunkErrorPaused);
        // An empty chunk file keeps nothing to resume from: only files with
        // bytes in them are left for the next run.
        if (failure && chunkFileSize(path) == 0) {
          std::error_code ignored;
          fs::remove(path, ignored);
        }
        chunk.writer.reset();
        chunk.task.reset();
        chunkEnded(failure);
      });
    };
    chunk.task = chunk.session->dataTask(std::move(request), std::move(handlers));
    if (shared->paused) chunk.task->cancel();
  }

  co_await shared->allEnded;
  if (shared->paused) co_return Status(Error("Download was cancelled", kChunkErrorPaused));
  if (shared->firstFailure) co_return Status(*shared->firstFailure);
  co_return Status::success();
}

void ChunkedDownload::pause() {
  shared_->paused = true;
  for (auto& [index, chunk] : shared_->chunks)
    if (chunk.task) chunk.task->cancel();
  closeChunkHandles();
}

void ChunkedDownload::closeChunkHandles() {
  for (auto& [index, chunk] : shared_->chunks)
    if (chunk.writer) (void)chunk.writer->close();
}

void ChunkedDownload::finish() {
  for (auto& [index, chunk] : shared_->chunks) {
    if (chunk.session) chunk.session->invalidateAndCancel();
    chunk.session.reset();
  }
}

Status ChunkedDownload::merge() const {
  const ChunkLogStyle& style = options_.log;
  log(LogLevel::INFO, style.category, style.prefix + "Merging " + std::to_string(ranges_.size()) + " chunks...");
  if (ranges_.empty()) return Error("Nothing to merge", kChunkErrorWrite);
  // NOTE: by default the other chunks are appended to chunk 0, which then
  // becomes the target: a quarter of the bytes is never copied, and the
  // result is synced once. A failure cuts chunk 0 back to its range, so
  // nothing is lost and no file appears under the target's name; so does a
  // resume after a crash (chunk files longer than their range are cut back).
  const bool intoFirstChunk = options_.merge == ChunkMerge::intoFirstChunk;
  const fs::path target = options_.target;
  const fs::path out = intoFirstChunk ? chunkPath(0) : target.parent_path() / ("." + target.filename().string() + ".merging");
  const int fd = intoFirstChunk ? ::open(out.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)
                                : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error("Cannot open " + out.filename().string() + ": " + errnoText(), kChunkErrorWrite);
  auto fail = [&](std::string text) -> Status {
    const int code = isNoSpaceErrno(errno) ? kDownloadRanOutOfSpace : kChunkErrorWrite;
    if (intoFirstChunk) {
      (void)::ftruncate(fd, ranges_[0].length());
    } else {
      std::error_code ignored;
      fs::remove(out, ignored);
    }
    ::close(fd);
    return Error(std::move(text), code);
  };

  int64_t total = 0;
  size_t first = 0;
  if (intoFirstChunk) {
    total = chunkFileSize(out);
    if (total != ranges_[0].length())
      return fail("Chunk 0 holds " + std::to_string(total) + " bytes, expected " + std::to_string(ranges_[0].length()));
    if (::lseek(fd, total, SEEK_SET) < 0) return fail("Cannot write " + out.filename().string() + ": " + errnoText());
    if (style.logMergedChunks)
      log(LogLevel::INFO, style.category, style.prefix + "Merged chunk 0: " + std::to_string(total) + " bytes");
    first = 1;
  }
  std::vector<char> buffer;
  for (size_t i = first; i < ranges_.size(); ++i) {
    const auto path = chunkPath(static_cast<int>(i));
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("Cannot read " + path.filename().string() + ": " + errnoText());
    int64_t copied = 0;
    for (;;) {
      // NOTE: copied in the kernel, so the merge holds no chunk in memory.
      ssize_t n = ::copy_file_range(in, nullptr, fd, nullptr, 64 << 20, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        buffer.resize(1 << 20);
        n = ::read(in, buffer.data(), buffer.size());
        if (n > 0) {
          ssize_t written = 0;
          while (written < n) {
            const ssize_t w = ::write(fd, buffer.data() + written, static_cast<size_t>(n - written));
            if (w <= 0) {
              ::close(in);
              return fail("Cannot write " + out.filename().string() + ": " + errnoText());
            }
            written += w;
          }
        }
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string text = errnoText();
        ::close(in);
        return fail("Cannot merge " + path.filename().string() + ": " + text);
      }
      if (n == 0) break;
      copied += n;
    }
    ::close(in);
    if (copied != ranges_[i].length()) {
      return fail("Chunk " + std::to_string(i) + " holds " + std::to_string(copied) + " bytes, expected " +
                  std::to_string(ranges_[i].length()));
    }
    total += copied;
    if (style.logMergedChunks)
      log(LogLevel::INFO, style.category, style.prefix + "Merged chunk " + std::to_string(i) + ": " + std::to_string(copied) + " bytes");
  }
  if (total != options_.totalBytes)
    return fail("The merged file holds " + std::to_string(total) + " bytes, expected " + std::to_string(options_.totalBytes));
  if (::fsync(fd) != 0) return fail("Cannot write " + out.filename().string() + ": " + errnoText());
  std::error_code ec;
  fs::rename(out, target, ec);
  if (ec) return fail("Cannot move the merged file into place: " + ec.message());
  ::close(fd);
  return Status::success();
}

void ChunkedDownload::removeChunkFiles() const {
  for (size_t i = 0; i < ranges_.size(); ++i) {
    std::error_code ignored;
    fs::remove(chunkPath(static_cast<int>(i)), ignored);
  }
}

int64_t ChunkProgress::follow(ChunkedDownload& engine, Published<int64_t>& downloaded, Published<double>& fraction,
                              const Published<int64_t>& total) {
  auto publish = [this, &downloaded, &fraction, &total] {
    downloaded = bytes_;
    if (total.get() >= 1) fraction = static_cast<double>(bytes_) / static_cast<double>(total.get());
    return bytes_;
  };
  bytes_ = 0;
  for (const int64_t size : engine.chunkSizesOnDisk()) bytes_ += size;
  subscription_ = engine.progressed.connect([this, publish](const int64_t& n) {
    bytes_ += n;
    publish();
  });
  return publish();
}

}  // namespace voxlet
