#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace orvalo::shell {

// The name of the script message handler the bridge script posts to.
inline constexpr const char* bridge_handler_name = "orvalo";

// The script injected at document start in the main frame: window.__ORVALO_BRIDGE__ with
// invoke(command, args) and listen(event, handler).
std::string_view bridge_script();

using BridgeCall = std::function<void(std::string_view message_json, std::shared_ptr<ReplySink>)>;

// Adds the bridge script and the message handler to the content manager. Each call's JSON text
// goes to `call` on the main thread; its reply reaches the page on the main thread whichever
// thread answers.
void install_bridge(WebKitUserContentManager* manager, BridgeCall call);

// The pages events go to. Touched on the main thread only.
class PageRegistry {
public:
    void add(WebKitWebView* view); // forgets the view when it is destroyed
    void remove(WebKitWebView* view);
    const std::vector<WebKitWebView*>& views() const { return views_; }

private:
    std::vector<WebKitWebView*> views_;
};

// Delivers events to every registered page, from any thread.
class PageEventEmitter final : public EventEmitter {
public:
    explicit PageEventEmitter(std::shared_ptr<PageRegistry> pages);
    bool emit(std::string_view event, std::string payload_json) override;

private:
    std::shared_ptr<PageRegistry> pages_;
};

} // namespace orvalo::shell
