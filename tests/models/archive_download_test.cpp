#include "models/archive_extractor.h"
#include "models/speaker_embedding_download_service.h"

#include "download_test_fixture.h"
#include "support/model_archive_fixtures.h"
#include "support/safetensors_writer.h"
#include "support/speaker_encoder_generator.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::HostileMember;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;

const std::string kSpeakerPath = "/voxlet/speaker-embedding/resolve/main/SpeakerEmbedding.mlpackage/model.safetensors";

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
  static std::string weights(int channels = 4) {
    testing::TempDir source;
    testing::SpeakerEncoderShape shape;
    shape.channels = channels;
    EXPECT_TRUE(testing::writeSpeakerEncoderPackage(source.path(), shape).ok());
    return readFile(source.path() / "model.safetensors").valueOr("");
  }
  static fs::path package() { return model_layout::speakerEmbeddingDirectory() / "SpeakerEmbedding.mlpackage"; }
  // The ranges asked for: the probe's first, then the chunks' (in parallel, so sorted).
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requestsFor(kSpeakerPath)) out.push_back(r.range().value_or("none"));
    if (out.size() > 1) std::sort(out.begin() + 1, out.end(), [](const std::string& a, const std::string& b) {
      return std::stoll(a.substr(6)) < std::stoll(b.substr(6));
    });
    return out;
  }
  // The four chunk ranges of a file of `size` bytes, each starting `skip` bytes in.
  static std::vector<std::string> chunkRanges(int64_t size, int64_t skip = 0) {
    std::vector<std::string> out{"bytes=0-0"};
    for (const auto& r : cutRanges(size, 4))
      out.push_back("bytes=" + std::to_string(r.first + skip) + "-" + std::to_string(r.last));
    return out;
  }

  SpeakerEmbeddingDownloadService service{main, sessions, defaults};
};

TEST_F(SpeakerEmbeddingDownloadTest, FetchesExactlyTheWeightsFileFromTheHubAndPlacesThePackage) {
  const std::string bytes = weights();
  server.addRoute(kSpeakerPath, Route::bytes(bytes));
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  EXPECT_EQ(speakerEmbeddingModelURL(defaults), server.url(kSpeakerPath));
  EXPECT_TRUE(model_layout::isSpeakerEmbeddingModelPresent());
  EXPECT_EQ(readFile(package() / "model.safetensors").valueOr(""), bytes);
  // Nothing else in the package; the hidden folder is gone.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(package())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"model.safetensors"});
  EXPECT_FALSE(exists(service.partialPackage()));
  // The size first, then four ranges.
  const int64_t size = static_cast<int64_t>(bytes.size());
  EXPECT_EQ(ranges(), chunkRanges(size));
  EXPECT_EQ(service.totalBytes.get(), size);
  EXPECT_DOUBLE_EQ(service.progress.get(), 1.0);
  EXPECT_FALSE(service.isDownloading.get());
  EXPECT_TRUE(logs.contains("[Audio] [SpeakerEmbed] Downloading model..."));
  EXPECT_TRUE(logs.contains("[Audio] [SpeakerEmbed] Model downloaded and ready"));

  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SpeakerEmbeddingDownloadTest, AnInterruptedDownloadResumesItsChunksAndANewSizeStartsAfresh) {
  const std::string bytes = weights();
  server.addRoute(kSpeakerPath, Route::bytes(bytes));
  // The probe's one byte passes; every chunk breaks off after 1000 bytes.
  server.setFault(kSpeakerPath, Fault::dropAfter(1000).times(5));
  ASSERT_FALSE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  EXPECT_FALSE(model_layout::isSpeakerEmbeddingModelPresent());
  EXPECT_TRUE(exists(service.partialPackage()));

  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  EXPECT_EQ(readFile(package() / "model.safetensors").valueOr(""), bytes);
  EXPECT_EQ(ranges(), chunkRanges(static_cast<int64_t>(bytes.size()), 1000));

  // Chunks of one size are never stitched to a file of another.
  fs::remove_all(package());
  const std::string wider = weights(8);
  server.setFault(kSpeakerPath, Fault::dropAfter(1000).times(5));
  ASSERT_FALSE(run(service.downloadIfNeeded()).ok());
  server.addRoute(kSpeakerPath, Route::bytes(wider));
  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  EXPECT_EQ(readFile(package() / "model.safetensors").valueOr(""), wider);
  EXPECT_EQ(ranges(), chunkRanges(static_cast<int64_t>(wider.size())));
}

TEST_F(SpeakerEmbeddingDownloadTest, WrongAnswersNeverBecomeThePackage) {
  struct Case {
    std::string name;
    Route route;
    std::optional<Fault> fault;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {"404", Route::bytes("x"), Fault::httpStatus(404), "HTTP 404", kUrlErrorBadServerResponse},
      {"no byte ranges", Route::bytes(weights()), Fault::ignoringRange(),
       "The model server did not answer a byte-range request (HTTP 200)", SpeakerEmbeddingDownloadService::kNoByteRanges},
      {"HTML page", Route::bytes(std::string(5000, '<'), "text/html"), std::nullopt,
       "Downloaded speaker embedding model is not usable: ", SpeakerEmbeddingDownloadService::kModelNotUsable},
      {"another safetensors file", Route::bytes([] {
         testing::TempDir dir;
         EXPECT_TRUE(testing::writeSafetensors(dir.path() / "x.safetensors", {{"a", {1000}, std::vector<float>(1000)}}).ok());
         return readFile(dir.path() / "x.safetensors").valueOr("");
       }()),
       std::nullopt, "Downloaded speaker embedding model is not usable: not a speaker encoder weight file",
       SpeakerEmbeddingDownloadService::kModelNotUsable},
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
    main.runUntilIdle();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message.rfind(c.message, 0), 0u) << status.error().message;
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(service.error.get(), status.error().message);
    EXPECT_FALSE(service.isDownloading.get());
    EXPECT_TRUE(logs.contains("[Audio] [SpeakerEmbed] Download failed: " + status.error().message));
    EXPECT_FALSE(model_layout::isSpeakerEmbeddingModelPresent());
    // A complete but wrong file is not kept for a resume.
    EXPECT_FALSE(exists(service.partialPackage() / "model.safetensors"));
  }
}

}  // namespace
}  // namespace voxlet
