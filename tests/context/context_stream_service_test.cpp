#include "context/context_stream_service.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <fstream>

#include "context/scratch_file.h"
#include "platform/linux/qt_image_codec.h"
#include "platform/utf8.h"
#include "support/held_executor.h"
#include "support/log_capture.h"
#include "support/scripted_desktop.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

std::string pngBytes(QRgb color) {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "png");
  return bytes.toStdString();
}

class ContextStreamServiceTest : public ::testing::Test {
 protected:
  ContextItem item(std::string id, ContextItemKind kind, bool done = true) {
    return ContextItem{std::move(id), std::move(kind), executor.now(), done};
  }
  ContextItem placeholder(int index) { return item("audio-" + std::to_string(index), ContextItemKind::audio(), false); }
  void capture(ContextItemKind kind) { testing::runTask(executor, service.handleCapture(std::move(kind))); }
  fs::path writeFile(const std::string& name, const std::string& bytes) {
    const fs::path path = files.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& i : service.items.get()) out.push_back(i.id);
    return out;
  }

  testing::VirtualTimeExecutor executor;
  testing::TempHome home;
  testing::TempDir runtime;
  testing::TempDir files;
  testing::TempDir screenshots;
  testing::ScopedEnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  testing::ScriptedPasteboard pasteboard;
  QtImageCodec codec;
  ContextStreamService service{executor, pasteboard, codec, [this] {
                                 return std::make_unique<ScreenshotMonitor>(executor, screenshots.path(), &executor);
                               }};
};

TEST_F(ContextStreamServiceTest, AllDoneOnceTheRecordingStoppedAndEveryItemIsFilled) {
  int allDoneCalls = 0;
  service.onAllDone = [&] { ++allDoneCalls; };

  service.appendItem(placeholder(0));
  service.appendItem(placeholder(1));
  service.fillItem("audio-0", "hello");  // before the stop: never all done
  EXPECT_FALSE(service.allDone.get());

  service.markRecordingStopped();
  EXPECT_FALSE(service.allDone.get());
  service.removeItem("audio-1");  // removing the last open one runs no check
  EXPECT_FALSE(service.allDone.get());
  service.appendItem(placeholder(2));
  service.fillItem("audio-2", "");
  EXPECT_TRUE(service.allDone.get());
  EXPECT_EQ(allDoneCalls, 1);
  service.fillItem("audio-2", "again");
  EXPECT_EQ(allDoneCalls, 1);

  ASSERT_EQ(service.items.get().size(), 2u);
  EXPECT_EQ(service.items.get()[0].kind, ContextItemKind::audio("hello"));
  EXPECT_TRUE(service.items.get()[0].done);

  testing::LogCapture logs;
  service.fillItem("audio-9", "x");
  EXPECT_TRUE(logs.contains("[App] ContextStream: no item with id=audio-9 to fill"));

  // An empty list is done at once.
  ContextStreamService empty(executor, pasteboard, codec);
  bool called = false;
  empty.onAllDone = [&] { called = true; };
  empty.markRecordingStopped();
  EXPECT_TRUE(empty.allDone.get());
  EXPECT_TRUE(called);
}

TEST_F(ContextStreamServiceTest, CapturedItemsAndDuplicateImages) {
  testing::LogCapture logs;
  capture(ContextItemKind::image("/tmp/a.png"));
  EXPECT_TRUE(service.hasNonTextItems.get());
  executor.advance(1s);
  capture(ContextItemKind::clipboardText("abc"));  // not an image: no duplicate test
  executor.advance(1s);
  capture(ContextItemKind::image("/tmp/b.png"));  // 2 s after the first image
  EXPECT_TRUE(logs.contains("[App] ContextStream: skipping duplicate image"));
  executor.advance(2s);
  capture(ContextItemKind::image("/tmp/c.png"));  // 4 s after it
  capture(ContextItemKind::file("/tmp/n.txt", true));

  EXPECT_EQ(ids(), (std::vector<std::string>{"c25", "upe", ContextItem::shortId("file:///tmp/c.png"),
                                             ContextItem::shortId("file:///tmp/n.txt")}));
  EXPECT_TRUE(logs.contains("[App] Context item captured: image(file:///tmp/a.png) id=c25"));
  EXPECT_TRUE(logs.contains("[App] Context item captured: clipboardText(3 bytes) id=upe"));
  for (const auto& i : service.items.get()) EXPECT_TRUE(i.done);
}

