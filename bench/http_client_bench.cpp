// 1,000 sequential POSTs to the scripted loopback server, by the HTTP client
// and, in the same run against the same server, by curl: once as one curl
// process fetching 1,000 URLs (its HTTP work alone) and once as 1,000 curl
// processes (what a program that shells out to curl would get). Compare the
// items_per_second counters (requests per second).

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/linux/net/posix_connection.h"
#include "platform/process.h"
#include "support/raw_tcp_server.h"
#include "support/virtual_time_executor.h"
#include "cloud/http_client.h"

namespace voxlet {
namespace {

constexpr int kRequests = 1000;
const std::string kBody = "{\"system\":\"s\",\"user\":\"hello\"}";

testing::RawTcpServer& server() {
  static auto* instance = [] {
    auto* s = new testing::RawTcpServer();
    s->setDefaultScript(testing::ConnectionScript::answer(
        testing::ConnectionScript::httpResponse(200, "OK", "{\"text\":\"Hello, world.\"}")));
    return s;
  }();
  return *instance;
}

void BM_HTTPClientSequential(benchmark::State& state) {
  testing::VirtualTimeExecutor executor;
  auto factory = std::move(PosixConnectionFactory::create()).value();
  HTTPClient client(*factory, executor);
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

void BM_CurlOneProcessSequential(benchmark::State& state) {
  const std::string url = server().url("/api/voxlet/transform/[1-" + std::to_string(kRequests) + "]");
  for (auto _ : state) {
    auto result = Process::run({"curl", "--silent", "--show-error", "-H", "Content-Type: application/json", "--data", kBody,
                                url});
    if (!result.ok() || result->exitCode != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_CurlOneProcessSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlProcessPerRequest(benchmark::State& state) {
  const std::string url = server().url("/api/voxlet/transform");
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto result = Process::run({"curl", "--silent", "--show-error", "-o", "/dev/null", "-H",
                                  "Content-Type: application/json", "--data", kBody, url});
      if (!result.ok() || result->exitCode != 0) {
        state.SkipWithError("curl failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_CurlProcessPerRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace voxlet
