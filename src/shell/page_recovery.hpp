#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace orvalo::shell {

// How a view's page comes back after its web process ended (a crash, the system's memory limit):
// it is loaded afresh up to `reloads` times in a row; after that, or if it ends again, the error
// page stays. A reloaded page that ran for `forgiven_after` starts the count over.
struct PageRecovery {
    std::string page_url;
    std::string error_url;
    int reloads = 3;
    gint64 forgiven_after_us = 60 * G_USEC_PER_SEC;
    // Asked first, with whether a load has ever begun in the view: true when this ending belongs
    // to someone else (the sandbox's launch fallback, a page not yet allowed to load).
    std::function<bool(bool load_began)> handled_elsewhere;
};

void recover_page_after_crashes(WebKitWebView* view, PageRecovery recovery);

} // namespace orvalo::shell
