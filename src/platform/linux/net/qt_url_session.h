#pragma once
// UrlSession on Qt Network. Each session owns a thread with its own event loop
// and a QNetworkAccessManager living there; that thread is the session's
// delegate thread, on which every handler runs. Works without a QApplication:
// when the process has no QCoreApplication yet, one is created once on a
// parked thread of its own (Qt's event loops refuse to run without one), so
// the composition root must create its QApplication before the first session.
// Thread-safe; the destructor cancels running tasks and joins the thread (do
// not destroy a session from its own delegate thread).

#include <memory>

#include "platform/net/url_session.h"

namespace voxlet {

class QtUrlSession final : public UrlSession {
 public:
  explicit QtUrlSession(UrlSessionConfiguration configuration = {});
  ~QtUrlSession() override;
  QtUrlSession(const QtUrlSession&) = delete;
  QtUrlSession& operator=(const QtUrlSession&) = delete;

  std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request, DataTaskHandlers handlers) override;
  void invalidateAndCancel() override;

  // Makes a new QtUrlSession per call.
  static UrlSessionFactory factory();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxlet
