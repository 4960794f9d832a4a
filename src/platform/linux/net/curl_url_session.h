#pragma once
// UrlSession on libcurl. Every session of the process shares one network
// thread running one curl multi handle, so connections to a host are kept and
// reused between requests (and between sessions). Each session has its own
// delegate thread on which its handlers run, one at a time and in order for a
// task; quick handlers (see UrlSessionConfiguration) run on the network thread.
//
// Bodies reach onData through a bounded buffer per task. When the handler (a
// disk write, say) falls behind, the transfer is paused until the handler has
// taken the buffer, so the socket's receive window closes and memory stays
// bounded whatever the speed of the network.
//
// TLS uses the system CA store (or `caFile` in tests); peer and host-name
// checks are always on. HTTP/2 is spoken where a TLS server offers it.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy) as
// libcurl reads them at the start of each transfer.
//
// Thread-safe. The destructor cancels running tasks and returns once their
// completions have run; do not destroy a session on its own delegate thread,
// nor from a quick handler.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/net/url_session.h"

namespace voxlet {

struct CurlSessionOptions {
  // Trust this PEM bundle instead of the system store (tests).
  std::optional<std::filesystem::path> caFile;
  // Body bytes a task may hold before its transfer pauses. The handler gets
  // at most this much in one call; at most twice this is held per task.
  size_t maxBufferedBytes = 2u << 20;
};

class CurlUrlSession final : public UrlSession {
 public:
  explicit CurlUrlSession(UrlSessionConfiguration configuration = {}, CurlSessionOptions options = {});
  ~CurlUrlSession() override;
  CurlUrlSession(const CurlUrlSession&) = delete;
  CurlUrlSession& operator=(const CurlUrlSession&) = delete;

  std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request, DataTaskHandlers handlers) override;
  void invalidateAndCancel() override;

  // Makes a new CurlUrlSession per call.
  static UrlSessionFactory factory(CurlSessionOptions options = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxlet
