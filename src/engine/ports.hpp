#pragma once

#include <functional>
#include <string_view>

#include "support/event_emitter.hpp"
#include "support/reply.hpp"

// What the engine's command surface runs on, as interfaces, so that the commands and the sign-in
// callback handler run (and are tested) without the bus, threads of their own or a browser.
namespace orvalo {

// Runs blocking work off the main loop's thread. False when the task could not be started; the
// task object is then destroyed without running.
class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    virtual bool spawn(std::function<void()> task) = 0;
    // The same for work that must not wait behind a flood of ordinary tasks (a sign-in's
    // completion, whose code expires): a runner with bounded room keeps some of it for these.
    virtual bool spawn_reserved(std::function<void()> task) { return spawn(std::move(task)); }
};

// Opens an address in the user's browser without waiting for it. False when nothing started.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual bool open(std::string_view url) = 0;
};

} // namespace orvalo
