// The plugin server's state broadcasts against a minimal Node `ws` broadcast
// server, in the same run: 50 WebSocket clients on loopback receive 10,000
// "state_changed" broadcasts from each server.
//   throughput: all 10,000 broadcasts issued at once; messages delivered per
//               second until the last client has the last one, and p50/p99 of
//               the time from each broadcast call to a client's receipt.
//   latency:    the same 10,000 paced at 2,000 per second; p50/p99 of the time
//               from the broadcast call to a client's receipt.
// The clients are the same for both servers: a few epoll threads reading raw
// frames (several, so that reading is not what limits a burst), finding the
// stamp "<seq>:<monotonic ns>" each broadcast carries in its "recordingId".
// The Node server lives in bench/node (npm ci there).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/linux/net/qt_websocket_server.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "plugins/web_socket_plugin_server.h"

namespace voxlet {
namespace {

constexpr int kClients = 50;
constexpr int kBroadcasts = 10'000;
constexpr int kPacedPerSecond = 2'000;
constexpr int kReaderThreads = 4;

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A main executor on a thread of its own, on the system clock.
class ThreadMainExecutor final : public MainExecutor {
 public:
  ThreadMainExecutor() : thread_([this] { loop(); }) {}
  ~ThreadMainExecutor() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    wake_.notify_one();
  }
  bool runsTasksOnCurrentThread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  TimerHandle postAfter(Duration delay, std::function<void()> work) override {
    TimerHandle handle;
    std::lock_guard lock(mutex_);
    timers_.push_back({std::chrono::steady_clock::now() + delay, handle, std::move(work)});
    wake_.notify_one();
    return handle;
  }
  const Clock& clock() const override { return SystemClock::instance(); }
  // Runs `work` on the executor and waits for it.
  void runAndWait(std::function<void()> work) {
    std::promise<void> done;
    post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    TimerHandle handle;
    std::function<void()> work;
  };
  void loop() {
    ScopedCurrent current(this);
    std::unique_lock lock(mutex_);
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->due <= now) {
          if (!it->handle.isCancelled()) work_.push_back(std::move(it->work));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
      if (work_.empty()) {
        wake_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::vector<Timer> timers_;
  bool done_ = false;
  std::thread thread_;  // declared last: it uses everything above
};

// Raw WebSocket clients read by one epoll thread.
class ClientFleet {
 public:
  ~ClientFleet() {
    stop_ = true;
    for (auto& reader : readers_) reader.join();
    for (const auto& c : clients_) ::close(c.fd);
    for (int epoll : epolls_) ::close(epoll);
  }

  // Connects and completes the handshake; returns the socket or -1.
  static int open(uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return ::close(fd), -1;
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) answer += c;
    if (answer.find(" 101 ") == std::string::npos) return ::close(fd), -1;
    return fd;
  }

  bool connect(uint16_t port, int count) {
    for (int r = 0; r < kReaderThreads; ++r) epolls_.push_back(::epoll_create1(0));
    for (int i = 0; i < count; ++i) {
      const int fd = open(port, "/");
      if (fd < 0) return false;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      clients_.push_back({fd, {}});
    }
    for (size_t i = 0; i < clients_.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epolls_[i % epolls_.size()], EPOLL_CTL_ADD, clients_[i].fd, &event);
    }
    latencies_.reserve(static_cast<size_t>(count) * kBroadcasts);
    for (int epoll : epolls_) readers_.emplace_back([this, epoll] { readLoop(epoll); });
    return true;
  }

  // Waits until `total` stamped messages arrived (or 60 s passed).
  bool waitFor(size_t total) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received_.load() < total) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    latencies_.clear();
    received_ = 0;
    lastArrival_ = 0;
  }
  int64_t lastArrival() const { return lastArrival_.load(); }
  std::vector<int64_t> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  struct Client {
    int fd;
    std::string buffer;
  };

  void readLoop(int epoll) {
    epoll_event events[64];
    std::vector<char> buffer(1 << 16);
    char* chunk = buffer.data();
    while (!stop_) {
      const int n = ::epoll_wait(epoll, events, 64, 20);
      for (int i = 0; i < n; ++i) {
        Client& client = clients_[events[i].data.u64];
        for (;;) {
          const ssize_t got = ::read(client.fd, chunk, buffer.size());
          if (got <= 0) break;
          client.buffer.append(chunk, static_cast<size_t>(got));
        }
        parse(client);
      }
    }
  }

  void parse(Client& client) {
    const std::string& b = client.buffer;
    size_t at = 0;
    std::vector<int64_t> found;
    while (b.size() - at >= 2) {
      const auto len7 = static_cast<unsigned char>(b[at + 1]) & 0x7F;
      size_t header = 2;
      uint64_t length = len7;
      if (len7 == 126) {
        if (b.size() - at < 4) break;
        length = (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
        header = 4;
      } else if (len7 == 127) {
        if (b.size() - at < 10) break;
        length = 0;
        for (int k = 0; k < 8; ++k) length = (length << 8) | static_cast<unsigned char>(b[at + 2 + static_cast<size_t>(k)]);
        header = 10;
      }
      if (b.size() - at < header + length) break;
      const std::string_view payload(b.data() + at + header, length);
      const size_t stamp = payload.find("\"recordingId\":\"");
      if (stamp != std::string_view::npos) {
        const size_t colon = payload.find(':', stamp + 15);
        if (colon != std::string_view::npos) found.push_back(std::strtoll(payload.data() + colon + 1, nullptr, 10));
      }
      at += header + length;
    }
    client.buffer.erase(0, at);
    if (found.empty()) return;
    const int64_t now = monotonicNs();
    {
      std::lock_guard lock(mutex_);
      for (int64_t sent : found) latencies_.push_back(now - sent);
    }
    for (int64_t last = lastArrival_.load(); last < now && !lastArrival_.compare_exchange_weak(last, now);) {
    }
    received_ += found.size();
  }

  std::vector<int> epolls_;
  std::vector<Client> clients_;
  std::mutex mutex_;
  std::vector<int64_t> latencies_;
  std::atomic<size_t> received_{0};
  std::atomic<int64_t> lastArrival_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> readers_;  // last: they use everything above
};

