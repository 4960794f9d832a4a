#include "support/entity_model_repo.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace voxlet::testing {

std::vector<EntityRepoFile> entityModelRepoFiles(int64_t encoderBytes, bool classifier) {
  std::vector<EntityRepoFile> files = {{"encoder.mlpackage/model.safetensors", patternBytes(0, encoderBytes)},
                                       {"span_rep.mlpackage/model.safetensors", "span weights"},
                                       {"count_pred.mlpackage/model.safetensors", "count weights"}};
  for (int k = 1; k <= 5; ++k)
    files.push_back({"count_embed_" + std::to_string(k) + ".mlpackage/model.safetensors",
                     "count embedding " + std::to_string(k)});
  if (classifier) files.push_back({"classifier.mlpackage/model.safetensors", "classifier weights"});
  files.push_back({"tokenizer/tokenizer.json", R"({"model": {"type": "Unigram"}})"});
  return files;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string entityModelManifest(const std::vector<EntityRepoFile>& files) {
  nlohmann::json json;
  json["format"] = "voxlet-gliner2";
  json["files"] = nlohmann::json::object();
  for (const auto& file : files)
    json["files"][file.path] = {{"size", file.bytes.size()}, {"sha256", sha256Hex(file.bytes)}};
  return json.dump(2);
}

std::string entityRepoPath(const std::string& path, const std::string& repo) {
  return "/" + repo + "/resolve/main/" + path;
}

void serveEntityModelRepo(LoopbackHttpServer& server, const std::vector<EntityRepoFile>& files,
                          const std::string& repo) {
  server.addRoute(entityRepoPath("manifest.json", repo),
                  LoopbackHttpServer::Route::bytes(entityModelManifest(files), "application/json"));
  for (const auto& file : files) server.addRoute(entityRepoPath(file.path, repo), LoopbackHttpServer::Route::bytes(file.bytes));
}

}  // namespace voxlet::testing