TEST_F(ContextStreamServiceTest, RemovingItemsKeepsOrderAndRecomputesTheNonTextFlag) {
  capture(ContextItemKind::clipboardText("same"));
  service.appendItem(item("audio-0", ContextItemKind::audio("spoken")));
  capture(ContextItemKind::clipboardText("same"));
  service.appendItem(item("audio-1", ContextItemKind::audio("")));
  service.appendItem(placeholder(2));
  const std::string same = ContextItem::shortId("same");
  EXPECT_EQ(ids(), (std::vector<std::string>{same, "audio-0", same, "audio-1", "audio-2"}));

  service.removeEmptyAudioItems();
  EXPECT_EQ(ids(), (std::vector<std::string>{same, "audio-0", same}));
  service.removeItem(same);  // both copies go
  EXPECT_EQ(ids(), (std::vector<std::string>{"audio-0"}));
  EXPECT_FALSE(service.hasNonTextItems.get());
  EXPECT_FALSE(ContextStreamService::containsNonAudioItems(service.items.get()));
}

// A recording keeps at most kCapturedBytesLimit of what was captured: an
// item past it is left out, logged with what and why, said through the
// notice and the callback; its scratch copy goes. Deleting an item frees
// its share.
TEST_F(ContextStreamServiceTest, ARecordingKeepsABoundedTotalAndSaysWhatWasLeftOut) {
  testing::LogCapture logs;
  std::vector<std::string> told;
  service.onItemLeftOut = [&](const std::string& said) { told.push_back(said); };
  service.startCapture();
  const std::string twenty(20 * 1024 * 1024, 'a');
  capture(ContextItemKind::clipboardText(twenty));
  const fs::path copy = writeScratchFile(kClipboardScratchPrefix, std::string(14 * 1024 * 1024, 'p')).value();
  executor.advance(5s);
  capture(ContextItemKind::image(copy));
  EXPECT_EQ(ids(), (std::vector<std::string>{ContextItem::shortId(twenty)}));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(logs.contains("ContextStream: left out image("));
  EXPECT_TRUE(logs.contains("(14680064 bytes): a recording keeps at most 32 MB of copied content, and 20971520 "
                            "bytes were kept already"));
  const std::string said = "1 copied item was left out: a recording keeps at most 32 MB of what you copy";
  EXPECT_EQ(service.leftOutNotice.get(), said);
  EXPECT_EQ(told, (std::vector<std::string>{said}));

  capture(ContextItemKind::clipboardText(std::string(13 * 1024 * 1024, 'b')));
  EXPECT_EQ(service.leftOutNotice.get(),
            "2 copied items were left out: a recording keeps at most 32 MB of what you copy");
  capture(ContextItemKind::clipboardText("small"));  // what still fits is kept
  EXPECT_EQ(service.items.get().size(), 2u);
  EXPECT_EQ(service.capturedBytes(), twenty.size() + 5);

  service.removeItem(ContextItem::shortId(twenty));
  capture(ContextItemKind::clipboardText(std::string(30 * 1024 * 1024, 'c')));
  EXPECT_EQ(service.items.get().size(), 2u);
  EXPECT_EQ(told.size(), 2u);

  service.startCapture();  // the next recording starts with nothing kept and nothing said
  EXPECT_EQ(service.leftOutNotice.get(), std::nullopt);
  EXPECT_EQ(service.capturedBytes(), 0u);
}

