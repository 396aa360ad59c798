#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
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

class PageRegistry;

using BridgeCall = std::function<void(std::string_view message_json, std::shared_ptr<ReplySink>)>;

// Adds the bridge script and the message handler to the content manager. Each call's JSON text
// goes to `call` on the main thread; its reply reaches the page on the main thread whichever
// thread answers.
// A page's first listener for an event is reported to `pages`.
void install_bridge(WebKitUserContentManager* manager, BridgeCall call,
                    std::shared_ptr<PageRegistry> pages);

// The pages events go to, and the events no page listened for yet. Touched on the main thread
// only.
class PageRegistry {
public:
    // Forgets the view when it is destroyed; each new document in it starts with no listeners.
    void add(WebKitWebView* view);
    void remove(WebKitWebView* view);
    const std::vector<WebKitWebView*>& views() const { return views_; }

    // Delivers to the pages when a page listens for the event; otherwise keeps it (the latest
    // of each name) until one does, so a page that subscribes late still hears it once.
    void deliver(const std::string& event, const std::string& payload_json);
    // A page listens for the event from now on: what was kept for it is delivered now.
    void listening(const std::string& event);

private:
    void send(const std::string& event, const std::string& payload_json);

    std::vector<WebKitWebView*> views_;
    std::set<std::string> listened_;
    std::map<std::string, std::string> kept_;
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
