#pragma once
// The chunk engine shared by the Whisper and entity-model downloads: a file of
// known size is cut into byte ranges fetched in parallel, each over its own
// UrlSession, into chunk files beside the target ("<target>.chunk<i>"), so an
// interrupted run resumes from what the chunk files hold.
//
// Sound rules the engine enforces:
//  - a range request must be answered 206 with a Content-Range naming exactly
//    the bytes asked for; a 200, another range, an error status or more bytes
//    than the range fail that chunk (nothing beyond the range is written);
//  - a chunk counts as complete only when its file size equals its range; a
//    chunk file longer than its range is cut back to it;
//  - a range answer must report the expected size as the file's total;
//  - the merge checks the result against the expected size, syncs it once
//    and renames it into place, so a failed merge never leaves a file under
//    the target's name;
//  - a chunk that ends short with nothing written leaves no file: only chunk
//    files holding bytes stay for a resume.
//
// Threading: construct, fetch, pause and closeChunkHandles on the main
// executor. Received blocks are written on the sessions' delegate threads;
// progress (at most ten times a second, however fast the link, and once more
// before each chunk's end) and chunk ends are handed to the main executor.
// merge() blocks and
// belongs on a worker. One ChunkedDownload serves one run; the owner makes
// sure no two runs use the same chunk files at once (DownloadRegistry).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/progress_relay.h"
#include "platform/async/task.h"
#include "platform/log.h"
#include "platform/net/url_session.h"
#include "platform/observable.h"
#include "platform/result.h"

namespace voxlet {

struct ChunkRange {
  int64_t first = 0;
  int64_t last = -1;  // inclusive
  int64_t length() const { return last - first + 1; }
  bool operator==(const ChunkRange&) const = default;
};

// H = total / n; chunk i covers [i*H, i*H + H - 1]; the last one ends at total - 1.
std::vector<ChunkRange> cutRanges(int64_t totalBytes, int numberOfChunks);
// Size of a chunk file, 0 when it is missing or unreadable. Never fails.
int64_t chunkFileSize(const std::filesystem::path& file);
// The bytes the chunk files of `target` hold for a download of `totalBytes`
// in `numberOfChunks` ranges, each counted only up to its range (a merge cut
// short leaves chunk 0 longer). Reads only; never above `totalBytes`.
int64_t savedChunkBytes(const std::filesystem::path& target, int64_t totalBytes, int numberOfChunks);

// How one service words its chunk log lines.
struct ChunkLogStyle {
  LogCategory category = LogCategory::Whisper;
  std::string prefix;               // "" or "[GLiNER2] "
  bool logAcceptedStatus = true;    // "Chunk i: HTTP 206" at INFO
  bool logCancelled = true;         // "Chunk i cancelled"
  bool logChunkComplete = true;     // "Chunk i complete" after a request
  bool logMergedChunks = true;      // "Merged chunk i: n bytes"
};

// How merge() builds the target.
enum class ChunkMerge {
  intoFirstChunk,  // chunk 0 grows into the target (the others are appended)
  copyEveryChunk,  // a new file; every chunk stays until removeChunkFiles()
};

struct ChunkedDownloadOptions {
  std::string url;
  std::filesystem::path target;
  int64_t totalBytes = 0;
  int numberOfChunks = 4;
  UrlSessionConfiguration session;
  ChunkLogStyle log;
  ChunkMerge merge = ChunkMerge::intoFirstChunk;
};

// Error codes of the engine (beside the UrlSession codes it passes on).
inline constexpr int kChunkErrorRefused = 2001;     // status, range or size refused
inline constexpr int kChunkErrorWrite = 2002;       // a chunk or merged file could not be written
inline constexpr int kChunkErrorIncomplete = 2003;  // a request ended short of its range
inline constexpr int kChunkErrorPaused = kUrlErrorCancelled;

class ChunkedDownload {
 public:
  ChunkedDownload(MainExecutor& main, UrlSessionFactory sessions, ChunkedDownloadOptions options);
  ~ChunkedDownload();
  ChunkedDownload(const ChunkedDownload&) = delete;
  ChunkedDownload& operator=(const ChunkedDownload&) = delete;

  const std::vector<ChunkRange>& ranges() const { return ranges_; }
  std::filesystem::path chunkPath(int index) const;
  // Bytes each chunk file holds, after cutting over-long files back to their range.
  std::vector<int64_t> chunkSizesOnDisk() const;

  // Requests every incomplete chunk (calling `alreadyComplete(i, size)` for
  // the others) and ends when all requests have ended: success when all
  // chunks are complete, else the first failure in the order they ended (a
  // pause gives kChunkErrorPaused). Never leaves its awaiter suspended.
  Task<Status> fetch(std::function<void(int, int64_t)> alreadyComplete);

  // Main thread: the bytes written into the chunk files since the last
  // notification, over all chunks.
  Signal<int64_t> progressed;

  // Cancels the running requests and closes the chunk files; fetch then ends
  // with kChunkErrorPaused. The chunk files are kept.
  void pause();
  // Flushes and closes every open chunk file.
  void closeChunkHandles();
  // Invalidates and drops the sessions.
  void finish();

  // Blocking, for a worker thread: merges the complete chunks into the target.
  Status merge() const;
  void removeChunkFiles() const;

  struct Shared;

 private:
  MainExecutor& main_;
  UrlSessionFactory sessions_;
  ChunkedDownloadOptions options_;
  std::vector<ChunkRange> ranges_;
  std::shared_ptr<Shared> shared_;
  ProgressRelay<int64_t> written_;
};

// The bytes a download service publishes while one ChunkedDownload runs:
// seeded from the chunk files, grown with every progress notification. Main thread only; the service owns both this and
// the figures it names.
class ChunkProgress {
 public:
  ChunkProgress() = default;
  ChunkProgress(const ChunkProgress&) = delete;
  ChunkProgress& operator=(const ChunkProgress&) = delete;

  // Seeds from what the chunk files hold and follows `engine` until stop().
  // `fraction` is set against `total` only while the total is known (>= 1).
  // Returns the bytes already on disk.
  int64_t follow(ChunkedDownload& engine, Published<int64_t>& downloaded, Published<double>& fraction,
                 const Published<int64_t>& total);
  void stop() { subscription_.reset(); }

 private:
  int64_t bytes_ = 0;
  Subscription subscription_;
};

}  // namespace voxlet
