#include "context/clipboard_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <fstream>
#include <cctype>

#include "platform/linux/qt_image_codec.h"
#include "support/log_capture.h"
#include "support/scripted_desktop.h"
#include "support/scratch_file_name.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

using testing::isScratchName;

std::string encodedImage(const char* format, QRgb color, int size = 16) {
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return bytes.toStdString();
}

QRgb firstPixel(const std::string& bytes) {
  return QImage::fromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))).pixel(0, 0);
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClipboardMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor.onClipboardChanged = [this](const ContextItemKind& kind) { reported.push_back(kind); };
  }

  void poll() { executor.advance(ClipboardMonitor::kPollInterval); }
  fs::path scratch() const { return runtime.path() / "voxlet"; }
  fs::path writeFile(const std::string& name, size_t size) {
    const fs::path path = files.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  testing::VirtualTimeExecutor executor;
  testing::TempHome home;
  testing::TempDir runtime;
  testing::TempDir files;
  testing::ScopedEnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  testing::ScriptedPasteboard pasteboard;
  QtImageCodec codec;
  ClipboardMonitor monitor{executor, pasteboard, codec};
  std::vector<ContextItemKind> reported;
};

TEST_F(ClipboardMonitorTest, ReportsNewTextOnlyAtThePollAfterACopy) {
  pasteboard.copyText("already there");
  monitor.start();
  poll();
  EXPECT_TRUE(reported.empty());

  pasteboard.copyText("already there");  // the same text copied again is a change
  executor.advance(ClipboardMonitor::kPollInterval - 1ms);
  EXPECT_TRUE(reported.empty());
  executor.advance(1ms);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], ContextItemKind::clipboardText("already there"));

  // Two copies within one interval are one change: the later content wins.
  pasteboard.copyText("first");
  pasteboard.copyText("second");
  poll();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1], ContextItemKind::clipboardText("second"));

  pasteboard.copyText("");
  poll();
  EXPECT_EQ(reported.size(), 2u);  // empty text is not reported

  monitor.stop();
  pasteboard.copyText("after stop");
  poll();
  EXPECT_EQ(reported.size(), 2u);
}

TEST_F(ClipboardMonitorTest, AChangeIsReadWithoutHoldingThePollsAndReportedOnceTheReadIsBack) {
  monitor.start();
  pasteboard.holdReads();
  pasteboard.copyText("slow to hand over");
  poll();
  poll();  // the polls go on meanwhile, and start no second read
  EXPECT_TRUE(reported.empty());
  pasteboard.finishReads();
  executor.runUntilIdle();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], ContextItemKind::clipboardText("slow to hand over"));

  // A read back after the monitor stopped belongs to no recording.
  pasteboard.holdReads();
  pasteboard.copyText("copied as the recording ended");
  poll();
  monitor.stop();
  pasteboard.finishReads();
  executor.runUntilIdle();
  EXPECT_EQ(reported.size(), 1u);
}

TEST_F(ClipboardMonitorTest, IgnoresChangesCarryingOurOwnMetadataType) {
  monitor.start();
  const fs::path file = writeFile("notes.txt", 10);
  PasteboardItem ours;
  ours.setString(pasteboard_types::plainText, "dictated text");
  ours.setString(VoxletPasteMetadata::pasteboardType(), R"({"s":"voxlet"})");
  ours.setData(pasteboard_types::png, encodedImage("png", qRgb(1, 2, 3)));
  ours.setFilePaths({file.string()});
  EXPECT_EQ(pasteboard.writeItems({ours}), PasteboardWrite::took);
  poll();
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(monitor.lastChangeCount(), pasteboard.changeCount());

  pasteboard.copyText("someone else's");
  poll();
  ASSERT_EQ(reported.size(), 1u);
}

// Given the clipboard's turn, no write of ours is a copy: not our text
// without its paste record, not the user's content a paste put back (nor
// the desktop's copy of it). What the user copies after is.
TEST_F(ClipboardMonitorTest, WithTheClipboardTurnNoWriteOfOursIsReported) {
  ClipboardTurn turn(executor);
  monitor.setClipboardTurn(&turn);
  monitor.start();
  pasteboard.copyText("our words, as a road that keeps no record writes them");
  turn.wroteOurText(pasteboard.changeCount(), "our words, as a road that keeps no record writes them");
  poll();
  pasteboard.copyText("the user copied this secret line");
  turn.gaveBack(pasteboard.changeCount(), pasteboard.items());
  poll();
  pasteboard.copyText("the user copied this secret line");  // the desktop keeps a copy
  poll();
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(monitor.lastChangeCount(), pasteboard.changeCount());

  pasteboard.copyText("copied while speaking");
  poll();
  EXPECT_EQ(reported, (std::vector<ContextItemKind>{ContextItemKind::clipboardText("copied while speaking")}));
}