// Scratch copies go once nothing refers to them: an item deleted, a
// recording that ended without a paste, a service gone. Those a paste may
// name (the list was rendered) stay for a day and are swept at a later
// capture; nothing else in the folder is touched.
TEST_F(ContextStreamServiceTest, ScratchCopiesGoWhenNothingRefersToThem) {
  const auto scratchCopy = [](std::string_view prefix) {
    return writeScratchFile(prefix, pngBytes(qRgb(1, 2, 3))).value();
  };
  {
    ContextStreamService stream(executor, pasteboard, codec, [this] {
      return std::make_unique<ScreenshotMonitor>(executor, screenshots.path(), &executor);
    });
    stream.startCapture();
    const fs::path deleted = scratchCopy(kClipboardScratchPrefix);
    const fs::path kept = scratchCopy(kScreenshotScratchPrefix);
    testing::runTask(executor, stream.handleCapture(ContextItemKind::image(deleted)));
    executor.advance(5s);
    testing::runTask(executor, stream.handleCapture(ContextItemKind::image(kept)));
    stream.removeItem(stream.items.get().front().id);
    EXPECT_FALSE(fs::exists(deleted));
    EXPECT_TRUE(fs::exists(kept));
    stream.stop();
    // The recording ended without a paste: nothing names it.
    EXPECT_TRUE(fs::exists(kept));
    stream.startCapture();
    EXPECT_FALSE(fs::exists(kept));
  }
  const fs::path unpasted = scratchCopy(kClipboardScratchPrefix);
  const fs::path pasted = scratchCopy(kClipboardScratchPrefix);
  {
    ContextStreamService gone(executor, pasteboard, codec, [this] {
      return std::make_unique<ScreenshotMonitor>(executor, screenshots.path(), &executor);
    });
    gone.startCapture();
    testing::runTask(executor, gone.handleCapture(ContextItemKind::image(unpasted)));
  }
  EXPECT_FALSE(fs::exists(unpasted));
  {
    ContextStreamService named(executor, pasteboard, codec, [this] {
      return std::make_unique<ScreenshotMonitor>(executor, screenshots.path(), &executor);
    });
    named.startCapture();
    testing::runTask(executor, named.handleCapture(ContextItemKind::image(pasted)));
    const RenderedContext rendered = testing::runTask(executor, named.render(named.items.get(), true));
    EXPECT_EQ(rendered.pngs->count(pasted.string()), 1u);
    rendered.copies->keep();  // a paste naming it took
  }
  EXPECT_TRUE(fs::exists(pasted));  // a paste may name it

  // A day later the next capture sweeps it; the user's own files stay.
  const fs::path mine = runtime.path() / "voxlet" / "notes.png";
  std::ofstream(mine) << "mine";
  const auto dayAgo = fs::file_time_type::clock::now() - kScratchKeepTime - std::chrono::minutes(1);
  fs::last_write_time(pasted, dayAgo);
  fs::last_write_time(mine, dayAgo);
  const fs::path fresh = scratchCopy(kClipboardScratchPrefix);
  service.startCapture();
  EXPECT_FALSE(fs::exists(pasted));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(fresh));
}

