// The Qt WebSocket listener over real loopback sockets: what reaches a peer
// that reads, a peer that reads late and a peer that never reads, while the
// others are served; and the door: peers of another user, and peers that never
// finish their handshake.

#include "platform/linux/net/qt_websocket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

#include "support/virtual_time_executor.h"
#include "support/websocket_test_client.h"

namespace voxlet {
namespace {

using testing::VirtualTimeExecutor;
using testing::WebSocketTestClient;
using ConnectionId = WebSocketServer::ConnectionId;

// The listener with what its handlers reported; every report wakes `exec`.
struct Listener {
  VirtualTimeExecutor exec;
  std::mutex mutex;
  uint16_t port = 0;
  std::vector<ConnectionId> connections;
  std::map<ConnectionId, std::optional<std::string>> closed;
  // One per peer refused for its user: the uid that holds its socket,
  // nothing when no process does, kUnknownOwner when the lookup failed.
  std::vector<std::optional<uint32_t>> refusedOwners;
  static constexpr uint32_t kUnknownOwner = 0xFFFFFFFF;
  int turnedAway = 0;  // peers closed for the connection cap
  // Runs on the network thread for each message received (set before any
  // peer connects).
  std::function<void(const std::string&)> onMessage;
  std::unique_ptr<QtWebSocketServer> server;

  explicit Listener(size_t maxPendingSendBytes)
      : Listener([&](WebSocketServerOptions& o) { o.maxPendingSendBytes = maxPendingSendBytes; }) {}
  // Handshake deadlines run on `exec`'s virtual time.
  explicit Listener(const std::function<void(WebSocketServerOptions&)>& configure) {
    WebSocketServer::Handlers h;
    h.onListenerState = [this](const WebSocketServer::ListenerEvent& e) { note([&] { port = e.port; }); };
    h.onConnection = [this](ConnectionId id) { note([&] { connections.push_back(id); }); };
    h.onClosed = [this](ConnectionId id, std::optional<std::string> error) { note([&] { closed[id] = error; }); };
    h.onMessage = [this](ConnectionId, std::string bytes) {
      if (onMessage) onMessage(bytes);
    };
    h.onTurnedAway = [this] { note([&] { ++turnedAway; }); };
    h.onPeerRefused = [this](const std::string&, const Result<std::optional<uint32_t>>& owner) {
      note([&] { refusedOwners.push_back(owner.ok() ? *owner : std::optional<uint32_t>(kUnknownOwner)); });
    };
    WebSocketServerOptions options;
    options.handshakeTimers = &exec;
    configure(options);
    server = std::make_unique<QtWebSocketServer>("websocket-server-test", options, std::move(h));
    server->start();
    EXPECT_TRUE(exec.runUntil([&] { return locked([&] { return port != 0; }); }));
  }
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    exec.post([] {});
  }
  template <typename F>
  auto locked(F f) -> decltype(f()) {
    std::lock_guard lock(mutex);
    return f();
  }
  // The id of the connection that came after `count` others.
  ConnectionId waitForConnection(size_t count) {
    EXPECT_TRUE(exec.runUntil([&] { return locked([&] { return connections.size() > count; }); }));
    return locked([&] { return connections.size() > count ? connections[count] : ConnectionId{0}; });
  }
};

// A peer on a plain socket with a small receive buffer, which reads only
// when the test says so.
struct RawPeer {
  int fd = -1;

