// The model pipeline over a loopback hub with the real converters: WeSpeaker's
// and Parakeet's checkpoints of small generated models, fetched in ranges,
// resumed, guarded against stitching, converted as a stage of their own.

#include "models/model_pipeline.h"

#include <fstream>
#include <sstream>

#include "crash_snapshot.h"
#include "download_test_fixture.h"
#include "models/nemo/archive_reading.h"
#include "models/nemo/parakeet_nemo_converter.h"
#include "models/nemo/torch_pickle.h"
#include "models/wespeaker_checkpoint_converter.h"
#include "platform/async/serial_queue.h"
#include "support/closed_loopback_port.h"
#include "support/nemo_checkpoint_writer.h"
#include "support/parakeet_model_generator.h"
#include "support/speaker_encoder_generator.h"
#include "support/wespeaker_checkpoint_writer.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using Fault = LoopbackHttpServer::Fault;
using Route = LoopbackHttpServer::Route;
using Stage = ModelPipelineStage;

constexpr const char* kConfigPath = "/ws/config.yaml";
constexpr const char* kCheckpointPath = "/ws/avg_model.pt";
constexpr const char* kNemoPath = "/nemo/model.nemo";

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

testing::WeSpeakerFiles speakerFiles(int channels = 4) {
  testing::TempDir source;
  testing::SpeakerEncoderShape shape;
  shape.channels = channels;
  EXPECT_TRUE(testing::writeSpeakerEncoderPackage(source.path(), shape).ok());
  auto files = testing::weSpeakerFilesFromPackage(source.path());
  EXPECT_TRUE(files.ok());
  return files.ok() ? *files : testing::WeSpeakerFiles{};
}

class ModelPipelineTest : public DownloadFixture {
 protected:
  ModelPipelineTest() {
    speaker = speakerFiles();
    serveSpeaker(speaker);
  }

  void serveSpeaker(const testing::WeSpeakerFiles& files, const std::string& etag = "\"v1\"") {
    auto checkpoint = Route::bytes(files.checkpoint());
    checkpoint.etag = etag;
    server.addRoute(kCheckpointPath, checkpoint);
    server.addRoute(kConfigPath, Route::bytes(files.config, "text/plain"));
  }

  fs::path models() const { return model_layout::modelsDirectory(); }

  ModelPipelinePlan speakerPlan() const {
    ModelPipelinePlan plan;
    plan.model = "speaker embedding";
    plan.files = {{"config.yaml", server.url(kConfigPath), "", 0}, {"avg_model.pt", server.url(kCheckpointPath), "", 0}};
    plan.staging = models() / "speaker.download";
    plan.target = models() / "speaker" / "SpeakerEmbedding.mlpackage";
    plan.singleRangeBelow = 4096;
    plan.log = ChunkLogStyle{LogCategory::Audio, "[Pipeline] ", false, false, false, false};
    plan.convert = [](const fs::path& staging, const fs::path& target, const std::function<void(double)>&) {
      (void)ensureDirectory(target.parent_path());
      return convertWeSpeakerCheckpoint(staging, target);
    };
    plan.isContentError = [](const Error& e) {
      return e.code == kWeSpeakerCheckpointRefused || e.code == kTorchPickleRefused || e.code == kArchiveRefused;
    };
    return plan;
  }

  // A generated Parakeet model's .nemo, served; returns its bytes.
  std::string serveNemo() {
    const fs::path scratch = home.path() / "scratch";
    fs::create_directories(scratch);
    testing::ParakeetModelShape shape;
    shape.ftype = 1;
    EXPECT_TRUE(testing::writeParakeetModel(scratch / "generated.bin", shape));
    testing::NemoWriteOptions options;
    options.halfStorages = false;
    EXPECT_TRUE(testing::writeParakeetNemo(scratch / "generated.bin", scratch / "model.nemo", options));
    std::string bytes = bytesOf(scratch / "model.nemo");
    server.addRoute(kNemoPath, Route::bytes(bytes));
    return bytes;
  }