// A scratch copy that no item names goes on every road where it became no
// item, or its item no paste: a picture skipped as a duplicate, a capture
// whose stream ended while its context event ran, a capture that came after
// the stream's end, an export rendered but never put on the clipboard. What
// an item still names stays.
TEST_F(ContextStreamServiceTest, AScratchCopyNoItemNamesGoesOnEveryRoad) {
  const auto scratchCopy = [] { return writeScratchFile(kClipboardScratchPrefix, pngBytes(qRgb(4, 5, 6))).value(); };
  const auto makeStream = [this] {
    return std::make_unique<ContextStreamService>(executor, pasteboard, codec, [this] {
      return std::make_unique<ScreenshotMonitor>(executor, screenshots.path(), &executor);
    });
  };

  {
    SCOPED_TRACE("a duplicate");
    auto stream = makeStream();
    stream->startCapture();
    const fs::path first = scratchCopy();
    const fs::path second = scratchCopy();
    testing::runTask(executor, stream->handleCapture(ContextItemKind::image(first)));
    executor.advance(1500ms);
    testing::runTask(executor, stream->handleCapture(ContextItemKind::image(second)));
    ASSERT_EQ(stream->items.get().size(), 1u);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    // The same file reported twice is still named by its item.
    testing::runTask(executor, stream->handleCapture(ContextItemKind::image(first)));
    EXPECT_TRUE(fs::exists(first));
    stream->stop();
  }
  {
    SCOPED_TRACE("the stream ended during the context event");
    auto stream = makeStream();
    stream->startCapture();
    stream->onContextEvent = [this]() -> Task<void> { co_await sleepFor(executor, 1s); };
    const fs::path copy = scratchCopy();
    spawn(executor, stream->handleCapture(ContextItemKind::image(copy)));
    executor.runUntilIdle();
    stream.reset();
    executor.advance(1s);
    EXPECT_FALSE(fs::exists(copy));
  }
  {
    SCOPED_TRACE("a capture after the stream's end");
    auto stream = makeStream();
    stream->startCapture();
    const fs::path copy = scratchCopy();
    spawn(executor, stream->handleCapture(ContextItemKind::image(copy)));
    stream.reset();  // before the capture ran
    executor.runUntilIdle();
    EXPECT_FALSE(fs::exists(copy));
  }
  {
    SCOPED_TRACE("an export that never went on the clipboard");
    auto stream = makeStream();
    stream->startCapture();
    const fs::path copy = scratchCopy();
    testing::runTask(executor, stream->handleCapture(ContextItemKind::image(copy)));
    {
      const RenderedContext rendered = testing::runTask(executor, stream->render(stream->items.get(), true));
      EXPECT_TRUE(fs::exists(copy));  // the delivery still holds it
    }
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(stream->items.get().empty());
  }
}

TEST_F(ContextStreamServiceTest, TheContextEventIsAwaitedBeforeTheItemIsAppended) {
  std::vector<std::string> order;
  auto subscription = service.items.subscribe([&](const auto& list) { order.push_back("items " + std::to_string(list.size())); });
  service.onContextEvent = [&]() -> Task<void> {
    order.push_back("event");
    co_await sleepFor(executor, 1s);
    order.push_back("event done");
  };
  spawn(executor, service.handleCapture(ContextItemKind::clipboardText("x")));
  executor.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"event"}));
  executor.advance(1s);
  EXPECT_EQ(order, (std::vector<std::string>{"event", "event done", "items 1"}));
}

TEST_F(ContextStreamServiceTest, ACaptureOutlivingItsServiceIsDropped) {
  auto doomed = std::make_unique<ContextStreamService>(executor, pasteboard, codec);
  bool resumed = false;
  doomed->onContextEvent = [&]() -> Task<void> {
    co_await sleepFor(executor, 1s);
    resumed = true;
  };
  spawn(executor, doomed->handleCapture(ContextItemKind::clipboardText("x")));
  executor.runUntilIdle();
  doomed.reset();
  executor.advance(1s);
  EXPECT_TRUE(resumed);  // the callback finished; the item went nowhere
}

TEST_F(ContextStreamServiceTest, CaptureRunsBothMonitorsUntilStopped) {
  pasteboard.copyText("before the recording");
  service.startCapture();
  ASSERT_NE(service.screenshotMonitor(), nullptr);

  pasteboard.copyText("copied while speaking");
  executor.advance(ClipboardMonitor::kPollInterval);
  executor.runUntilIdle();
  ASSERT_EQ(service.items.get().size(), 1u);
  EXPECT_EQ(service.items.get()[0].id, ContextItem::shortId("copied while speaking"));

  const fs::path shot = screenshots.path() / "Screenshot 1.png";
  std::ofstream(shot, std::ios::binary) << std::string(300, 's');
  fs::last_write_time(shot, std::chrono::file_clock::from_sys(
                                std::chrono::time_point_cast<std::chrono::system_clock::duration>(executor.now())));
  executor.advance(ScreenshotMonitor::kScanInterval);
  executor.runUntilIdle();
  ASSERT_EQ(service.items.get().size(), 2u);
  const auto* image = service.items.get()[1].kind.asImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->path.parent_path(), runtime.path() / "voxlet");

  service.stop();
  EXPECT_EQ(service.screenshotMonitor(), nullptr);
  pasteboard.copyText("after the recording");
  executor.advance(1s);
  EXPECT_EQ(service.items.get().size(), 2u);

  // A new capture starts from an empty list.
  service.markRecordingStopped();
  service.startCapture();
  EXPECT_TRUE(service.items.get().empty());
  EXPECT_FALSE(service.allDone.get());
  EXPECT_FALSE(service.recordingStopped());
  service.stop();
}

