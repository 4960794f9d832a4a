#include "models/archive_extractor.h"
#include "models/speaker_embedding_download_service.h"

#include "download_test_fixture.h"
#include "support/model_archive_fixtures.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::HostileMember;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;

const std::string kSpeakerPath = "/macos/models/speaker-embedding.tar.gz";

std::string glinerArchive() {
  return testing::makeModelArchive({{"gliner2/encoder.mlpackage/model.bin", "weights"},
                                    {"gliner2/tokenizer.json", "{}"}});
}

class ArchiveExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(models); }
  Status extract(const std::string& bytes) {
    EXPECT_TRUE(writeFileAtomically(archive, bytes).ok());
    return extractModelArchive(archive, models, "gliner2");
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(models)) out.push_back(fs::relative(e.path(), models).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir;
  fs::path models = dir.path() / "models";
  fs::path archive = dir.path() / "a.tar.gz";
};

TEST_F(ArchiveExtractorTest, UnpacksIntoPlaceAndReplacesAnOldFolder) {
  fs::create_directories(models / "gliner2");
  ASSERT_TRUE(writeFileAtomically(models / "gliner2" / "stale.txt", "old").ok());
  ASSERT_TRUE(extract(glinerArchive()).ok());
  EXPECT_EQ(readFile(models / "gliner2" / "encoder.mlpackage" / "model.bin").valueOr(""), "weights");
  EXPECT_FALSE(fs::exists(models / "gliner2" / "stale.txt"));
  for (const auto& e : fs::directory_iterator(models)) EXPECT_EQ(e.path().filename(), "gliner2") << "no temporary folder left";
}

TEST_F(ArchiveExtractorTest, RefusesCorruptAndHostileArchivesWithoutTouchingAnything) {
  fs::create_directories(models / "gliner2");
  ASSERT_TRUE(writeFileAtomically(models / "gliner2" / "encoder.mlpackage", "current").ok());
  struct Case {
    std::string name;
    std::string bytes;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not an archive", "<html><body>404</body></html>", kArchiveTarFailed, "tar extraction failed (exit 2)"},
      {"parent path", testing::makeHostileArchive("gliner2", HostileMember::parentPath, "gliner2/../../escaped.txt"),
       kArchiveUnsafeMember, "Archive refused: unsafe member \"gliner2/../../escaped.txt\""},
      {"absolute path", testing::makeHostileArchive("gliner2", HostileMember::absolutePath, (dir.path() / "abs.txt").string()),
       kArchiveUnsafeMember, ""},
      {"symlink", testing::makeHostileArchive("gliner2", HostileMember::symlink, "gliner2/link"), kArchiveUnsafeMember, ""},
      {"hard link", testing::makeHostileArchive("gliner2", HostileMember::hardlink, "gliner2/hard", "gliner2/ok.txt"),
       kArchiveUnsafeMember, ""},
      {"wrong top folder", testing::makeModelArchive({{"other/encoder.mlpackage", "x"}}), kArchiveTopFolderMissing,
       "Model files not found after extraction"},
  };
  const auto before = entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = extract(c.bytes);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, c.code) << status.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(status.error().message, c.message);
    }
    EXPECT_EQ(entries(), before);
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped.txt"));
  }
}

class SpeakerEmbeddingDownloadTest : public DownloadFixture {
 protected:
  SpeakerEmbeddingDownloadService service{main, sessions, defaults};
};

TEST_F(SpeakerEmbeddingDownloadTest, DownloadsAndUnpacksThePackage) {
  server.addRoute(kSpeakerPath, Route::bytes(testing::makeModelArchive(
                                     {{"speaker-embedding/SpeakerEmbedding.mlpackage/weights.bin", "w"}})));
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  EXPECT_TRUE(model_layout::isSpeakerEmbeddingModelPresent());
  EXPECT_FALSE(exists(model_layout::speakerEmbeddingArchive()));
  EXPECT_DOUBLE_EQ(service.progress.get(), 1.0);
  EXPECT_TRUE(logs.contains("[Audio] [SpeakerEmbed] Model downloaded and ready"));

  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SpeakerEmbeddingDownloadTest, ErrorPagesNeverBecomeTheArchive) {
  struct Case {
    std::string name;
    Route route;
    std::optional<Fault> fault;
    std::string message;
    bool archiveLeft;
  };
  const std::vector<Case> cases = {
      {"404", Route::bytes("x"), Fault::httpStatus(404), "HTTP 404", false},
      {"HTML page with 200", Route::bytes("<html>maintenance</html>", "text/html"), std::nullopt,
       "Failed to extract speaker embedding model", true},
      {"archive without the package",
       Route::bytes(testing::makeModelArchive({{"speaker-embedding/other.bin", "x"}})), std::nullopt,
       "Failed to extract speaker embedding model", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.addRoute(kSpeakerPath, c.route);
    if (c.fault) {
      server.setFault(kSpeakerPath, *c.fault);
    } else {
      server.clearFault(kSpeakerPath);
    }
    Status status = run(service.downloadIfNeeded());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(service.error.get(), c.message);
    EXPECT_FALSE(service.isDownloading.get());
    EXPECT_TRUE(logs.contains("[Audio] [SpeakerEmbed] Download failed: " + c.message));
    EXPECT_FALSE(model_layout::isSpeakerEmbeddingModelPresent());
    EXPECT_EQ(exists(model_layout::speakerEmbeddingArchive()), c.archiveLeft);
    std::error_code ignored;
    fs::remove(model_layout::speakerEmbeddingArchive(), ignored);
  }
}

// Without an archive host set by the user nothing is fetched from anywhere.
class ArchiveHostNotSetTest : public DownloadFixture {
 protected:
  ArchiveHostNotSetTest() {
    defaults.remove(kModelArchiveBaseURLKey);
    server.addRoute(kSpeakerPath, Route::bytes(testing::makeModelArchive(
                                       {{"speaker-embedding/SpeakerEmbedding.mlpackage/weights.bin", "w"}})));
  }
  void expectRefusal(const Status& status) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kModelArchiveHostNotSet);
    EXPECT_NE(status.error().message.find("\"modelArchiveBaseURL\""), std::string::npos) << status.error().message;
    EXPECT_NE(status.error().message.find(UserDefaults::defaultFile().string()), std::string::npos);
  }
};

TEST_F(ArchiveHostNotSetTest, TheArchiveIsNotDownloaded) {
  EXPECT_EQ(modelArchiveBaseURL(defaults), "");
  SpeakerEmbeddingDownloadService speakers(main, sessions, defaults);
  const Status speakerStatus = run(speakers.downloadIfNeeded());
  expectRefusal(speakerStatus);
  EXPECT_EQ(speakers.error.get(), speakerStatus.error().message);

  main.runUntilIdle();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(exists(model_layout::speakerEmbeddingArchive()));
}

}  // namespace
}  // namespace voxlet
