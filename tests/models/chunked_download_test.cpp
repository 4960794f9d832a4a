#include "models/chunked_download.h"

#include <numeric>

#include "download_test_fixture.h"
#include "support/closed_loopback_port.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;

TEST(ChunkRangesTest, CutsFourRangesWithTheRemainderInTheLast) {
  struct Case {
    int64_t total;
    std::vector<ChunkRange> ranges;
  };
  const std::vector<Case> cases = {
      {1'624'238'531,
       {{0, 406'059'631}, {406'059'632, 812'119'263}, {812'119'264, 1'218'178'895}, {1'218'178'896, 1'624'238'530}}},
      {3'095'033'483,
       {{0, 773'758'369}, {773'758'370, 1'547'516'739}, {1'547'516'740, 2'321'275'109}, {2'321'275'110, 3'095'033'482}}},
      {499'043'145,
       {{0, 124'760'785}, {124'760'786, 249'521'571}, {249'521'572, 374'282'357}, {374'282'358, 499'043'144}}},
      {10, {{0, 1}, {2, 3}, {4, 5}, {6, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(cutRanges(c.total, 4), c.ranges);
  }
  EXPECT_EQ(cutRanges(3'095'033'483, 4)[3].length(), 773'758'373);
}

class ChunkedDownloadTest : public DownloadFixture {
 protected:
  static constexpr int64_t kSize = 3'000'000;

  ChunkedDownloadTest() { server.addRoute("/file.bin", LoopbackHttpServer::Route::pattern(kSize)); }

  fs::path target() const { return home.path() / "file.bin"; }

  std::unique_ptr<ChunkedDownload> engine(int chunks = 4, const std::string& path = "/file.bin") {
    ChunkedDownloadOptions options;
    options.url = server.url(path);
    options.target = target();
    options.totalBytes = kSize;
    options.numberOfChunks = chunks;
    return std::make_unique<ChunkedDownload>(main, sessions, options);
  }

  // Fetches and, when that worked, merges (on this thread: the test is the worker).
  Status fetchAndMerge(ChunkedDownload& download) {
    Status fetched = run(download.fetch(nullptr));
    if (!fetched.ok()) return fetched;
    return download.merge();
  }

  std::vector<std::string> rangesAsked() const {
    std::vector<std::string> out;
    for (const auto& r : server.requestsFor("/file.bin")) out.push_back(r.range().value_or("(none)"));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ChunkedDownloadTest, FetchesFourRangesAndMergesByteIdentical) {
  auto download = engine();
  int64_t progressed = 0;
  auto subscription = download->progressed.connect([&](const int64_t& n) { progressed += n; });
  ASSERT_TRUE(fetchAndMerge(*download).ok());
  main.runUntilIdle();

  EXPECT_EQ(rangesAsked(), (std::vector<std::string>{"bytes=0-749999", "bytes=1500000-2249999",
                                                     "bytes=2250000-2999999", "bytes=750000-1499999"}));
  auto bytes = readFile(target());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
  EXPECT_EQ(progressed, kSize);
  download->removeChunkFiles();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(download->chunkPath(i)));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the target";
}

// A loopback-speed link delivers hundreds of blocks in no time: the main
// thread hears of them at most ten times a second (here, with the clock
// standing still: once at the start and once as each chunk ends), and every
// byte is told before the fetch ends.
TEST_F(ChunkedDownloadTest, ProgressReachesTheMainThreadAtABoundedRate) {
  constexpr int64_t kLarge = 16 << 20;
  server.addRoute("/large.bin", LoopbackHttpServer::Route::pattern(kLarge));
  ChunkedDownloadOptions options;
  options.url = server.url("/large.bin");
  options.target = home.path() / "large.bin";
  options.totalBytes = kLarge;
  ChunkedDownload download(main, sessions, options);
  int notifications = 0;
  int64_t told = 0;
  auto subscription = download.progressed.connect([&](const int64_t& n) {
    ++notifications;
    told += n;
  });
  ASSERT_TRUE(run(download.fetch(nullptr)).ok());
  EXPECT_EQ(told, kLarge);
  EXPECT_LE(notifications, 1 + 4);
  EXPECT_GE(notifications, 1);
}

TEST_F(ChunkedDownloadTest, ADroppedConnectionIsResumedWithOnlyTheMissingBytes) {
  server.setFault("/file.bin", Fault::dropAfter(100'000).times(1));
  {
    auto first = engine();
    Status status = run(first->fetch(nullptr));
    ASSERT_FALSE(status.ok());
  }
  const auto sizes = engine()->chunkSizesOnDisk();
  const int64_t held = std::accumulate(sizes.begin(), sizes.end(), int64_t{0});
  ASSERT_GE(held, 100'000);
  ASSERT_LT(held, kSize);

  server.clearRequestLog();
  auto second = engine();
  std::vector<int> reportedComplete;
  ASSERT_TRUE(run(second->fetch([&](int i, int64_t) { reportedComplete.push_back(i); })).ok());
  int64_t fetched = 0;
  for (const auto& r : server.requestsFor("/file.bin")) fetched += r.bodyBytesSent;
  EXPECT_EQ(fetched, kSize - held);
  EXPECT_EQ(server.requestsFor("/file.bin").size() + reportedComplete.size(), 4u);
  ASSERT_TRUE(second->merge().ok());
  auto bytes = readFile(target());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
}

TEST_F(ChunkedDownloadTest, RefusedAnswersFailAndLeaveNoTarget) {
  struct Case {
    const char* name;
    Fault fault;
    int code;
    int alsoAccepted = 0;
  };
  const std::vector<Case> cases = {
      {"404", Fault::httpStatus(404), kChunkErrorRefused},
      {"HTML error page", Fault::httpStatus(500), kChunkErrorRefused},
      {"200 to a range", Fault::ignoringRange(), kChunkErrorRefused},
      {"another range", Fault::wrongRange(), kChunkErrorRefused},
      {"more than the range", Fault::oversized(), kChunkErrorRefused},
      // The HTTP stack may report the dropped connection, or end the body
      // quietly and leave the short chunk to the engine's size check.
      {"truncated body", Fault::dropAfter(1000), kUrlErrorConnectionLost, kChunkErrorIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setFault("/file.bin", c.fault);
    auto download = engine();
    Status status = run(download->fetch(nullptr));
    ASSERT_FALSE(status.ok());
    if (c.alsoAccepted == 0 || status.error().code != c.alsoAccepted) {
      EXPECT_EQ(status.error().code, c.code) << status.error().message;
    }
    EXPECT_FALSE(exists(target()));
    const auto sizes = download->chunkSizesOnDisk();
    if (c.fault.oversizedRange) {
      // Only the range itself was written: the chunks hold exactly their bytes.
      for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], download->ranges()[i].length());
    } else {
      for (size_t i = 0; i < sizes.size(); ++i) EXPECT_LT(sizes[i], download->ranges()[i].length());
      // A merge of incomplete chunks is refused and leaves nothing either.
      EXPECT_FALSE(download->merge().ok());
      EXPECT_FALSE(exists(target()));
    }
    download->removeChunkFiles();
  }
}

// A chunk that ends with nothing written leaves no file behind (an offline
// run would leave four empty ones); one that holds bytes stays for a resume.
TEST_F(ChunkedDownloadTest, OnlyChunkFilesHoldingBytesOutliveAFailure) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool offline;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"offline", std::nullopt, true, false},
      {"refused", Fault::httpStatus(503), false, false},
      {"cut off", Fault::dropAfter(1000), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) server.setFault("/file.bin", *c.fault);
    ChunkedDownloadOptions options;
    options.url = c.offline ? "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/file.bin"
                            : server.url("/file.bin");
    options.target = target();
    options.totalBytes = kSize;
    ChunkedDownload download(main, sessions, options);
    ASSERT_FALSE(run(download.fetch(nullptr)).ok());
    main.runUntilIdle();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(exists(download.chunkPath(i)), c.kept) << i;
      if (c.kept) {
        EXPECT_GT(chunkFileSize(download.chunkPath(i)), 0) << i;
      }
    }
    download.finish();
    download.removeChunkFiles();
  }
}

// The ranges of a file of another size exist too: the reported total must
// be the expected size, or a wrong file would be stitched together.
// The refusal names the cause, whichever range answers first: a smaller file
// also cuts the last range short, yet the size is what is wrong.
TEST_F(ChunkedDownloadTest, AServerFileOfAnotherSizeIsRefusedAndNothingIsMerged) {
  for (int chunks : {1, 4})
  for (int64_t served : {kSize + 1000, kSize - 1000}) {
    SCOPED_TRACE(std::to_string(served) + " bytes in " + std::to_string(chunks) + " chunks");
    server.addRoute("/file.bin", LoopbackHttpServer::Route::pattern(served));
    auto download = engine(chunks);
    Status status = run(download->fetch(nullptr));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kChunkErrorRefused) << status.error().message;
    EXPECT_EQ(status.error().message, "The server's file holds " + std::to_string(served) + " bytes, expected " +
                                          std::to_string(kSize));
    EXPECT_FALSE(download->merge().ok());
    EXPECT_FALSE(exists(target()));
    download->finish();
    download->removeChunkFiles();
  }
  EXPECT_TRUE(logs.contains("the server's file holds 3001000 bytes, expected 3000000"));
}

TEST_F(ChunkedDownloadTest, AChunkFileLongerThanItsRangeIsCutBack) {
  auto download = engine();
  const auto chunk1 = download->chunkPath(1);
  ASSERT_TRUE(writeFileAtomically(chunk1, testing::patternBytes(750'000, 750'000) + "trailing garbage").ok());
  std::vector<int> complete;
  ASSERT_TRUE(run(download->fetch([&](int i, int64_t) { complete.push_back(i); })).ok());
  EXPECT_EQ(complete, std::vector<int>{1});
  ASSERT_TRUE(download->merge().ok());
  auto bytes = readFile(target());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
}

// A pause, or a quit that closes the chunk files while bytes are still on
// their way: the blocks that arrive after it are no write error, and the
// fetch ends as a pause with every chunk kept.
TEST_F(ChunkedDownloadTest, PauseEndsTheFetchAndKeepsTheChunks) {
  const std::vector<std::pair<const char*, void (ChunkedDownload::*)()>> stops = {
      {"pause", &ChunkedDownload::pause}, {"chunk files closed", &ChunkedDownload::closeChunkHandles}};
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    testing::LogCapture caseLogs;
    const std::string path = std::string("/paced-") + (stop == &ChunkedDownload::pause ? "pause" : "close") + ".bin";
    server.addRoute(path, LoopbackHttpServer::Route::pattern(kSize));
    server.setFault(path, Fault::pacedBody());
    auto download = engine(4, path);
    int64_t progressed = 0;
    auto subscription = download->progressed.connect([&](const int64_t& n) { progressed += n; });
    std::optional<Status> result;
    spawn(main, download->fetch(nullptr), [&](Status s) { result = s; });
    server.allowBytes(path, 40'000);
    ASSERT_TRUE(main.runUntilAdvancing([&] { return progressed >= 40'000; }));
    ((*download).*stop)();
    server.releasePacing(path);
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().code, kChunkErrorPaused) << result->error().message;
    EXPECT_FALSE(caseLogs.containsAt(LogLevel::ERROR, "Chunk"));
    const auto sizes = download->chunkSizesOnDisk();
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), int64_t{0}), 40'000);
    download->finish();
    download->removeChunkFiles();
  }
}

// A kill during "Merging 4 chunks" leaves chunk 0 grown by part of the
// others: the next run cuts it back, asks the server for nothing and merges
// the same bytes again.
TEST_F(ChunkedDownloadTest, AMergeCutShortByAKillIsMadeAgainFromTheSameChunks) {
  auto download = engine();
  const auto ranges = download->ranges();
  for (int i = 0; i < 4; ++i) {
    const auto& r = ranges[static_cast<size_t>(i)];
    std::string bytes = testing::patternBytes(r.first, r.length());
    // Chunk 0 as the merge left it: chunk 1 and a part of chunk 2 appended.
    if (i == 0) bytes += testing::patternBytes(ranges[1].first, ranges[1].length() + 1234);
    ASSERT_TRUE(writeFileAtomically(download->chunkPath(i), bytes).ok());
  }
  server.clearRequestLog();
  auto again = engine();
  ASSERT_TRUE(fetchAndMerge(*again).ok());
  EXPECT_TRUE(server.requestsFor("/file.bin").empty());
  auto bytes = readFile(target());
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == testing::patternBytes(0, kSize));
}

}  // namespace
}  // namespace voxlet