  explicit RawPeer(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A test that goes wrong fails instead of hanging.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }
  void write(std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // A short masked frame (a client masks every frame; a zero key keeps the
  // text).
  void sendFrame(uint8_t opcode, std::string_view payload) {
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    frame += std::string(4, '\0');
    frame += payload;
    write(frame);
  }
  // A masked frame of any length; `last` false leaves its message open
  // (`opcode` 0 continues one).
  void sendFragment(uint8_t opcode, std::string_view payload, bool last) {
    std::string frame{static_cast<char>((last ? 0x80 : 0x00) | opcode)};
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    frame += std::string(4, '\0');
    frame += payload;
    write(frame);
  }
  // A ping, and its pong: the server has taken every frame sent before it.
  void roundTrip() {
    sendFrame(0x9, "sync");
    EXPECT_EQ(next().opcode, 0xA);
  }
  // The code and reason of the close frame the server sends next (skipping
  // other frames); code -1 when the stream ends without one.
  std::pair<int, std::string> closeFrame() {
    for (Frame frame = next(); frame.opcode != -1; frame = next()) {
      if (frame.opcode != 0x8 || frame.payload.size() < 2) continue;
      const int code = (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]);
      return {code, frame.payload.substr(2)};
    }
    return {-1, ""};
  }
  // What arrived and has not been parsed yet.
  std::string buffer;
  // Reads what the server has sent so far: until nothing more comes for a
  // while.
  void readWhatArrived() {
    char chunk[65536];
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 200) <= 0) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  bool readExact(char* out, size_t size) {
    const size_t buffered = std::min(size, buffer.size());
    std::copy_n(buffer.data(), buffered, out);
    buffer.erase(0, buffered);
    for (size_t got = buffered; got < size;) {
      const ssize_t n = ::recv(fd, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  struct Frame {
    int opcode = -1;  // -1: the stream ended or broke
    std::string payload;
  };
  Frame next() {
    unsigned char head[2];
    if (!readExact(reinterpret_cast<char*>(head), 2)) return {};
    if (head[1] & 0x80) return {};  // a server never masks
    uint64_t length = head[1] & 0x7F;
    const int extra = length == 127 ? 8 : length == 126 ? 2 : 0;
    if (extra) {
      unsigned char bytes[8];
      if (!readExact(reinterpret_cast<char*>(bytes), static_cast<size_t>(extra))) return {};
      length = 0;
      for (int i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
    }
    Frame frame{head[0] & 0x0F, std::string(length, '\0')};
    if (!(head[0] & 0x80) || !readExact(frame.payload.data(), length)) return {};
    return frame;
  }
};

// A plain TCP connection that never sends a byte.
struct SilentPeer {
  int fd = -1;

  explicit SilentPeer(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~SilentPeer() { ::close(fd); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // Whether the server has closed the connection, waiting up to `wait` for it.
  bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }
};

// Message `i` of a test: its number first, then filler up to `size` bytes.
std::string numbered(int i, size_t size) {
  std::string text = std::to_string(i) + ":";
  text.resize(std::max(size, text.size()), static_cast<char>('a' + i % 26));
  return text;
}

// Sizes on both sides of each frame-length encoding, and a large one that
// fills the kernel's buffers of a peer that does not read.
const std::vector<size_t> kSizes = {0, 125, 126, 65535, 65536, 200'000};

// A peer that reads late, after a backlog that its socket could not take
// has formed in the server, gets every message whole and in order, whichever
// of the two calls sent it: messages sent once the socket has room again,
// while the backlog still waits, go out behind it, and so does the answer
// to a ping, between two messages rather than inside one.
TEST(QtWebSocketServerTest, APeerThatReadsLateGetsEveryMessageInOrderWithControlFramesBetween) {
  Listener listener(/*maxPendingSendBytes=*/0);
  // Holds the network thread while the peer empties its socket.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  listener.onMessage = [&](const std::string&) {
    entered.set_value();
    released.wait();
  };
  RawPeer peer(listener.port);
  const ConnectionId id = listener.waitForConnection(0);
  constexpr int kBacklog = 150;  // about 8 MB with the sizes above: more than a socket holds
  constexpr int kMessages = kBacklog + 24;
  std::mutex mutex;
  int completions = 0, failures = 0;
  auto done = [&](Status outcome) {
    std::lock_guard lock(mutex);
    ++completions;
    if (!outcome.ok()) ++failures;
    listener.exec.post([] {});
  };
  const auto completed = [&](int count) {
    std::lock_guard lock(mutex);
    return completions == count;
  };
  auto sendMessage = [&](int i) {
    const std::string text = numbered(i, kSizes[static_cast<size_t>(i) % kSizes.size()]);
    if (i % 2) listener.server->send(id, text, done);
    else listener.server->sendToMany({id}, text, [&](ConnectionId, Status outcome) { done(std::move(outcome)); });
  };
  for (int i = 0; i < kBacklog; ++i) sendMessage(i);
  ASSERT_TRUE(listener.exec.runUntil([&] { return completed(kBacklog); }));

  peer.sendFrame(0x1, "hold");
  entered.get_future().wait();
  peer.readWhatArrived();
  peer.sendFrame(0x9, "are you there");
  for (int i = kBacklog; i < kMessages; ++i) sendMessage(i);
  release.set_value();

  int expected = 0, pongs = 0;
  while (expected < kMessages) {
    RawPeer::Frame frame = peer.next();
    ASSERT_NE(frame.opcode, -1) << "the stream broke after message " << expected;
    if (frame.opcode == 0xA) {
      EXPECT_EQ(frame.payload, "are you there");
      ++pongs;
      continue;
    }
    ASSERT_EQ(frame.opcode, 0x1);
    // (Compared as a truth value: a failure must not print megabytes.)
    ASSERT_TRUE(frame.payload == numbered(expected, kSizes[static_cast<size_t>(expected) % kSizes.size()]))
        << "message " << expected << " arrived as " << frame.payload.substr(0, 16) << "...";
    ++expected;
  }
  // The pong may follow the last message.
  if (pongs == 0) {
    RawPeer::Frame frame = peer.next();
    EXPECT_EQ(frame.opcode, 0xA);
    EXPECT_EQ(frame.payload, "are you there");
  } else {
    EXPECT_EQ(pongs, 1);
  }
  ASSERT_TRUE(listener.exec.runUntil([&] { return completed(kMessages); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, 0);
}

// Messages to a peer that never reads must neither hold up the peer that
// reads (each of whose messages arrives while the other is still connected
// and has read nothing) nor pile up without end: past the cap the silent
// peer is closed, and said why.
TEST(QtWebSocketServerTest, APeerThatNeverReadsDelaysNoOtherAndIsClosedPastTheCap) {
  constexpr size_t kCap = 1 << 20;
  Listener listener(kCap);
  WebSocketTestClient reader(&listener.exec);
  ASSERT_EQ(reader.connect(listener.port), 101);
  const ConnectionId readerId = listener.waitForConnection(0);
  RawPeer silent(listener.port);
  const ConnectionId silentId = listener.waitForConnection(1);

  const auto silentClosed = [&] { return listener.locked([&] { return listener.closed.contains(silentId); }); };
  constexpr int kMostMessages = 256;  // 64 MB: far more than the cap and the kernel's buffers
  int sent = 0;
  for (; sent < kMostMessages && !silentClosed(); ++sent) {
    listener.server->sendToMany({silentId, readerId}, numbered(sent, 256 * 1024), nullptr);
    ASSERT_TRUE(listener.exec.runUntil([&] { return reader.messageCount() > static_cast<size_t>(sent); }))
        << "message " << sent << " did not reach the reader";
  }
  ASSERT_TRUE(listener.exec.runUntil(silentClosed)) << "still connected after " << sent << " messages";
  EXPECT_EQ(listener.locked([&] { return listener.closed[silentId]; }), "The peer stopped reading.");
  EXPECT_LT(sent, kMostMessages);

  // The reader still gets everything, in order.
  listener.server->send(readerId, "after", nullptr);
  ASSERT_TRUE(listener.exec.runUntil([&] { return reader.messageCount() == static_cast<size_t>(sent) + 1; }));
  const std::vector<std::string> got = reader.messages();
  for (int i = 0; i < sent; ++i)
    ASSERT_TRUE(got[static_cast<size_t>(i)] == numbered(i, 256 * 1024))
        << "message " << i << " arrived as " << got[static_cast<size_t>(i)].substr(0, 16) << "...";
  EXPECT_EQ(got.back(), "after");
  EXPECT_FALSE(listener.locked([&] { return listener.closed.contains(readerId); }));
}

// Broadcasts to many readers (enough that the writes are shared out among
// threads) reach every one of them whole and in order.
TEST(QtWebSocketServerTest, EveryReaderGetsEveryBroadcastInOrder) {
  Listener listener(/*maxPendingSendBytes=*/0);
  constexpr int kReaders = 12;
  constexpr int kBroadcasts = 300;
  std::vector<std::unique_ptr<WebSocketTestClient>> readers;
  std::vector<ConnectionId> ids;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<WebSocketTestClient>(&listener.exec));
    ASSERT_EQ(readers.back()->connect(listener.port), 101);
    ids.push_back(listener.waitForConnection(static_cast<size_t>(i)));
  }
  const auto text = [](int i) { return numbered(i, kSizes[static_cast<size_t>(i) % 4]); };
  for (int i = 0; i < kBroadcasts; ++i) listener.server->sendToMany(ids, text(i), nullptr);
  for (auto& reader : readers) {
    ASSERT_TRUE(listener.exec.runUntil([&] { return reader->messageCount() == kBroadcasts; }))
        << reader->messageCount() << " arrived";
    const std::vector<std::string> got = reader->messages();
    for (int i = 0; i < kBroadcasts; ++i)
      ASSERT_TRUE(got[static_cast<size_t>(i)] == text(i))
          << "message " << i << " arrived as " << got[static_cast<size_t>(i)].substr(0, 16) << "...";
  }
}

// The answers to pings that arrive while broadcasts stream out from other
// threads (to a peer whose small buffer fills now and then, so its frames
// switch between being written straight and waiting in the server) land
// between two frames, never inside one, and the messages stay whole and in
// order.
TEST(QtWebSocketServerTest, PongsWrittenWhileBroadcastsStreamLandBetweenFrames) {
  Listener listener(/*maxPendingSendBytes=*/0);
  RawPeer peer(listener.port);
  const ConnectionId peerId = listener.waitForConnection(0);
  WebSocketTestClient other(&listener.exec);
  ASSERT_EQ(other.connect(listener.port), 101);
  const ConnectionId otherId = listener.waitForConnection(1);

  constexpr int kMessages = 1500;
  constexpr int kPings = 150;
  const auto text = [](int i) { return numbered(i, kSizes[static_cast<size_t>(i) % 4]); };
  std::vector<RawPeer::Frame> frames;
  std::thread reader([&] {
    int messages = 0, pongs = 0;
    while (messages < kMessages || pongs < kPings) {
      RawPeer::Frame frame = peer.next();
      if (frame.opcode == 0x1) ++messages;
      else if (frame.opcode == 0xA) ++pongs;
      frames.push_back(std::move(frame));
      if (frames.back().opcode != 0x1 && frames.back().opcode != 0xA) return;
    }
  });
  for (int i = 0, pings = 0; i < kMessages; ++i) {
    listener.server->sendToMany({peerId, otherId}, text(i), nullptr);
    if (i % (kMessages / kPings) == 0 && pings < kPings) peer.sendFrame(0x9, "ping " + std::to_string(pings++));
  }
  reader.join();

  int expected = 0, pongs = 0;
  for (const RawPeer::Frame& frame : frames) {
    ASSERT_NE(frame.opcode, -1) << "the stream broke after message " << expected << " and pong " << pongs;
    if (frame.opcode == 0xA) {
      EXPECT_EQ(frame.payload, "ping " + std::to_string(pongs));
      ++pongs;
      continue;
    }
    ASSERT_EQ(frame.opcode, 0x1);
    ASSERT_TRUE(frame.payload == text(expected))
        << "message " << expected << " arrived as " << frame.payload.substr(0, 16) << "...";
    ++expected;
  }
  EXPECT_EQ(expected, kMessages);
  EXPECT_EQ(pongs, kPings);
  EXPECT_TRUE(listener.exec.runUntil([&] { return other.messageCount() == kMessages; }));
}

// Another local user's connections are closed as they are accepted, before
// any handshake, so they hold none of our descriptors; this user's peers are
// still served.
TEST(QtWebSocketServerTest, PeersOfAnotherUserAreClosedBeforeAnyHandshake) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as a second user (setpriv --reuid=65534) needs root";
  Listener listener([](WebSocketServerOptions& o) { o.sameUserOnly = true; });
  constexpr int kPeers = 40;
  // Opens the connections, sends nothing, and counts those the server ends
  // (a read that times out stops waiting for the rest).
  const std::string script =
      "fds=(); for i in $(seq " + std::to_string(kPeers) + "); do exec {fd}<>/dev/tcp/127.0.0.1/" +
      std::to_string(listener.port) +
      " || exit 3; fds+=($fd); done\n"
      "budget=20; ended=0\n"
      "for fd in \"${fds[@]}\"; do\n"
      "  if read -r -t \"$budget\" -u \"$fd\" _; then :; elif [ $? -gt 128 ]; then budget=0.1; else ended=$((ended+1)); fi\n"
      "done\n"
      "echo \"$ended\"\n";
  const auto run = Process::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/bash",
                                 "-c", script});
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run.value().exitCode, 0) << run.value().standardError;
  EXPECT_EQ(run.value().standardOutput, std::to_string(kPeers) + "\n") << "connections the server ended";
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return listener.refusedOwners.size() == kPeers; }); }));
  for (const auto& owner : listener.locked([&] { return listener.refusedOwners; })) EXPECT_EQ(owner, 65534u);

  RawPeer own(listener.port);
  listener.waitForConnection(0);
}

