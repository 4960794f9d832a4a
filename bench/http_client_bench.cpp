// 1,000 sequential POSTs to a scripted loopback server that keeps its
// connections open, by the HTTP client and, in the same run against the same
// server, by a plain libcurl easy handle reused for every request (the
// yardstick: HTTP work alone, one connection), and by one curl process
// fetching 1,000 URLs. Compare the items_per_second counters (requests per
// second). Goal: the client at least 90% of the plain easy loop.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "cloud/http_client.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/process.h"
#include "support/raw_tcp_server.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

constexpr int kRequests = 1000;
const std::string kBody = "{\"system\":\"s\",\"user\":\"hello\"}";

testing::RawTcpServer& server() {
  static auto* instance = [] {
    auto* s = new testing::RawTcpServer();
    s->setDefaultScript(testing::ConnectionScript().answerEachRequest(
        testing::ConnectionScript::httpKeepAliveResponse(200, "OK", "{\"text\":\"Hello, world.\"}")));
    return s;
  }();
  return *instance;
}

void BM_HTTPClientSequential(benchmark::State& state) {
  testing::VirtualTimeExecutor executor;
  HTTPClient client(CurlUrlSession::factory(), executor);
  const std::string url = server().url("/api/voxlet/transform");
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto response = testing::runTask(
          executor, client.post(url, {{"Content-Type", "application/json"}}, kBody, std::chrono::seconds(30)));
      if (!response.ok() || response->statusCode != 200) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_HTTPClientSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_LibcurlEasyLoopWithReuse(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string url = server().url("/api/voxlet/transform");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      body.clear();
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
          status != 200) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_LibcurlEasyLoopWithReuse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlOneProcessSequential(benchmark::State& state) {
  const std::string url = server().url("/api/voxlet/transform/[1-" + std::to_string(kRequests) + "]");
  for (auto _ : state) {
    auto result = Process::run({"curl", "--silent", "--show-error", "-o", "/dev/null", "-H", "Content-Type: application/json",
                                "--data", kBody, url});
    if (!result.ok() || result->exitCode != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_CurlOneProcessSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