TEST_F(ContextStreamServiceTest, ScreenshotsFoundOnTheQueueThreadReachTheMainThread) {
  ContextStreamService threaded(executor, pasteboard, codec, [this] {
    return std::make_unique<ScreenshotMonitor>(executor, screenshots.path());
  });
  threaded.startCapture();
  const fs::path shot = screenshots.path() / "shot.png";
  std::ofstream(shot, std::ios::binary) << std::string(300, 's');
  fs::last_write_time(shot, std::chrono::file_clock::from_sys(
                                std::chrono::time_point_cast<std::chrono::system_clock::duration>(executor.now())));
  executor.advance(ScreenshotMonitor::kScanInterval);
  EXPECT_TRUE(executor.runUntil([&] { return threaded.items.get().size() == 1; }));
  threaded.stop();
}

// The worked example: speech, an image, copied text and a file.
class ContextExportTest : public ContextStreamServiceTest {
 protected:
  void SetUp() override {
    imagePath = files.path() / "shot.png";  // not written: linked, not embedded
    notesPath = writeFile("notes.txt", "note body");
    list = {item("audio-0", ContextItemKind::audio("Look at this")), item("k3x", ContextItemKind::image(imagePath)),
            item("x1y", ContextItemKind::clipboardText("a < b")), item("q7z", ContextItemKind::file(notesPath, true))};
  }
  fs::path imagePath;
  fs::path notesPath;
  std::vector<ContextItem> list;
};

TEST_F(ContextExportTest, ThreeExportsOfTheWorkedExample) {
  const std::string image = imagePath.string();
  const std::string notes = notesPath.string();
  const std::string imageUrl = "file://" + image;
  const std::string notesUrl = "file://" + notes;

  const ContextExport plain = service.exportText(list);
  const std::string plainText = "Look at this [img:k3x] a < b [file:q7z]\n\n\u00A7sources:\n[img:k3x] " + image +
                                ".\n[file:q7z] " + notes + ".";
  EXPECT_EQ(plain, (ContextExport{plainText, plainText, {}}));

  const ContextExport rich = service.exportHTML(list);
  EXPECT_EQ(rich.text, "Look at this\n[img:k3x]\na < b\n[file:q7z]\n\n\u00A7sources:\n[img:k3x]: " + image +
                           ".\n[file:q7z]: " + notes + ".");
  EXPECT_EQ(rich.html, "Look at this <img src=\"" + imageUrl +
                           "\" alt=\"[img:k3x]\" style=\"max-width:400px;\"> "
                           "<span style=\"background:#f0f0f0;padding:0 2px;border-radius:2px;\">a &lt; b</span> "
                           "<a href=\"" + notesUrl + "\">notes.txt</a>"
                           "<br><br><small>sources:<br>[img:k3x]: " + image + "<br>[file:q7z]: " + notes +
                           "<br></small>");
  EXPECT_EQ(rich.imageURLs, (std::vector<fs::path>{imagePath}));

  const ContextExport inlined = service.exportInlineHTML(list);
  EXPECT_EQ(inlined.text, "Look at this [img:1] a < b note body");
  EXPECT_EQ(inlined.html, "Look at this <img src=\"" + imageUrl +
                              "\" style=\"max-width:400px;\"> a &lt; b <pre>note body</pre>");
  EXPECT_EQ(inlined.imageURLs, (std::vector<fs::path>{imagePath}));

  for (const auto& empty : {service.exportText({}), service.exportHTML({}), service.exportInlineHTML({})}) {
    EXPECT_EQ(empty, ContextExport{});
  }
}