// A peer that closed its socket before it was accepted is held by no process
// (the kernel lists what is left of it under uid 0): it is refused as such,
// also when we run as root, and takes no handshake slot.
TEST(QtWebSocketServerTest, APeerClosedBeforeItIsAcceptedIsRefusedAsHeldByNoOne) {
  Listener listener([](WebSocketServerOptions& o) { o.sameUserOnly = true; });
  std::promise<void> entered;
  struct Gate {
    std::promise<void> promise;
    bool open = false;
    void release() {
      if (!std::exchange(open, true)) promise.set_value();
    }
    ~Gate() { release(); }
  } gate;
  const std::shared_future<void> opened = gate.promise.get_future().share();
  listener.onMessage = [&](const std::string&) {
    entered.set_value();
    opened.wait();
  };
  RawPeer own(listener.port);
  listener.waitForConnection(0);
  // The network thread waits in the handler, so nothing is accepted while
  // the kernel completes the next connection and its process closes it.
  own.sendFrame(0x1, "hold");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  { SilentPeer closed(listener.port); }
  gate.release();

  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return listener.refusedOwners.size() == 1; }); }));
  EXPECT_EQ(listener.locked([&] { return listener.refusedOwners[0]; }), std::nullopt);
  EXPECT_EQ(listener.locked([&] { return listener.connections.size(); }), 1u);
}

