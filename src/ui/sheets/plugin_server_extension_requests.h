#pragma once
// The browser-extension test sheet's view of the plugin server's routing to
// the extension: the connection flag, the two requests and the one answer
// handler. Main thread only; borrows the server, which outlives it.

#include <string>
#include <utility>

#include "plugins/web_socket_plugin_server.h"
#include "ui/sheets/chrome_extension_test_model.h"

namespace voxlet {

class PluginServerExtensionRequests final : public BrowserExtensionRequests {
 public:
  explicit PluginServerExtensionRequests(WebSocketPluginServer& server) : server_(server) {}
  const Published<bool>& isChromeExtensionConnected() const override { return server_.isChromeExtensionConnected; }
  void sendGoogleSearch(const std::string& query) override { server_.sendGoogleSearch(query); }
  void askChatGPT(const std::string& question) override { server_.askChatGPT(question); }
  void setOnSearchResult(SearchResultHandler handler) override { server_.onSearchResult = std::move(handler); }

 private:
  WebSocketPluginServer& server_;
};

}  // namespace voxlet
