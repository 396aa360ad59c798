#pragma once

#include <expected>
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace orvalo::shell {

// Whether the page's web processes can run in WebKit's sandbox here: inside Flatpak always;
// elsewhere when bubblewrap and the D-Bus proxy are installed and bubblewrap can set up its
// namespaces (it cannot where unprivileged user namespaces are off, and WebKit would then leave
// the window blank). The error says why not, in one line.
std::expected<void, std::string> probe_web_sandbox(const WebSandboxTools& tools);

// Turns the sandbox on for the context's web processes; only before the first one starts.
void confine_web_processes(WebKitWebContext* context);

// Calls `on_launch_failure` once, from the main loop, if the view's web process ends before any
// load began in it: the process never came up. An ending after a load began is no launch failure
// and is left to the page's recovery.
void watch_launch(WebKitWebView* view, std::function<void()> on_launch_failure);

} // namespace orvalo::shell