TEST_F(ContextExportTest, ImagesAreEmbeddedAsPngAndUnreadableOnesLinkedWithALogLine) {
  const fs::path real = writeFile("real.png", pngBytes(qRgb(1, 2, 3)));
  const fs::path corrupt = writeFile("corrupt.png", std::string(500, '\x89'));
  const std::vector<ContextItem> images = {item("aaa", ContextItemKind::image(real)),
                                           item("bbb", ContextItemKind::image(corrupt))};
  testing::LogCapture logs;
  const ContextExport rich = service.exportHTML(images);
  const std::string embedded = "data:image/png;base64," + base64Encode(*codec.pngFromFile(real));
  EXPECT_EQ(rich.html.substr(0, rich.html.find(' ')), "<img");
  EXPECT_NE(rich.html.find("<img src=\"" + embedded + "\" alt=\"[img:aaa]\""), std::string::npos);
  EXPECT_NE(rich.html.find("<img src=\"file://" + corrupt.string() + "\" alt=\"[img:bbb]\""), std::string::npos);
  EXPECT_TRUE(logs.contains("[App] ContextStream: cannot read image corrupt.png, linking it instead"));

  const ContextExport inlined = service.exportInlineHTML(images);
  EXPECT_EQ(inlined.text, "[img:1] [img:2]");  // numbered by position, whatever the ids
  EXPECT_EQ(inlined.html, "<img src=\"" + embedded + "\" style=\"max-width:400px;\"> <img src=\"file://" +
                              corrupt.string() + "\" style=\"max-width:400px;\">");
}

// A paste waits for its own exports only: they are handed over before the
// full export (what the copy left afterwards holds) is made on the worker,
// which then gives the same export as on its own, from the same image bytes.
TEST_F(ContextExportTest, APastesExportsComeBeforeTheFullOne) {
  const fs::path real = writeFile("real.png", pngBytes(qRgb(1, 2, 3)));
  list[1] = item("k3x", ContextItemKind::image(real));
  testing::HeldExecutor worker;
  ContextStreamService stream(executor, pasteboard, codec, {}, &worker);
  std::optional<RenderedContext> rendered;
  spawn(executor, stream.render(list, true), [&](RenderedContext r) { rendered = std::move(r); });
  executor.runUntilIdle();
  ASSERT_EQ(worker.held.size(), 1u);
  auto pasteExports = std::move(worker.held.front());
  worker.held.clear();
  pasteExports();
  executor.runUntilIdle();
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->inlineHtml, service.exportInlineHTML(list));
  EXPECT_EQ(rendered->plain, service.exportText(list).text);
  ASSERT_TRUE(rendered->fullLater);
  EXPECT_FALSE(rendered->fullLater->isResolved());
  ASSERT_EQ(rendered->pngs->count(real.string()), 1u);

  EXPECT_EQ(worker.runAll(), 1u);
  const ContextExport full = testing::runTask(executor, [](Completion<ContextExport> later) -> Task<ContextExport> {
    co_return co_await later;
  }(*rendered->fullLater));
  EXPECT_EQ(full, service.exportHTML(list));
  EXPECT_NE(full.html.find(base64Encode(*rendered->pngs->at(real.string()))), std::string::npos);
}

// A captured picture is read on the worker when it is captured: the paste
// after the recording has it at hand, even if its file went meanwhile.
TEST_F(ContextExportTest, ACapturedPictureIsReadAtItsCapture) {
  testing::HeldExecutor worker;
  ContextStreamService stream(executor, pasteboard, codec, {}, &worker);
  const fs::path shot = writeFile("captured.png", pngBytes(qRgb(4, 5, 6)));
  testing::runTask(executor, stream.handleCapture(ContextItemKind::image(shot)));
  worker.runAll();
  fs::remove(shot);
  std::optional<RenderedContext> rendered;
  spawn(executor, stream.render(stream.items.get(), true), [&](RenderedContext r) { rendered = std::move(r); });
  executor.runUntilIdle();
  worker.runAll();
  executor.runUntilIdle();
  ASSERT_TRUE(rendered);
  ASSERT_EQ(rendered->pngs->count(shot.string()), 1u);
  EXPECT_NE(rendered->inlineHtml.html.find("<img src=\"data:image/png;base64," +
                                           base64Encode(*rendered->pngs->at(shot.string()))),
            std::string::npos);
}