// A peer that connects and never finishes its handshake is closed once its
// deadline passes; a peer that finished in time is not.
TEST(QtWebSocketServerTest, AHandshakeNotCompleteByItsDeadlineIsClosed) {
  Listener listener(/*maxPendingSendBytes=*/0);
  std::string received;
  listener.onMessage = [&](const std::string& bytes) { listener.note([&] { received = bytes; }); };
  SilentPeer silent(listener.port);
  RawPeer prompt(listener.port);
  const ConnectionId promptId = listener.waitForConnection(0);
  EXPECT_FALSE(silent.closedByServer(std::chrono::milliseconds(0)));

  listener.exec.advance(WebSocketServerOptions{}.handshakeTimeout);
  EXPECT_TRUE(silent.closedByServer());

  prompt.sendFrame(0x1, "still here");
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return !received.empty(); }); }));
  EXPECT_EQ(received, "still here");
  EXPECT_FALSE(listener.locked([&] { return listener.closed.contains(promptId); }));
}

// Peers in their handshake hold at most a few descriptors: one beyond the
// cap is closed at once, and the places come free when the deadline passes.
TEST(QtWebSocketServerTest, PeersBeyondTheHandshakeCapAreClosedAtOnce) {
  Listener listener(/*maxPendingSendBytes=*/0);
  std::vector<std::unique_ptr<SilentPeer>> waiting;
  for (size_t i = 0; i < WebSocketServerOptions::kMaxHandshakes; ++i)
    waiting.push_back(std::make_unique<SilentPeer>(listener.port));
  SilentPeer beyond(listener.port);
  EXPECT_TRUE(beyond.closedByServer());
  EXPECT_FALSE(waiting.back()->closedByServer(std::chrono::milliseconds(0)));

  listener.exec.advance(WebSocketServerOptions{}.handshakeTimeout);
  for (const auto& peer : waiting) ASSERT_TRUE(peer->closedByServer());
  RawPeer later(listener.port);
  listener.waitForConnection(0);
}

