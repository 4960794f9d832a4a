#include "ui/sheets/chrome_extension_test_model.h"

namespace voxlet {

ChromeExtensionTestModel::ChromeExtensionTestModel(MainExecutor& main, BrowserExtensionRequests& server)
    : main_(main), server_(server), alive_(std::make_shared<ChromeExtensionTestModel*>(this)) {
  connection_ = server_.isChromeExtensionConnected().subscribe([this](const bool&) { changed.notify(); });
}

ChromeExtensionTestModel::~ChromeExtensionTestModel() = default;

void ChromeExtensionTestModel::installAnswerHandler() {
  std::weak_ptr<ChromeExtensionTestModel*> weak = alive_;
  MainExecutor* main = &main_;
  server_.setOnSearchResult([weak, main](const std::string& type, const std::string& text) {
    main->post([weak, type, text] {
      if (auto self = weak.lock()) (*self)->answer(type, text);
    });
  });
}

void ChromeExtensionTestModel::setInput(PaneKind kind, std::string text) {
  mutablePane(kind).input = std::move(text);
  changed.notify();
}

bool ChromeExtensionTestModel::canSend(PaneKind kind) const {
  const Pane& p = pane(kind);
  return !p.input.empty() && !p.busy && isConnected();
}

void ChromeExtensionTestModel::send(PaneKind kind) {
  if (!canSend(kind)) return;
  Pane& p = mutablePane(kind);
  p.busy = true;
  p.result.clear();
  p.wait = ++nextWait_;
  const uint64_t wait = p.wait;
  changed.notify();
  if (kind == PaneKind::search) server_.sendGoogleSearch(p.input);
  else server_.askChatGPT(p.input);
  std::weak_ptr<ChromeExtensionTestModel*> weak = alive_;
  main_.postAfter(kind == PaneKind::search ? kSearchTimeout : kChatTimeout, [weak, kind, wait] {
    auto self = weak.lock();
    if (!self) return;
    ChromeExtensionTestModel& model = **self;
    Pane& pane = model.mutablePane(kind);
    if (!pane.busy || pane.wait != wait) return;
    pane.busy = false;
    pane.result = kind == PaneKind::search ? kSearchTimeoutText : kChatTimeoutText;
    model.changed.notify();
  });
}

void ChromeExtensionTestModel::answer(const std::string& type, const std::string& text) {
  Pane* p = type == "google_search" ? &search_ : type == "ask_chatgpt" ? &chat_ : nullptr;
  if (!p) return;
  p->result = text;
  p->busy = false;
  changed.notify();
}

}  // namespace voxlet
