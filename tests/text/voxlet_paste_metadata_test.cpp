#include "text/voxlet_paste_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/build_info.h"
#include "platform/files.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace voxlet {
namespace {

using testing::FakePasteboard;
using namespace std::chrono;

class PasteMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { setApplicationVersion("1.4.2"); }
  void TearDown() override { setApplicationVersion(std::string(kApplicationVersion)); }

  static VoxletPasteMetadata dictation(std::optional<double> d = 2.5) {
    return VoxletPasteMetadata::current(false, d, system_clock::time_point(milliseconds(1700000000123)));
  }

  FakePasteboard pasteboard;
};

TEST(PasteMetadataVersionTest, RecordsCarryTheProjectVersion) {
  // The one place the version is written: the project line of CMakeLists.txt.
  const std::string projectVersion = testing::projectVersion();
  ASSERT_FALSE(projectVersion.empty());

  const auto record = VoxletPasteMetadata::current(false, 1.0);
  EXPECT_EQ(record.v, projectVersion);
  EXPECT_NE(record.v, "?");
  FakePasteboard pasteboard;
  EXPECT_EQ(VoxletPasteMetadata::writeRich(pasteboard, {"text", "<p>text</p>", {}}, 2.0), PasteboardWrite::took);
  const auto written = VoxletPasteMetadata::fromJson(pasteboard.data(VoxletPasteMetadata::pasteboardType()).value_or(""));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->v, projectVersion);
}

TEST_F(PasteMetadataTest, HtmlFlavourEscapesTextAndEmbedsTheRecord) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"Tom & <Jerry>", "Tom &amp; &lt;Jerry&gt;"},
      {"already &lt; escaped", "already &amp;lt; escaped"},
      {"She said \"hi\" and it's fine", "She said \"hi\" and it's fine"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto record = dictation();
    EXPECT_EQ(VoxletPasteMetadata::writeText(pasteboard, c.text, record), PasteboardWrite::took);
    const auto json = *record.toJson();
    EXPECT_EQ(pasteboard.string(), c.text) << c.text;
    EXPECT_EQ(pasteboard.data(VoxletPasteMetadata::pasteboardType()), json) << c.text;
    EXPECT_EQ(pasteboard.data(pasteboard_types::html), "<span data-voxlet='" + json + "'>" + c.escaped + "</span>")
        << c.text;
    EXPECT_EQ(pasteboard.items().size(), 1u);
  }
}

TEST_F(PasteMetadataTest, RecordJsonKeysAndValues) {
  const auto transformation =
      nlohmann::json::parse(*VoxletPasteMetadata::current(true, std::nullopt).toJson());
  EXPECT_EQ(transformation.size(), 4u);
  EXPECT_FALSE(transformation.contains("d"));
  EXPECT_EQ(transformation["s"], "voxlet");
  EXPECT_EQ(transformation["v"], "1.4.2");
  EXPECT_EQ(transformation["t"], "x");
  EXPECT_TRUE(transformation["ts"].is_number_integer());

  const auto text = *dictation(2.5).toJson();
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact JSON";
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.size(), 5u);
  EXPECT_EQ(parsed["t"], "t");
  EXPECT_DOUBLE_EQ(parsed["d"].get<double>(), 2.5);
  EXPECT_EQ(parsed["ts"].get<std::int64_t>(), 1700000000123);
}

TEST_F(PasteMetadataTest, TimestampMillisecondsAreTruncated) {
  // 1,700,000,000.0019 s after the epoch.
  const auto at = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1700000000001900000)));
  EXPECT_EQ(VoxletPasteMetadata::current(false, std::nullopt, at).ts, 1700000000001);
  const auto before = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(-1500000)));
  EXPECT_EQ(VoxletPasteMetadata::current(false, std::nullopt, before).ts, -1) << "toward zero";
}

TEST_F(PasteMetadataTest, ApostropheAndAmpersandInTheRecordAreEscapedOnlyInTheAttribute) {
  setApplicationVersion("1.0 'beta' &lt;x");
  const auto record = dictation(std::nullopt);
  EXPECT_EQ(VoxletPasteMetadata::writeText(pasteboard, "hi", record), PasteboardWrite::took);
  const auto json = *pasteboard.data(VoxletPasteMetadata::pasteboardType());
  EXPECT_NE(json.find("1.0 'beta' &lt;x"), std::string::npos);
  const auto html = *pasteboard.data(pasteboard_types::html);
  EXPECT_NE(html.find("1.0 &#39;beta&#39; &amp;lt;x"), std::string::npos) << html;
  EXPECT_EQ(html.find("'beta'"), std::string::npos);
}