  ModelPipelinePlan parakeetPlan() const {
    ModelPipelinePlan plan;
    plan.model = "Parakeet";
    plan.files = {{"model.nemo", server.url(kNemoPath), "", 0}};
    plan.staging = models() / "parakeet.download";
    plan.target = models() / "parakeet" / "parakeet.bin";
    plan.singleRangeBelow = 0;
    plan.log = ChunkLogStyle{LogCategory::Whisper, "[Pipeline] ", false, false, false, false};
    plan.convert = [](const fs::path& staging, const fs::path& target, const std::function<void(double)>& progress) {
      ParakeetConversionOptions options;
      options.progress = progress;
      (void)ensureDirectory(target.parent_path());
      return convertParakeetNemo(staging / "model.nemo", target, options);
    };
    plan.isContentError = isCheckpointContentError;
    return plan;
  }

  Status runPlan(ModelPipelinePlan plan) { return run(pipeline.run(std::move(plan))); }

  // model.safetensors of the package converted from `files`.
  std::string convertedWeights(const testing::WeSpeakerFiles& files) const {
    const fs::path folder = home.path() / "expected";
    fs::remove_all(folder);
    fs::create_directories(folder / "in");
    EXPECT_TRUE(writeFileAtomically(folder / "in" / "avg_model.pt", files.checkpoint()).ok());
    EXPECT_TRUE(writeFileAtomically(folder / "in" / "config.yaml", files.config).ok());
    EXPECT_TRUE(convertWeSpeakerCheckpoint(folder / "in", folder / "SpeakerEmbedding.mlpackage").ok());
    return bytesOf(folder / "SpeakerEmbedding.mlpackage" / "model.safetensors");
  }

  int64_t bytesSent(const std::string& path) const {
    int64_t sum = 0;
    for (const auto& r : server.requestsFor(path)) sum += r.bodyBytesSent;
    return sum;
  }
  // Everything in `folder`, hidden entries included.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t stagedBytes(const ModelPipelinePlan& plan, const std::string& name) const {
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += chunkFileSize(model_layout::chunkFile(plan.staging / name, i));
    return sum;
  }

  testing::WeSpeakerFiles speaker;
  SerialQueue files{"test.model-pipeline"};
  ModelPipeline pipeline{main, sessions, files};
};

TEST_F(ModelPipelineTest, StagesComeInOrderAndOnlyTheConvertedModelIsLeft) {
  struct Case {
    std::string name;
    bool parakeet;
  };
  for (const Case& c : {Case{"WeSpeaker", false}, Case{"Parakeet", true}}) {
    SCOPED_TRACE(c.name);
    const std::string nemo = c.parakeet ? serveNemo() : "";
    const ModelPipelinePlan plan = c.parakeet ? parakeetPlan() : speakerPlan();
    const int64_t total = c.parakeet ? static_cast<int64_t>(nemo.size())
                                     : static_cast<int64_t>(speaker.checkpoint().size() + speaker.config.size());
    std::vector<ModelPipelineProgress> seen;
    auto subscription = pipeline.progress.subscribe([&](const ModelPipelineProgress& p) { seen.push_back(p); });
    const Status status = runPlan(plan);
    ASSERT_TRUE(status.ok()) << status.error().message;
    main.runUntilIdle();

    std::vector<Stage> stages;
    for (const auto& p : seen)
      if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::downloading, Stage::converting, Stage::finished}));
    int64_t lastBytes = 0;
    double lastFraction = -1.0;
    bool sawConversionFraction = false;
    for (const auto& p : seen) {
      if (p.stage == Stage::downloading) {
        EXPECT_GE(p.downloadedBytes, lastBytes) << "bytes never go back";
        lastBytes = p.downloadedBytes;
        if (p.totalBytes > 0) {
          EXPECT_EQ(p.totalBytes, total);
        }
      }
      if (p.stage == Stage::converting) {
        EXPECT_EQ(p.downloadedBytes, total) << "every byte is in before the conversion starts";
        EXPECT_GE(p.fraction(), lastFraction);
        lastFraction = p.fraction();
        sawConversionFraction |= p.conversionFraction > 0;
      }
    }
    EXPECT_EQ(sawConversionFraction, c.parakeet) << "only the Parakeet converter tells its progress";
    EXPECT_EQ(seen.back().error, "");
    EXPECT_EQ(stageTitle(Stage::downloading), "Downloading");
    EXPECT_EQ(stageTitle(Stage::converting), "Converting");

    EXPECT_TRUE(fs::exists(plan.target));
    EXPECT_FALSE(fs::exists(plan.staging)) << "the checkpoint goes once it is converted";
    for (const auto& name : entries(plan.target.parent_path()))
      EXPECT_EQ(name, plan.target.filename().string()) << "no temporary left beside the model";
  }
}

