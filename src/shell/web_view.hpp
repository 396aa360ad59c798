#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace orvalo::shell {

// Keeps JavaScriptCore's optimising compiler tiers and the memory-pressure monitor out of WebKit's
// processes; only before the first of them starts.
void tune_webkit_environment();

// The one web context of the process: persistent website data under the user's data and cache
// folders, the embedded files on the page scheme, and, in stand-in builds only, the extra
// certificates for the loopback hosts.
WebKitWebContext* create_web_context(const ShellConfig& config);

// The origin the page may navigate within: the embedded files, or the development server.
std::string allowed_origin(const ShellConfig& config);

// A web view for the page: no navigation outside `origin` (subframes included), no new windows,
// autoplay allowed, no GPU compositing, and no context menu or inspector in release builds.
WebKitWebView* create_page_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                const std::string& origin);

// The rule list that keeps the page from fetching over http(s): the content security policy
// lets connect-src wss: match https too, so fetch and XHR need their own block.
std::string_view network_block_rules();

} // namespace orvalo::shell