TEST_F(PasteMetadataTest, WithoutRecordOrWithUnencodableRecordOnlyPlainTextRemains) {
  PasteboardItem old;
  old.setString(pasteboard_types::html, "<b>old</b>");
  old.setData("application/x-other", "x");
  EXPECT_EQ(pasteboard.writeItems({old}), PasteboardWrite::took);

  EXPECT_EQ(VoxletPasteMetadata::writeText(pasteboard, "plain", std::nullopt), PasteboardWrite::took);
  EXPECT_EQ(pasteboard.types(), std::vector<std::string>{"text/plain"});

  EXPECT_EQ(VoxletPasteMetadata::writeText(pasteboard, "nan", dictation(std::nan(""))), PasteboardWrite::took);
  EXPECT_EQ(pasteboard.types(), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(pasteboard.string(), "nan");
}

TEST_F(PasteMetadataTest, DecodingReadsRequiredKeysAndIgnoresSource) {
  auto decoded = VoxletPasteMetadata::fromJson(R"({"s":"other","v":"2","ts":5,"t":"x"})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->s, "voxlet");
  EXPECT_EQ(decoded->ts, 5);
  EXPECT_FALSE(decoded->d.has_value());

  const auto record = dictation(1.25);
  EXPECT_EQ(*VoxletPasteMetadata::fromJson(*record.toJson()), record);

  for (const char* bad : {"", "[]", R"({"v":"2","t":"x"})", R"({"v":"2","ts":"5","t":"x"})",
                          R"({"v":"2","ts":5,"t":"x","d":"long"})", "{not json"}) {
    EXPECT_FALSE(VoxletPasteMetadata::fromJson(bad).ok()) << bad;
  }
}

TEST_F(PasteMetadataTest, RichWriteSkipsUnreadableImagesAndWrapsHtmlInADiv) {
  testing::TempDir dir;
  const std::string png("\x89PNG\r\n\x1a\nrest-of-image", 20);
  const auto good = dir.path() / "shot.png";
  ASSERT_TRUE(writeFileAtomically(good, png, 0600).ok());
  const auto notPng = dir.path() / "note.txt";
  ASSERT_TRUE(writeFileAtomically(notPng, "text", 0600).ok());

  RichPasteContent content{"plain <b>", "<b>bold</b>", {}};
  EXPECT_EQ(VoxletPasteMetadata::writeRich(pasteboard, content, 3.0), PasteboardWrite::took);
  ASSERT_EQ(pasteboard.items().size(), 1u);
  const auto html = *pasteboard.data(pasteboard_types::html);
  const auto json = *pasteboard.data(VoxletPasteMetadata::pasteboardType());
  EXPECT_EQ(html, "<div data-voxlet='" + json + "'><b>bold</b></div>");
  EXPECT_EQ(nlohmann::json::parse(json)["d"].get<double>(), 3.0);
  EXPECT_EQ(pasteboard.string(), "plain <b>");

  content.imageURLs = {(dir.path() / "missing.png").string(), "file://" + good.string(), notPng.string()};
  EXPECT_EQ(VoxletPasteMetadata::writeRich(pasteboard, content, std::nullopt), PasteboardWrite::took);
  const auto items = pasteboard.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].hasType(pasteboard_types::plainText));
  EXPECT_EQ(items[1].data(pasteboard_types::png), png);
  EXPECT_EQ(pasteboard.writes, 2) << "one write per call";
}

TEST(PasteboardItemTest, FilePathsRoundTripThroughUriList) {
  PasteboardItem item;
  item.setFilePaths({"/tmp/a b.png", "/tmp/ü%.txt"});
  EXPECT_EQ(*item.data(pasteboard_types::fileUrls), "file:///tmp/a%20b.png\r\nfile:///tmp/%C3%BC%25.txt\r\n");
  EXPECT_EQ(item.filePaths(), (std::vector<std::string>{"/tmp/a b.png", "/tmp/ü%.txt"}));

  PasteboardItem foreign;
  foreign.setData(pasteboard_types::fileUrls,
                  "# comment\nfile://localhost/etc/hosts\nhttp://x/y\nfile:///bad%zz\nfile:///ok\n");
  EXPECT_EQ(foreign.filePaths(), (std::vector<std::string>{"/etc/hosts", "/ok"}));
}

}  // namespace
}  // namespace voxlet