// The connection cap: a peer beyond it completes its handshake, is told why
// in a close frame and never becomes a connection; a place freed by a
// closed connection is taken again.
TEST(QtWebSocketServerTest, APeerBeyondTheConnectionCapIsToldAndClosed) {
  Listener listener([](WebSocketServerOptions& o) { o.maxConnections = 2; });
  auto first = std::make_unique<RawPeer>(listener.port);
  RawPeer second(listener.port);
  const ConnectionId firstId = listener.waitForConnection(0);
  listener.waitForConnection(1);

  RawPeer beyond(listener.port);
  EXPECT_EQ(beyond.closeFrame(), std::make_pair(WebSocketServerOptions::kCloseTryAgainLater,
                                                std::string(WebSocketServerOptions::kTooManyConnections)));
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return listener.turnedAway == 1; }); }));
  EXPECT_EQ(listener.locked([&] { return listener.connections.size(); }), 2u);

  first.reset();
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return listener.closed.contains(firstId); }); }));
  RawPeer again(listener.port);
  listener.waitForConnection(2);
  EXPECT_EQ(listener.locked([&] { return listener.turnedAway; }), 1);
}

// The bytes of unfinished (fragmented) messages are capped over all
// connections together: the connection whose frame takes the sum past the
// cap is closed, and the others finish their messages.
TEST(QtWebSocketServerTest, UnfinishedMessagesAreCappedOverAllConnections) {
  constexpr size_t kCap = 64 * 1024;
  Listener listener([&](WebSocketServerOptions& o) { o.maxUnfinishedBytes = kCap; });
  std::vector<std::string> received;
  listener.onMessage = [&](const std::string& bytes) { listener.note([&] { received.push_back(bytes); }); };
  RawPeer a(listener.port);
  RawPeer b(listener.port);
  listener.waitForConnection(1);
  const ConnectionId bId = listener.locked([&] { return listener.connections[1]; });
  // Binary frames count as sent; a text frame counts as Qt holds it (two
  // bytes a character).
  const std::string piece(kCap / 4, 'x');
  a.sendFragment(0x2, piece, false);
  a.sendFragment(0x0, piece, false);  // a: half the cap
  a.roundTrip();
  b.sendFragment(0x2, piece, false);  // three quarters over both
  b.roundTrip();
  EXPECT_TRUE(listener.locked([&] { return listener.closed.empty(); }));
  b.sendFragment(0x0, piece + "!", false);  // past the cap
  EXPECT_EQ(b.closeFrame(), std::make_pair(WebSocketServerOptions::kCloseTooBig,
                                           std::string(WebSocketServerOptions::kTooMuchUnfinished)));
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return listener.closed.contains(bId); }); }));
  EXPECT_EQ(listener.locked([&] { return listener.closed[bId]; }), std::string(WebSocketServerOptions::kTooMuchUnfinished));

  // What b held counts no more: a finishes, and a new message fits again.
  a.sendFragment(0x0, "end", true);
  a.sendFragment(0x2, piece, false);
  a.sendFragment(0x0, piece, true);
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return received.size() == 2; }); }));
  EXPECT_EQ(received[0], piece + piece + "end");
  EXPECT_EQ(received[1], piece + piece);
  EXPECT_EQ(listener.locked([&] { return listener.closed.size(); }), 1u);
}