TEST_F(ClipboardMonitorTest, ReportsCopiedFilesInOrderAndNothingElse) {
  monitor.start();
  const fs::path photo = writeFile("Photo.JPG", 10);
  const fs::path scan = writeFile("scan.tif", 10);
  const fs::path notes = writeFile("notes.txt", 10);
  PasteboardItem item;
  item.setFilePaths({photo.string(), scan.string(), notes.string()});
  item.setString(pasteboard_types::plainText, "file names as text");
  EXPECT_EQ(pasteboard.writeItems({item}), PasteboardWrite::took);
  poll();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0], ContextItemKind::image(photo));  // extension compared lower-cased
  EXPECT_EQ(reported[1], ContextItemKind::file(scan, true));  // "tif" is not an image extension
  EXPECT_EQ(reported[2], ContextItemKind::file(notes, true));
}

TEST_F(ClipboardMonitorTest, SmallFileFlagFollowsTheSize) {
  monitor.start();
  struct Case {
    fs::path path;
    bool small;
  };
  const std::vector<Case> cases = {
      {writeFile("exact.txt", 65'536), true},
      {writeFile("over.txt", 65'537), false},
      {files.path() / "vanished.txt", false},
      {files.path(), fileSize(files.path()).value() <= kSmallFileLimit},  // a folder: its own entry
  };
  for (const auto& c : cases) {
    reported.clear();
    pasteboard.copyFiles({c.path.string()});
    poll();
    ASSERT_EQ(reported.size(), 1u) << c.path;
    EXPECT_EQ(reported[0], ContextItemKind::file(c.path, c.small)) << c.path;
  }
}

TEST_F(ClipboardMonitorTest, ImageDataOver100BytesIsSavedAsAPrivateCopy) {
  monitor.start();
  testing::LogCapture logs;

  // 100 bytes is not a picture: the text beside it is reported.
  pasteboard.copy({{"image/png", std::string(100, 'p')}, {"text/plain", "caption"}});
  poll();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], ContextItemKind::clipboardText("caption"));
  EXPECT_FALSE(fs::exists(scratch()) && !fs::is_empty(scratch()));

  // 101 bytes that no codec reads are kept as they came, even with text beside.
  const std::string undecodable(101, 'p');
  pasteboard.copy({{"image/png", undecodable}, {"text/plain", "caption"}});
  poll();
  ASSERT_EQ(reported.size(), 2u);
  const auto* image = reported[1].asImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->path.parent_path(), scratch());
  EXPECT_TRUE(isScratchName(image->path.filename().string(), "voxlet-clip-"))
      << image->path;
  EXPECT_EQ(readAll(image->path), undecodable);
  struct stat info {};
  ASSERT_EQ(::stat(image->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(scratch().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(logs.contains("[App] ClipboardMonitor: saved image (101 bytes) to " + image->path.filename().string()));
}

TEST_F(ClipboardMonitorTest, TiffIsConvertedToPngAndPngWinsOverTiff) {
  monitor.start();
  const std::string tiff = encodedImage("tiff", qRgb(200, 10, 20));
  pasteboard.copy({{"image/tiff", tiff}});
  poll();
  ASSERT_EQ(reported.size(), 1u);
  const std::string saved = readAll(reported[0].asImage()->path);
  EXPECT_EQ(saved.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(firstPixel(saved), qRgb(200, 10, 20));

  // PNG data is taken first; TIFF is only the fallback.
  pasteboard.copy({{"image/tiff", tiff}, {"image/png", encodedImage("png", qRgb(0, 0, 255))}});
  poll();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(firstPixel(readAll(reported[1].asImage()->path)), qRgb(0, 0, 255));
}

TEST_F(ClipboardMonitorTest, AFailedImageWriteIsLoggedAndNotRetried) {
  // The scratch folder cannot be created where a file is in the way.
  std::ofstream(runtime.path() / "voxlet") << "in the way";
  testing::LogCapture logs;
  monitor.start();
  pasteboard.copy({{"image/png", encodedImage("png", qRgb(1, 2, 3))}, {"text/plain", "caption"}});
  poll();
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(logs.contains("[App] Failed to save clipboard image: "));
  poll();
  EXPECT_TRUE(reported.empty());
}

TEST_F(ClipboardMonitorTest, WithoutACallbackTheChangeIsStillConsumed) {
  monitor.onClipboardChanged = nullptr;
  monitor.start();
  pasteboard.copy({{"image/png", encodedImage("png", qRgb(1, 2, 3))}});
  poll();
  EXPECT_EQ(monitor.lastChangeCount(), pasteboard.changeCount());
  ASSERT_TRUE(fs::exists(scratch()));
  EXPECT_FALSE(fs::is_empty(scratch()));  // the picture is still saved
}

}  // namespace
}  // namespace voxlet
