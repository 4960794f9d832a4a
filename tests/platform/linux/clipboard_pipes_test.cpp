#include "platform/linux/desktop/clipboard_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

// The other end of a pipe: an application that writes until we close ours.
class EndlessWriter {
 public:
  explicit EndlessWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~EndlessWriter() { thread_.join(); }
  size_t written() const { return written_.load(); }

 private:
  void run() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::string chunk(1 << 16, 'x');
    while (true) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written_ += static_cast<size_t>(n);
    }
    ::close(fd_);
  }

  int fd_;
  std::atomic<size_t> written_{0};
  std::thread thread_;
};

bool neverServing(int fd, std::chrono::milliseconds left) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(left.count()));
  return true;
}

TEST(ClipboardPipesTest, AReadOfContentThatNeverEndsFailsWithinItsCapAndDeadline) {
  struct Case {
    const char* name;
    bool devZero;  // a source that never pauses: no empty moment to look at the clock in
    std::chrono::milliseconds deadline;
    size_t cap;
  };
  const Case cases[] = {
      {"a pipe writer that never stops, over the cap", false, 1h, size_t{1} << 20},
      {"data that never pauses, past the deadline", true, 20ms, size_t{256} << 20},
      {"data that never pauses, over the cap", true, 1h, size_t{1} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> bytes;
    if (c.devZero) {
      const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto budget = ClipboardReadBudget::startingNow(c.deadline, c.cap);
      bytes = readToEndAndClose(fd, budget, neverServing);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      size_t written = 0;
      {
        EndlessWriter writer(fds[1]);
        auto budget = ClipboardReadBudget::startingNow(c.deadline, c.cap);
        bytes = readToEndAndClose(fds[0], budget, neverServing);
        written = writer.written();
      }
      // Closing our end stopped the writer: it got no further than the cap
      // and what the pipe holds.
      EXPECT_LE(written, c.cap + (size_t{1} << 20));
    }
    EXPECT_EQ(bytes, std::nullopt);
  }
}

// The types of one clipboard read share one budget: what one took, the next
// has no more; a type that does not fit is left out whole, and its bytes
// count too.
TEST(ClipboardPipesTest, TheTypesOfOneReadShareOneBudget) {
  struct Step {
    size_t size;
    bool kept;
    size_t leftAfter;
  };
  const std::vector<Step> steps = {
      {300000, true, 1000000 - 300000},
      {600000, true, 100000},
      {200000, false, 0},  // more than is left
      {10, false, 0},      // nothing is left
  };
  auto budget = ClipboardReadBudget::startingNow(1h, 1000000);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.size);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string content(step.size, 'a');
    std::thread writer([&] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      (void)!::write(fds[1], content.data(), content.size());
      ::close(fds[1]);
    });
    auto bytes = readToEndAndClose(fds[0], budget, neverServing);
    writer.join();
    EXPECT_EQ(bytes.has_value(), step.kept);
    if (step.kept) {
      EXPECT_EQ(bytes, content);
    }
    EXPECT_EQ(budget.bytesLeft, step.leftAfter);
  }
}

TEST(ClipboardPipesTest, ReadsOffTheAwaitingThreadAndComesBackToIt) {
  testing::VirtualTimeExecutor main;
  ClipboardPipes pipes;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EndlessWriter writer(fds[1]);
  auto read = [&]() -> Task<std::pair<std::optional<std::string>, bool>> {
    auto budget = ClipboardReadBudget::startingNow(1h, size_t{1} << 20);
    auto bytes = co_await pipes.read(fds[0], budget);
    co_return std::pair{std::move(bytes), main.runsTasksOnCurrentThread()};
  };
  const auto [bytes, onMain] = testing::runTask(main, read());
  EXPECT_EQ(bytes, std::nullopt);
  EXPECT_TRUE(onMain);
}

// A reader that never reads, one that goes away, and an owner that shuts
// down: the write thread ends with a failure either way, the callback has
// run by then, and the reader's pipe is closed.
// Bytes in pieces (an export with its wrapper) go out piece after piece, in
// order, without being joined first; larger than a pipe holds.
TEST(ClipboardPipesTest, AWriteServesItsPiecesInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ClipboardPipes pipes;
  const auto middle = std::make_shared<const std::string>(size_t{1} << 20, 'm');
  const PasteboardBytes bytes = PasteboardBytes::joining({"<head>", middle, "", "<tail>"});
  std::promise<bool> done;
  auto result = done.get_future();
  pipes.write(fds[1], bytes, 20s, [&](bool ok) { done.set_value(ok); });
  std::string read;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(read, "<head>" + *middle + "<tail>");
  EXPECT_EQ(bytes.pieces()[1], middle);  // shared, not copied into one buffer
}

TEST(ClipboardPipesTest, AWriteEndsAtItsDeadlineOrTheOwnersEnd) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool readerCloses;
    bool ownerEnds;
  };
  const Case cases[] = {
      {"a reader that never reads", 20ms, false, false},
      {"a reader that closes its end", 1h, true, false},
      {"the owner shuts down meanwhile", 1h, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto pipes = std::make_unique<ClipboardPipes>();
    std::promise<bool> done;
    auto result = done.get_future();
    std::atomic<bool> called{false};
    pipes->write(fds[1], std::make_shared<const std::string>(size_t{4} << 20, 'z'), c.limit, [&](bool ok) {
      called = true;
      done.set_value(ok);
    });
    if (c.readerCloses) ::close(fds[0]);
    if (c.ownerEnds) {
      pipes.reset();
      EXPECT_TRUE(called.load());
    }
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    if (pipes) {
      pipes.reset();  // joins the finished thread
    }
    if (!c.readerCloses) {
      // The write end is closed: what the pipe holds, then the end.
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      }
      EXPECT_EQ(n, 0);
      ::close(fds[0]);
    }
  }
}

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Many readers that never read one byte: a few writes run, the rest are
// refused at once (their pipes closed), and no thread is made per request.
TEST(ClipboardPipesTest, WritesPastTheBoundAreRefusedWithoutAThreadEach) {
  constexpr size_t kRequests = 300;
  const auto payload = std::make_shared<const std::string>(99000, 'p');  // more than a pipe holds
  const size_t threadsBefore = threadCount();
  auto pipes = std::make_unique<ClipboardPipes>();
  std::vector<int> readEnds;
  std::atomic<size_t> failed{0};
  for (size_t i = 0; i < kRequests; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnds.push_back(fds[0]);
    pipes->write(fds[1], payload, 1h, [&](bool ok) { failed += ok ? 0 : 1; });
  }
  EXPECT_EQ(pipes->running(), ClipboardPipes::kMaxWrites);
  EXPECT_EQ(failed.load(), kRequests - ClipboardPipes::kMaxWrites);
  EXPECT_LE(threadCount(), threadsBefore + 1);
  // A refused reader sees the end at once, with nothing before it.
  char byte;
  EXPECT_EQ(::read(readEnds.back(), &byte, 1), 0);
  // The payload is shared, not copied per request.
  EXPECT_LE(payload.use_count(), static_cast<long>(1 + ClipboardPipes::kMaxWrites));

  pipes.reset();
  EXPECT_EQ(failed.load(), kRequests);
  for (int fd : readEnds) ::close(fd);
}

}  // namespace
}  // namespace voxlet
