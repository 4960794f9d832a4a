#include "platform/linux/net/posix_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/closed_loopback_port.h"
#include "support/raw_tcp_server.h"
#include "support/test_certificates.h"

namespace voxlet {
namespace {

using testing::ConnectionScript;
using testing::RawTcpServer;

// Collects what a connection reports, from its thread, and lets the test
// wait for it (on a condition variable, with a generous real-time bound).
class Events {
 public:
  void state(ConnectionState s, const Error* error) {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    if (error) failure_ = error->message;
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  void received(std::string data, bool complete, std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    data_ += data;
    ++receiveCompletions_;
    if (complete) complete_ = true;
    if (error) readError_ = error->message;
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), done);
  }
  bool hasState(ConnectionState s) const { return std::find(states_.begin(), states_.end(), s) != states_.end(); }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionState> states_;
  std::vector<std::thread::id> threads_;
  std::string failure_;
  std::string data_;
  std::string readError_;
  int receiveCompletions_ = 0;
  bool complete_ = false;
};

// Reads until the end of the stream or an error, one receive at a time.
void readToEnd(const std::shared_ptr<Connection>& connection, std::shared_ptr<Events> events) {
  connection->receive(1, 65536, [connection, events](std::string data, bool complete, std::optional<Error> error) {
    bool more = !complete && !error;
    events->received(std::move(data), complete, std::move(error));
    if (more) readToEnd(connection, events);
  });
}

std::unique_ptr<PosixConnectionFactory> factoryTrusting(const std::optional<std::filesystem::path>& ca) {
  auto made = PosixConnectionFactory::create(TlsTrust{ca});
  EXPECT_TRUE(made.ok()) << made.error().message;
  return std::move(made).value();
}

struct Exchange {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

// Starts a connection that sends `request` once ready and reads to the end.
Exchange startExchange(ConnectionFactory& factory, const std::string& host, uint16_t port, ConnectionSecurity security,
                       std::string request) {
  Exchange ex;
  ex.connection = factory.makeConnection({host, port}, security);
  std::weak_ptr<Connection> weak = ex.connection;
  auto events = ex.events;
  ex.connection->setStateHandler([weak, events, request](ConnectionState s, const Error* error) {
    events->state(s, error);
    if (s != ConnectionState::ready) return;
    if (auto c = weak.lock()) {
      c->send(request, [](std::optional<Error>) {});
      readToEnd(c, events);
    }
  });
  ex.connection->start();
  return ex;
}

const std::string kRequest = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kAnswer = ConnectionScript::httpResponse(200, "OK", "{\"text\":\"hi\"}");

TEST(PosixConnectionTest, PlainExchangeReadsUntilThePeerCloses) {
  RawTcpServer server;
  server.enqueue(ConnectionScript::answer(kAnswer));
  auto factory = factoryTrusting(std::nullopt);
  auto ex = startExchange(*factory, "127.0.0.1", server.port(), ConnectionSecurity::plain, kRequest);
  ASSERT_TRUE(ex.events->waitFor([&] { return ex.events->complete_; }));
  EXPECT_EQ(ex.events->data_, kAnswer);
  EXPECT_EQ(server.requests(), std::vector<std::string>{kRequest});

  ex.connection->cancel();
  ASSERT_TRUE(ex.events->waitFor([&] { return ex.events->hasState(ConnectionState::cancelled); }));
  std::lock_guard lock(ex.events->mutex_);
  EXPECT_EQ(ex.events->states_,
            (std::vector<ConnectionState>{ConnectionState::preparing, ConnectionState::ready, ConnectionState::cancelled}));
  for (auto id : ex.events->threads_) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(PosixConnectionTest, TlsWithTheTrustedAuthorityByNameAndByAddress) {
  const auto& tls = testing::sharedTestTlsMaterial();
  RawTcpServer server(RawTcpServer::TlsFiles{tls.localhost.certificateChain, tls.localhost.privateKey});
  auto factory = factoryTrusting(tls.authority.certificate);
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    server.enqueue(ConnectionScript::answer(kAnswer));
    auto ex = startExchange(*factory, host, server.port(), ConnectionSecurity::tls, kRequest);
    ASSERT_TRUE(ex.events->waitFor([&] { return ex.events->complete_ || !ex.events->failure_.empty(); }));
    EXPECT_EQ(ex.events->failure_, "");
    EXPECT_EQ(ex.events->readError_, "");
    EXPECT_EQ(ex.events->data_, kAnswer);
  }
}

TEST(PosixConnectionTest, TlsRefusesUntrustedCertificatesAndWrongNames) {
  const auto& tls = testing::sharedTestTlsMaterial();
  struct Case {
    std::string name;
    testing::TestServerCertificate certificate;
    std::optional<std::filesystem::path> trust;
    std::string host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"self-signed", tls.selfSigned, tls.authority.certificate, "localhost", "TLS certificate verification failed"},
      {"wrong host name", tls.otherName, tls.authority.certificate, "localhost", "TLS certificate verification failed"},
      {"wrong address", tls.otherName, tls.authority.certificate, "127.0.0.1", "TLS certificate verification failed"},
      {"system store only", tls.localhost, std::nullopt, "localhost", "TLS certificate verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTcpServer server(RawTcpServer::TlsFiles{c.certificate.certificateChain, c.certificate.privateKey});
    server.enqueue(ConnectionScript::answer(kAnswer));
    auto factory = factoryTrusting(c.trust);
    auto ex = startExchange(*factory, c.host, server.port(), ConnectionSecurity::tls, kRequest);
    ASSERT_TRUE(ex.events->waitFor([&] { return ex.events->hasState(ConnectionState::failed); }));
    EXPECT_NE(ex.events->failure_.find(c.expected), std::string::npos) << ex.events->failure_;
    EXPECT_FALSE(ex.events->hasState(ConnectionState::ready));
    EXPECT_TRUE(server.requests().empty() || server.requests()[0].empty());
  }
}

TEST(PosixConnectionTest, RefusedPortAndUnknownHostFail) {
  const uint16_t port = testing::closedLoopbackPort();
  ASSERT_NE(port, 0);
  auto factory = factoryTrusting(std::nullopt);

  auto refused = startExchange(*factory, "127.0.0.1", port, ConnectionSecurity::plain, kRequest);
  ASSERT_TRUE(refused.events->waitFor([&] { return refused.events->hasState(ConnectionState::failed); }));
  EXPECT_EQ(refused.events->failure_, "Connection refused");

  auto unknown = startExchange(*factory, "host.invalid", 80, ConnectionSecurity::plain, kRequest);
  ASSERT_TRUE(unknown.events->waitFor([&] { return unknown.events->hasState(ConnectionState::failed); }));
  EXPECT_NE(unknown.events->failure_.find("Cannot resolve host host.invalid"), std::string::npos) << unknown.events->failure_;
}

TEST(PosixConnectionTest, CancelCompletesPendingOperationsOnceAndEndsWithCancelled) {
  RawTcpServer server;
  server.enqueue(ConnectionScript().readRequest().holdOpen());
  auto factory = factoryTrusting(std::nullopt);
  auto ex = startExchange(*factory, "127.0.0.1", server.port(), ConnectionSecurity::plain, kRequest);
  ASSERT_TRUE(ex.events->waitFor([&] { return ex.events->hasState(ConnectionState::ready); }));
  ASSERT_TRUE(server.waitForRequests(1));

  ex.connection->cancel();
  ex.connection->cancel();
  ASSERT_TRUE(ex.events->waitFor([&] { return ex.events->hasState(ConnectionState::cancelled); }));
  {
    std::lock_guard lock(ex.events->mutex_);
    EXPECT_EQ(ex.events->receiveCompletions_, 1);
    EXPECT_EQ(ex.events->readError_, "Operation cancelled");
    EXPECT_EQ(ex.events->states_.back(), ConnectionState::cancelled);
  }

  // An operation after the end still completes, once, off this thread.
  auto late = std::make_shared<Events>();
  ex.connection->receive(1, 10, [late](std::string d, bool c, std::optional<Error> e) { late->received(d, c, e); });
  ASSERT_TRUE(late->waitFor([&] { return late->receiveCompletions_ == 1; }));
  std::lock_guard lock(late->mutex_);
  EXPECT_EQ(late->readError_, "Operation cancelled");
  EXPECT_NE(late->threads_[0], std::this_thread::get_id());
}

TEST(PosixConnectionTest, AResetAfterTheAnswerIsReportedAsAReadError) {
  RawTcpServer server;
  server.enqueue(ConnectionScript().readRequest().send(kAnswer).reset());
  auto factory = factoryTrusting(std::nullopt);
  auto ex = startExchange(*factory, "127.0.0.1", server.port(), ConnectionSecurity::plain, kRequest);
  ASSERT_TRUE(ex.events->waitFor([&] { return !ex.events->readError_.empty() || ex.events->complete_; }));
  EXPECT_EQ(ex.events->readError_, "Connection reset by peer");
  EXPECT_FALSE(ex.events->hasState(ConnectionState::failed));
}

}  // namespace
}  // namespace voxlet
