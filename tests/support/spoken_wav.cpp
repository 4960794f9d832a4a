#include "support/spoken_wav.h"

#include <fstream>

#include "platform/process.h"
#include "support/test_paths.h"

namespace voxlet::testing {

namespace {

Status runTool(const std::vector<std::string>& argv) {
  auto run = VOXLET_TRY(Process::run(argv));
  if (run.exitCode != 0) return Error(argv[0] + " failed: " + run.standardError);
  return Status::success();
}

Result<std::vector<float>> readFloats(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return Error("Cannot read " + path.string());
  const auto bytes = static_cast<size_t>(file.tellg());
  std::vector<float> values(bytes / sizeof(float));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

}  // namespace

Status speakToWav(const std::string& text, const std::string& voice, double padSeconds,
                  const std::filesystem::path& wav) {
  const auto raw = wav.parent_path() / (wav.stem().string() + "-espeak.wav");
  VOXLET_TRY_STATUS(runTool({"espeak-ng", "-v", voice, "-w", raw.string(), text}));
  const std::string pad = std::to_string(padSeconds);
  return runTool({"sox", "-D", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "pad", pad, pad});
}

std::string torchPython() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

Result<KaldiFbankReference> runKaldiFbankReference(const std::filesystem::path& wav) {
  const auto prefix = wav.parent_path() / (wav.stem().string() + "-reference");
  const auto script = sourceDir() / "tests/streaming/kaldi_fbank_reference.py";
  VOXLET_TRY_STATUS(runTool({torchPython(), script.string(), wav.string(), prefix.string()}));
  KaldiFbankReference reference;
  reference.samples = VOXLET_TRY(readFloats(prefix.string() + ".samples"));
  reference.fbank = VOXLET_TRY(readFloats(prefix.string() + ".fbank"));
  reference.cmn = VOXLET_TRY(readFloats(prefix.string() + ".cmn"));
  return reference;
}

}  // namespace voxlet::testing