TEST_F(ContextExportTest, InlineFilesAreTheirTextOnlyWhenSmallAndUtf8) {
  const fs::path large = writeFile("large.txt", std::string(65'537, 'x'));
  const fs::path binary = writeFile("pic.bin", "\xff\xfe\x00\x01");
  const std::vector<ContextItem> list = {
      item("a", ContextItemKind::file(notesPath, true)),
      item("b", ContextItemKind::file(large, false)),
      item("c", ContextItemKind::file(binary, true)),
      item("d", ContextItemKind::file(files.path(), true)),  // a folder
  };
  const ContextExport inlined = service.exportInlineHTML(list);
  EXPECT_EQ(inlined.text, "note body " + large.string() + " " + binary.string() + " " + files.path().string());
  EXPECT_EQ(inlined.html, "<pre>note body</pre> <a href=\"file://" + large.string() + "\">large.txt</a> <a href=\"file://" +
                              binary.string() + "\">pic.bin</a> <a href=\"file://" + files.path().string() + "\">" +
                              files.path().filename().string() + "</a>");
}

TEST_F(ContextExportTest, DoubleBlanksCollapseOnlyInTheInlineExport) {
  const std::vector<ContextItem> list = {item("audio-0", ContextItemKind::audio("ends ")),
                                         item("abc", ContextItemKind::clipboardText("   starts"))};
  EXPECT_EQ(service.exportText(list).text, "ends     starts");
  EXPECT_EQ(service.exportHTML(list).text, "ends     starts");
  // One left-to-right pass: five blanks become three.
  EXPECT_EQ(service.exportInlineHTML(list).text, "ends   starts");
}

TEST_F(ContextExportTest, FileNamesCannotInjectMarkup) {
  const fs::path hostile = writeFile("x\" onerror=\"alert(1)<b>.txt", "body");
  const fs::path hostileImage = files.path() / "y\"><script>.png";
  const std::vector<ContextItem> list = {item("aaa", ContextItemKind::file(hostile, false)),
                                         item("bbb", ContextItemKind::image(hostileImage))};
  for (const auto& html : {service.exportHTML(list).html, service.exportInlineHTML(list).html}) {
    EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    // The quote stays inside the link text, where it is harmless.
    EXPECT_NE(html.find("<a href=\"file://" + files.path().string() +
                        "/x%22%20onerror%3D%22alert%281%29%3Cb%3E.txt\">x\" onerror=\"alert(1)&lt;b&gt;.txt</a>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("file://" + files.path().string() + "/y%22%3E%3Cscript%3E.png\""), std::string::npos) << html;
  }
}

TEST(ContextExportHelpersTest, Base64AndUtf8) {
  const std::vector<std::pair<std::string, std::string>> base64 = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : base64) EXPECT_EQ(base64Encode(in), out) << in;

  const std::vector<std::pair<std::string, bool>> utf8 = {
      {"plain", true}, {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true}, {"\xC3", false},
      {"\xC0\xAF", false} /* overlong */, {"\xED\xA0\x80", false} /* surrogate */,
      {"\xF4\x90\x80\x80", false} /* past U+10FFFF */, {"\xFF", false}};
  for (const auto& [in, valid] : utf8) EXPECT_EQ(isValidUtf8(in), valid) << in;
  EXPECT_EQ(escapeHtmlAttribute("a&\"'<>"), "a&amp;&quot;&#39;&lt;&gt;");
  EXPECT_EQ(escapeHtmlText("a&\"'<>"), "a&amp;\"'&lt;&gt;");
}

}  // namespace
}  // namespace voxlet