double percentileMs(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return static_cast<double>(values[index]) / 1e6;
}

// What one server is asked to do.
struct Driver {
  std::function<void(int seq)> tick;
  std::function<void(int count)> blast;
};

void measure(benchmark::State& state, ClientFleet& clients, const Driver& driver) {
  const size_t total = static_cast<size_t>(kClients) * kBroadcasts;
  for (auto _ : state) {
    clients.reset();
    const int64_t start = monotonicNs();
    driver.blast(kBroadcasts);
    if (!clients.waitFor(total)) return state.SkipWithError("not every broadcast arrived");
    const double blastSeconds = static_cast<double>(clients.lastArrival() - start) / 1e9;
    state.counters["msgs_per_s"] = static_cast<double>(total) / blastSeconds;
    state.counters["blast_p99_ms"] = percentileMs(clients.latencies(), 0.99);
    state.counters["blast_p50_ms"] = percentileMs(clients.latencies(), 0.50);

    clients.reset();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / kPacedPerSecond);
    auto next = std::chrono::steady_clock::now();
    for (int seq = 0; seq < kBroadcasts; ++seq) {
      std::this_thread::sleep_until(next);
      next += interval;
      driver.tick(seq);
    }
    if (!clients.waitFor(total)) return state.SkipWithError("not every paced broadcast arrived");
    const std::vector<int64_t> latencies = clients.latencies();
    state.counters["p50_ms"] = percentileMs(latencies, 0.50);
    state.counters["p99_ms"] = percentileMs(latencies, 0.99);
  }
}

void BM_PluginServerBroadcast(benchmark::State& state) {
  ThreadMainExecutor executor;
  PluginServerDependencies deps;
  deps.main = &executor;
  deps.makeListener = QtWebSocketServer::factory(WebSocketPluginServer::kQueueLabel);
  deps.port = 0;
  deps.application = [] { return nullptr; };
  // At the level the app runs at unless the user asks for debug lines; the
  // sink is silenced too, so that no line measures the terminal.
  const LogLevel previousLevel = minimumLogLevel();
  setMinimumLogLevel(LogLevel::INFO);
  LogSink previous = setLogSink([](std::string_view) {});
  std::unique_ptr<WebSocketPluginServer> server;
  executor.runAndWait([&] {
    server = std::make_unique<WebSocketPluginServer>(std::move(deps));
    server->start();
  });
  std::optional<uint16_t> port;
  for (int i = 0; i < 500 && !port; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    executor.runAndWait([&] { port = server->listeningPort(); });
  }
  {
    ClientFleet clients;
    if (!port || !clients.connect(*port, kClients)) {
      state.SkipWithError("the plugin server did not listen");
    } else {
      WebSocketPluginServer* s = server.get();
      const auto stateChanged = [s](int seq) {
        s->broadcastStateChanged("recording", std::nullopt, "mic", std::to_string(seq) + ":" + std::to_string(monotonicNs()));
      };
      measure(state, clients,
              Driver{[&](int seq) { executor.post([stateChanged, seq] { stateChanged(seq); }); },
                     [&](int count) {
                       executor.post([stateChanged, count] {
                         for (int i = 0; i < count; ++i) stateChanged(i);
                       });
                     }});
    }
  }
  executor.runAndWait([&] { server.reset(); });
  setLogSink(std::move(previous));
  setMinimumLogLevel(previousLevel);
}

void BM_NodeWsBroadcast(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::path(VOXLET_SOURCE_DIR) / "bench" / "node";
  if (!std::filesystem::exists(folder / "node_modules" / "ws"))
    return state.SkipWithError("bench/node/node_modules/ws is missing (scripts/install-deps.sh installs it)");
  // A free port for the Node server.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  ::close(probe);

  int out[2];
  if (::pipe(out) != 0) return state.SkipWithError("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::chdir(folder.c_str());
    const std::string portText = std::to_string(port);
    ::execlp("node", "node", "broadcast_server.js", portText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (line.find("listening") == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
  {
    ClientFleet clients;
    const int control = ClientFleet::open(port, "/control");
    if (control < 0 || !clients.connect(port, kClients)) {
      state.SkipWithError("the Node server did not listen");
    } else {
      const auto sendText = [control](const std::string& text) {
        std::string frame;
        frame += static_cast<char>(0x81);
        frame += static_cast<char>(0x80 | text.size());  // short, masked with a zero key
        frame += std::string(4, '\0');
        frame += text;
        (void)::write(control, frame.data(), frame.size());
      };
      measure(state, clients,
              Driver{[&](int seq) { sendText("tick " + std::to_string(seq)); },
                     [&](int count) { sendText("blast " + std::to_string(count)); }});
    }
    if (control >= 0) ::close(control);
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::close(out[0]);
}

BENCHMARK(BM_PluginServerBroadcast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeWsBroadcast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
