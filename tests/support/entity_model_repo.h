#pragma once
// A hub repository of the converted GLiNER2 folder on a loopback server:
// small stand-ins for every file the entity runtime loads and the
// "manifest.json" with their sizes and SHA-256.

#include <cstdint>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace voxlet::testing {

struct EntityRepoFile {
  std::string path;  // relative to the model folder
  std::string bytes;
};

inline constexpr const char* kTestEntityModelRepo = "voxlet-test/gliner2";

// The runtime's files; the encoder is `encoderBytes` long (large enough for
// several ranges when it reaches the single-range limit), the others small.
std::vector<EntityRepoFile> entityModelRepoFiles(int64_t encoderBytes = 4096, bool classifier = true);
std::string sha256Hex(const std::string& bytes);
// {"files": {path: {"size", "sha256"}}} of `files`.
std::string entityModelManifest(const std::vector<EntityRepoFile>& files);
// "/<repo>/resolve/main/<path>"
std::string entityRepoPath(const std::string& path, const std::string& repo = kTestEntityModelRepo);
// Routes the manifest and every file.
void serveEntityModelRepo(LoopbackHttpServer& server, const std::vector<EntityRepoFile>& files,
                          const std::string& repo = kTestEntityModelRepo);

}  // namespace voxlet::testing