TEST_F(ModelPipelineTest, ACutDownloadResumesFromItsChunks) {
  const std::string nemo = serveNemo();
  const auto plan = parakeetPlan();
  // The HEAD, then one range cut off.
  server.setFault(kNemoPath, Fault::dropAfter(30'000).times(2));
  Status status = runPlan(plan);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("Cannot download model.nemo: ", 0), 0u) << status.error().message;
  EXPECT_EQ(pipeline.progress.get().stage, Stage::failed);
  EXPECT_EQ(pipeline.progress.get().error, status.error().message);
  EXPECT_FALSE(fs::exists(plan.target));
  const int64_t onDisk = stagedBytes(plan, "model.nemo");
  ASSERT_GT(onDisk, 0);

  server.clearFault(kNemoPath);
  server.clearRequestLog();
  status = runPlan(plan);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(bytesSent(kNemoPath), static_cast<int64_t>(nemo.size()) - onDisk) << "only the missing bytes are fetched";
  const fs::path expected = home.path() / "scratch" / "expected.bin";
  ASSERT_TRUE(convertParakeetNemo(home.path() / "scratch" / "model.nemo", expected).ok());
  EXPECT_TRUE(bytesOf(plan.target) == bytesOf(expected));
  EXPECT_FALSE(fs::exists(plan.staging));
}

// A partial file is resumed only against the very file its chunks were cut
// from: another size or another ETag upstream starts the file over.
TEST_F(ModelPipelineTest, APartialFileIsNeverStitchedToAChangedUpstreamFile) {
  struct Case {
    std::string name;
    int channels;      // of the model served after the cut
    std::string etag;  // of its checkpoint
    bool startsOver;
  };
  const std::vector<Case> cases = {
      {"same file", 4, "\"v1\"", false},
      {"another size", 8, "\"v2\"", true},
      {"same size, another ETag", 4, "\"v2\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = speakerPlan();
    fs::remove_all(plan.staging);
    fs::remove_all(plan.target);
    serveSpeaker(speaker);
    server.setFault(kCheckpointPath, Fault::dropAfter(1'000).times(5));
    ASSERT_FALSE(runPlan(plan).ok());
    server.clearFault(kCheckpointPath);
    const int64_t onDisk = stagedBytes(plan, "avg_model.pt");
    ASSERT_GT(onDisk, 0);

    const auto changed = c.channels == 4 ? speaker : speakerFiles(c.channels);
    serveSpeaker(changed, c.etag);
    server.clearRequestLog();
    testing::LogCapture caseLogs;
    const Status status = runPlan(plan);
    ASSERT_TRUE(status.ok()) << status.error().message;
    const auto size = static_cast<int64_t>(changed.checkpoint().size());
    EXPECT_EQ(bytesSent(kCheckpointPath), c.startsOver ? size : size - onDisk);
    EXPECT_EQ(caseLogs.contains("[Pipeline] avg_model.pt changed on the server"), c.startsOver);
    // The package is the conversion of the file now upstream, whole.
    EXPECT_TRUE(bytesOf(plan.target / "model.safetensors") == convertedWeights(changed));
  }
}

// A downloaded file of unknown origin (no record of the size it was cut for)
// is never resumed either.
TEST_F(ModelPipelineTest, ChunksWithoutARecordOfTheirSourceAreDiscarded) {
  const auto plan = speakerPlan();
  ASSERT_TRUE(ensureDirectory(plan.staging).ok());
  ASSERT_TRUE(writeFileAtomically(model_layout::chunkFile(plan.staging / "avg_model.pt", 0), std::string(900, 'x')).ok());
  const Status status = runPlan(plan);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(bytesSent(kCheckpointPath), static_cast<int64_t>(speaker.checkpoint().size()));
  EXPECT_TRUE(logs.contains("avg_model.pt has partial data without a record of its source"));
}

// A kill after a file's merge, before its SHA-256 was checked: the next run
// trusts the staged file only once its digest passes.
TEST_F(ModelPipelineTest, AStagedFileIsTrustedOnlyOnceItsPublishedDigestPasses) {
  struct Case {
    std::string name;
    bool servedDamaged;  // until the kill
  };
  std::string damaged = speaker.checkpoint();
  damaged[damaged.size() - 9] ^= 0x5a;
  auto plan = speakerPlan();
  plan.files[1].sha256 = testing::sha256Hex(speaker.checkpoint());
  const std::string expected = convertedWeights(speaker);
  for (const Case& c : {Case{"a damaged copy", true}, Case{"a sound copy", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models());
    server.addRoute(kCheckpointPath, Route::bytes(c.servedDamaged ? damaged : speaker.checkpoint()));
    {
      testing::CrashSnapshot kill(models(), "merged avg_model.pt", home.path() / "killed");
      (void)runPlan(plan);
      ASSERT_TRUE(kill.taken());
      kill.restore();
    }

    serveSpeaker(speaker);
    server.clearRequestLog();
    ModelPipeline next{main, sessions, files};
    const Status status = run(next.run(plan));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(bytesSent(kCheckpointPath), c.servedDamaged ? static_cast<int64_t>(speaker.checkpoint().size()) : 0);
    EXPECT_TRUE(bytesOf(plan.target / "model.safetensors") == expected) << "only the published file is converted";
    EXPECT_FALSE(fs::exists(plan.staging));
  }
}

// A kill while the checkpoint is converted and the package replaced: a
// model (the old or the new one) survives it, and the next run finishes the
// conversion from the kept checkpoint without fetching it again.
TEST_F(ModelPipelineTest, AKillDuringTheConversionKeepsTheCheckpointAndAModel) {
  const auto plan = speakerPlan();
  const std::string previous = convertedWeights(speakerFiles(8));
  const std::string converted = convertedWeights(speaker);
  const fs::path aside = plan.target.parent_path() / ("." + plan.target.filename().string() + ".previous");
  const auto holdsAModel = [&](const fs::path& package) {
    std::error_code ec;
    if (!fs::exists(package / "model.safetensors", ec)) return false;
    const std::string weights = bytesOf(package / "model.safetensors");
    return weights == previous || weights == converted;
  };
  for (const std::string point : {"converting", "old model aside", "new model in"}) {
    SCOPED_TRACE(point);
    fs::remove_all(models());
    fs::create_directories(plan.target);
    ASSERT_TRUE(writeFileAtomically(plan.target / "model.safetensors", previous).ok());
    {
      testing::CrashSnapshot kill(models(), point, home.path() / "killed");
      ASSERT_TRUE(runPlan(plan).ok());
      ASSERT_TRUE(kill.taken());
      kill.restore();
    }
    EXPECT_TRUE(holdsAModel(plan.target) || holdsAModel(aside)) << "a whole model under its name or set aside";

    server.clearRequestLog();
    ModelPipeline next{main, sessions, files};
    const Status status = run(next.run(plan));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_TRUE(server.requests().empty()) << "the checkpoint was kept";
    EXPECT_TRUE(bytesOf(plan.target / "model.safetensors") == converted);
    EXPECT_EQ(entries(models()), std::vector<std::string>{"speaker"}) << "no checkpoint or marker left";
    EXPECT_EQ(entries(plan.target.parent_path()), std::vector<std::string>{plan.target.filename().string()});
  }
}

TEST_F(ModelPipelineTest, ACorruptCheckpointFailsClearlyAndLeavesNoHalfWrittenModel) {
  struct Case {
    std::string name;
    std::string checkpoint;
    std::string config;
    std::string cause;  // the start of what follows the converter's prefix; "" for any
  };
  const std::string whole = speaker.checkpoint();
  const std::vector<Case> cases = {
      {"an HTML page", std::string(5000, '<'), speaker.config, ""},
      {"a cut zip", whole.substr(0, whole.size() / 2), speaker.config, ""},
      {"a pickle that calls code",
       testing::storedZip({{"archive/data.pkl", testing::PickleWriter().global("os", "system").finish()}}),
       speaker.config, ""},
      {"another network", whole, [&] {
         auto config = speaker.config;
         config.replace(config.find("model: ResNet34"), 15, "model: ResNet50");
         return config;
       }(),
       "config.yaml: \"model\" is ResNet50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = speakerPlan();
    server.addRoute(kCheckpointPath, Route::bytes(c.checkpoint));
    server.addRoute(kConfigPath, Route::bytes(c.config, "text/plain"));
    const Status status = runPlan(plan);
    ASSERT_FALSE(status.ok());
    const std::string prefix = "Cannot convert the speaker embedding checkpoint: ";
    EXPECT_EQ(status.error().message.rfind(prefix + c.cause, 0), 0u) << status.error().message;
    EXPECT_GT(status.error().message.size(), prefix.size()) << "the cause is named";
    EXPECT_EQ(status.error().code, kPipelineCheckpointRefused);
    EXPECT_EQ(pipeline.progress.get().stage, Stage::failed);
    EXPECT_FALSE(fs::exists(plan.target));
    EXPECT_TRUE(entries(plan.target.parent_path()).empty()) << "no half-written package under any name";
    EXPECT_FALSE(fs::exists(plan.staging)) << "the same bytes would fail again";
  }
}

TEST_F(ModelPipelineTest, ADeadOrRefusingServerFailsWithTheFileAndTheCause) {
  struct Case {
    std::string name;
    std::function<void()> breakServer;
    std::string file;
    std::string cause;
  };
  const uint16_t closed = testing::closedLoopbackPort();
  ASSERT_NE(closed, 0);
  const std::vector<Case> cases = {
      {"nothing listens", [] {}, "config.yaml", ""},
      {"the checkpoint is missing", [&] { server.setFault(kCheckpointPath, Fault::httpStatus(404)); }, "avg_model.pt",
       "HTTP 404"},
      {"every range breaks off", [&] { server.setFault(kCheckpointPath, Fault::dropAfter(100)); }, "avg_model.pt", ""},
      {"the server ignores ranges", [&] { server.setFault(kCheckpointPath, Fault::ignoringRange()); }, "avg_model.pt",
       "The server ignored the byte range (HTTP 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = speakerPlan();
    fs::remove_all(plan.staging);
    serveSpeaker(speaker);
    server.clearFault(kCheckpointPath);
    c.breakServer();
    if (c.name == "nothing listens")
      for (auto& file : plan.files) file.url = "http://127.0.0.1:" + std::to_string(closed) + "/ws/" + file.name;
    const Status status = runPlan(plan);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message.rfind("Cannot download " + c.file + ": " + c.cause, 0), 0u)
        << status.error().message;
    EXPECT_GT(status.error().message.size(), ("Cannot download " + c.file + ": ").size());
    EXPECT_EQ(pipeline.progress.get().stage, Stage::failed);
    EXPECT_FALSE(fs::exists(plan.target));
    EXPECT_TRUE(logs.contains("[Pipeline] " + status.error().message));
  }
}

}  // namespace
}  // namespace voxlet
