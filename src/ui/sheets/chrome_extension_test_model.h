#pragma once
// The browser-extension test sheet without its widgets: two panes (a web
// search and a chatbot question) that each send their text through the
// plugin server to the connected browser extension and wait for the answer,
// an error or their time-out (30 s and 60 s). Answers are matched by type
// only, so the sheet shown last receives every answer.
//
// NOTE: each wait carries its own number and a time-out ends only the wait
// it was started for; an earlier request's time-out never ends a later
// request's wait early.
//
// Main thread only. The answer handler may be called on any thread; it only
// posts to the main executor and does nothing once the model is gone.

#include <functional>
#include <memory>
#include <string>

#include "platform/async/executor.h"
#include "platform/observable.h"

namespace voxlet {

// What the sheet needs of the plugin server's browser-extension routing.
class BrowserExtensionRequests {
 public:
  using SearchResultHandler = std::function<void(const std::string& type, const std::string& text)>;
  virtual ~BrowserExtensionRequests() = default;
  virtual const Published<bool>& isChromeExtensionConnected() const = 0;
  // Sends the text as typed; returns at once. Without an extension it only
  // logs a warning and never answers.
  virtual void sendGoogleSearch(const std::string& query) = 0;
  virtual void askChatGPT(const std::string& question) = 0;
  // Replaces the one answer handler: type "google_search" or "ask_chatgpt",
  // and the answer or "Error: " and the extension's message.
  virtual void setOnSearchResult(SearchResultHandler handler) = 0;
};

class ChromeExtensionTestModel {
 public:
  enum class PaneKind { search, chat };
  struct Pane {
    std::string input;
    bool busy = false;
    std::string result;
    uint64_t wait = 0;  // number of the current (or last) wait
  };

  static constexpr Duration kSearchTimeout = std::chrono::seconds(30);
  static constexpr Duration kChatTimeout = std::chrono::seconds(60);
  static constexpr const char* kSearchTimeoutText = "Search timed out. Please try again.";
  static constexpr const char* kChatTimeoutText = "Request timed out. Please try again.";

  ChromeExtensionTestModel(MainExecutor& main, BrowserExtensionRequests& server);
  ~ChromeExtensionTestModel();
  ChromeExtensionTestModel(const ChromeExtensionTestModel&) = delete;
  ChromeExtensionTestModel& operator=(const ChromeExtensionTestModel&) = delete;

  // Stores this model's answer handler in the server (each time the sheet shows).
  void installAnswerHandler();

  const Pane& pane(PaneKind kind) const { return kind == PaneKind::search ? search_ : chat_; }
  bool isConnected() const { return server_.isChromeExtensionConnected().get(); }
  void setInput(PaneKind kind, std::string text);
  // Enabled with text (blanks count), not busy, and connected.
  bool canSend(PaneKind kind) const;
  void send(PaneKind kind);

  // After every change of a pane or of the connection.
  Signal<> changed;

 private:
  Pane& mutablePane(PaneKind kind) { return kind == PaneKind::search ? search_ : chat_; }
  void answer(const std::string& type, const std::string& text);

  MainExecutor& main_;
  BrowserExtensionRequests& server_;
  Pane search_;
  Pane chat_;
  uint64_t nextWait_ = 0;
  Subscription connection_;
  std::shared_ptr<ChromeExtensionTestModel*> alive_;
};

}  // namespace voxlet
