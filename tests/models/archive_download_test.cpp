#include "models/archive_extractor.h"
#include "models/speaker_embedding_download_service.h"
#include "platform/ml/safetensors.h"

#include "download_test_fixture.h"
#include "support/model_archive_fixtures.h"
#include "support/safetensors_writer.h"
#include "support/speaker_encoder_generator.h"
#include "support/wespeaker_checkpoint_writer.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::HostileMember;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;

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
  // The hub files of a small model: its package's weights as WeSpeaker publishes them.
  static testing::WeSpeakerFiles published(int channels = 4) {
    testing::TempDir source;
    testing::SpeakerEncoderShape shape;
    shape.channels = channels;
    EXPECT_TRUE(testing::writeSpeakerEncoderPackage(source.path(), shape).ok());
    auto files = testing::weSpeakerFilesFromPackage(source.path());
    EXPECT_TRUE(files.ok());
    return files.ok() ? *files : testing::WeSpeakerFiles{};
  }
  void serve(const testing::WeSpeakerFiles& files) {
    server.addRoute(kCheckpointPath, Route::bytes(files.checkpoint()));
    server.addRoute(kConfigPath, Route::bytes(files.config, "text/plain"));
  }
  static fs::path package() { return model_layout::speakerEmbeddingDirectory() / "SpeakerEmbedding.mlpackage"; }
  // The ranges asked for: the size probe's (a HEAD, no range) first, then the chunks' (in parallel, so sorted).
  std::vector<std::string> ranges(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requestsFor(path)) out.push_back(r.range().value_or("none"));
    if (out.size() > 1) std::sort(out.begin() + 1, out.end(), [](const std::string& a, const std::string& b) {
      return std::stoll(a.substr(6)) < std::stoll(b.substr(6));
    });
    return out;
  }
  // The chunk ranges of a file of `size` bytes (four, or one below 4 KB), each starting `skip` bytes in.
  static std::vector<std::string> chunkRanges(int64_t size, int64_t skip = 0) {
    std::vector<std::string> out{"none"};
    for (const auto& r : cutRanges(size, size < 4096 ? 1 : 4))
      out.push_back("bytes=" + std::to_string(r.first + skip) + "-" + std::to_string(r.last));
    return out;
  }
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The converted weights hold exactly the package's tensors the checkpoint was made from.
  static void expectWeightsOf(const testing::WeSpeakerFiles& files) {
    auto converted = SafetensorsFile::open(package() / "model.safetensors");
    ASSERT_TRUE(converted.ok()) << converted.error().message;
    size_t kept = 0;
    for (const auto& tensor : files.tensors) {
      const TensorView* view = (*converted)->find(tensor.name);
      if (tensor.name.starts_with("projection.") || tensor.name.ends_with(".num_batches_tracked")) {
        EXPECT_EQ(view, nullptr) << tensor.name;
        continue;
      }
      ASSERT_NE(view, nullptr) << tensor.name;
      EXPECT_EQ(view->shape, tensor.shape) << tensor.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->bytes.data()), view->bytes.size()), tensor.data)
          << tensor.name;
      ++kept;
    }
    EXPECT_EQ((*converted)->tensors().size(), kept);
    EXPECT_EQ((*converted)->metadata().at("frontend"), "kaldi-fbank-cmn");
  }

  static constexpr const char* kCheckpointPath = "/Wespeaker/wespeaker-voxceleb-resnet34/resolve/main/avg_model.pt";
  static constexpr const char* kConfigPath = "/Wespeaker/wespeaker-voxceleb-resnet34/resolve/main/config.yaml";
  SpeakerEmbeddingDownloadService service{main, sessions, defaults};
};

