#include "ui/claude_code/claude_code_debug_view_model.h"

#include "platform/uuid.h"

namespace voxlet {

ClaudeCodeDebugViewModel::ClaudeCodeDebugViewModel(ClaudeCodeDebugSources sources)
    : sources_(sources), alive_(std::make_shared<ClaudeCodeDebugViewModel*>(this)) {
  startObserving();
}

ClaudeCodeDebugViewModel::~ClaudeCodeDebugViewModel() {
  *alive_ = nullptr;
  stopObserving();
}

void ClaudeCodeDebugViewModel::startObserving() {
  if (observing_) return;
  observing_ = true;
  if (sources_.relayConnected) {
    isConnected = sources_.relayConnected->get();
    subscriptions_ += sources_.relayConnected->subscribe([this](const bool& v) { isConnected = v; });
  }
  if (ClaudeCodeService* service = sources_.service) {
    agents = service->agents.get();
    subscriptions_ += service->agents.subscribe([this](const std::vector<ClaudeAgent>& v) { agents = v; });
    auto idOf = [](const std::optional<ClaudeAgent>& a) { return a ? std::optional(a->id) : std::nullopt; };
    selectedAgentId = idOf(service->selectedAgent.get());
    subscriptions_ += service->selectedAgent.subscribe(
        [this, idOf](const std::optional<ClaudeAgent>& v) { selectedAgentId = idOf(v); });
    std::weak_ptr<ClaudeCodeDebugViewModel*> weak = alive_;
    MainExecutor* main = sources_.main;
    subscriptions_ += service->messageObservers.connect(
        [weak, main](const ClaudeSessionMessage& message, const std::string&) {
          main->post([weak, message] {
            auto alive = weak.lock();
            if (alive && *alive && (*alive)->observing_) (*alive)->append(message);
          });
        });
  }
}

void ClaudeCodeDebugViewModel::stopObserving() {
  subscriptions_.clear();
  observing_ = false;
}

void ClaudeCodeDebugViewModel::append(const ClaudeSessionMessage& message) {
  std::vector<ClaudeSessionMessage> list = messages.get();
  list.push_back(message);
  if (list.size() > kMaxMessages) list.erase(list.begin());
  messages = std::move(list);
}

void ClaudeCodeDebugViewModel::requestAgentList() {
  PluginJson request = {{"id", Uuid::random().uuidString()}, {"type", "CLAUDE_LIST_REQ"}, {"payload", PluginJson::object()}};
  RelayPluginForwarder* forwarder = sources_.forwarder;
  if (!forwarder) return;
  sources_.main->post([forwarder, request] { forwarder->forwardFromRelay(request); });
}

void ClaudeCodeDebugViewModel::selectAgent(const ClaudeAgent& agent) {
  if (sources_.service) sources_.service->selectAgent(agent);
}

void ClaudeCodeDebugViewModel::clearMessages() { messages = std::vector<ClaudeSessionMessage>{}; }

}  // namespace voxlet