// A message left unfinished is closed at its deadline; one that is finished
// in time starts the next message's time afresh.
TEST(QtWebSocketServerTest, AMessageLeftUnfinishedIsClosedAtItsDeadline) {
  constexpr auto kTimeout = std::chrono::seconds(30);
  Listener listener([&](WebSocketServerOptions& o) { o.unfinishedMessageTimeout = kTimeout; });
  std::vector<std::string> received;
  listener.onMessage = [&](const std::string& bytes) { listener.note([&] { received.push_back(bytes); }); };
  RawPeer peer(listener.port);
  const ConnectionId id = listener.waitForConnection(0);

  peer.sendFragment(0x1, "begun", false);
  peer.roundTrip();
  listener.exec.advance(kTimeout - std::chrono::seconds(1));
  peer.sendFragment(0x0, " and done", true);
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return received.size() == 1; }); }));
  listener.exec.advance(std::chrono::seconds(2));  // the finished message's deadline has gone
  EXPECT_FALSE(listener.locked([&] { return listener.closed.contains(id); }));

  peer.sendFragment(0x1, "never ended", false);
  peer.roundTrip();
  listener.exec.advance(kTimeout);
  EXPECT_EQ(peer.closeFrame(), std::make_pair(WebSocketServerOptions::kClosePolicy,
                                              std::string(WebSocketServerOptions::kMessageTimedOut)));
  ASSERT_TRUE(listener.exec.runUntil([&] { return listener.locked([&] { return listener.closed.contains(id); }); }));
  EXPECT_EQ(received, std::vector<std::string>{"begun and done"});
}

}  // namespace
}  // namespace voxlet