TEST_F(SpeakerEmbeddingDownloadTest, FetchesThePublishedCheckpointAndConvertsItIntoThePackage) {
  const auto files = published();
  serve(files);
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  EXPECT_EQ(speakerEmbeddingCheckpointURL(defaults, "avg_model.pt"), server.url(kCheckpointPath));
  EXPECT_TRUE(model_layout::isSpeakerEmbeddingModelPresent());
  expectWeightsOf(files);
  // Only the package is left: no download, no hidden folder.
  EXPECT_EQ(entries(package()), std::vector<std::string>{"model.safetensors"});
  EXPECT_EQ(entries(model_layout::speakerEmbeddingDirectory()), std::vector<std::string>{"SpeakerEmbedding.mlpackage"});
  // Each file's size first, then its ranges.
  const auto checkpointSize = static_cast<int64_t>(files.checkpoint().size());
  EXPECT_EQ(ranges(kConfigPath), chunkRanges(static_cast<int64_t>(files.config.size())));
  EXPECT_EQ(ranges(kCheckpointPath), chunkRanges(checkpointSize));
  EXPECT_EQ(service.totalBytes.get(), checkpointSize + static_cast<int64_t>(files.config.size()));
  EXPECT_DOUBLE_EQ(service.progress.get(), 1.0);
  EXPECT_FALSE(service.isDownloading.get());
  EXPECT_TRUE(logs.contains("[Audio] [SpeakerEmbed] Downloading model..."));
  EXPECT_TRUE(logs.contains("[Audio] [SpeakerEmbed] Model downloaded and ready"));

  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SpeakerEmbeddingDownloadTest, AnInterruptedDownloadResumesItsChunksAndANewSizeStartsAfresh) {
  const auto files = published();
  serve(files);
  const auto checkpointSize = static_cast<int64_t>(files.checkpoint().size());
  // The size probe passes; every chunk breaks off after 1000 bytes.
  server.setFault(kCheckpointPath, Fault::dropAfter(1000).times(5));
  ASSERT_FALSE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  EXPECT_FALSE(model_layout::isSpeakerEmbeddingModelPresent());
  EXPECT_TRUE(exists(service.partialPackage() / "config.yaml"));

  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  expectWeightsOf(files);
  EXPECT_TRUE(ranges(kConfigPath).empty()) << "the complete configuration is kept";
  EXPECT_EQ(ranges(kCheckpointPath), chunkRanges(checkpointSize, 1000));

  // Chunks of one size are never stitched to a file of another.
  fs::remove_all(package());
  const auto wider = published(8);
  server.setFault(kCheckpointPath, Fault::dropAfter(1000).times(5));
  ASSERT_FALSE(run(service.downloadIfNeeded()).ok());
  serve(wider);
  server.clearRequestLog();
  ASSERT_TRUE(run(service.downloadIfNeeded()).ok());
  main.runUntilIdle();
  expectWeightsOf(wider);
  EXPECT_EQ(ranges(kCheckpointPath), chunkRanges(static_cast<int64_t>(wider.checkpoint().size())));
}

TEST_F(SpeakerEmbeddingDownloadTest, WrongAnswersNeverBecomeThePackage) {
  const auto files = published();
  auto twoEmbeddingLayers = files;
  twoEmbeddingLayers.tensors.push_back({"seg_2.weight", "FloatStorage", {256, 256}, std::string(256 * 256 * 4, '\0')});
  auto otherModel = files;
  otherModel.config.replace(otherModel.config.find("model: ResNet34"), 15, "model: ResNet50");
  struct Case {
    std::string name;
    Route checkpoint;
    std::string config;
    std::optional<Fault> fault;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {"404", Route::bytes("x"), files.config, Fault::httpStatus(404), "Cannot download avg_model.pt: HTTP 404",
       kChunkErrorRefused},
      {"no byte ranges", Route::bytes(files.checkpoint()), files.config, Fault::ignoringRange(),
       "Cannot download avg_model.pt: The server ignored the byte range (HTTP 200)", kChunkErrorRefused},
      {"HTML page", Route::bytes(std::string(5000, '<'), "text/html"), files.config, std::nullopt,
       "Cannot convert the speaker embedding checkpoint: ", SpeakerEmbeddingDownloadService::kModelNotUsable},
      {"second embedding layer", Route::bytes(twoEmbeddingLayers.checkpoint()), files.config, std::nullopt,
       "Cannot convert the speaker embedding checkpoint: The checkpoint holds an unexpected tensor seg_2.weight",
       SpeakerEmbeddingDownloadService::kModelNotUsable},
      {"another network", Route::bytes(files.checkpoint()), otherModel.config, std::nullopt,
       "Cannot convert the speaker embedding checkpoint: config.yaml: \"model\" is ResNet50, which this runtime does "
       "not support",
       SpeakerEmbeddingDownloadService::kModelNotUsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(service.partialPackage());
    server.addRoute(kCheckpointPath, c.checkpoint);
    server.addRoute(kConfigPath, Route::bytes(c.config, "text/plain"));
    if (c.fault) {
      server.setFault(kCheckpointPath, *c.fault);
    } else {
      server.clearFault(kCheckpointPath);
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
    // A complete but wrong download is not kept for a resume.
    EXPECT_FALSE(exists(service.partialPackage() / "avg_model.pt"));
  }
}

}  // namespace
}  // namespace voxlet
