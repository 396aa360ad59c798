#pragma once

#include <functional>
#include <string>
#include <string_view>

// The few things the command surface needs from the window shell, as interfaces, so that the
// dispatcher and the sign-in callback handler run (and are tested) without GTK.
namespace orvalo {

// Where one bridge call's answer goes. Implementations may be called from any thread and
// must deliver on the shell's main thread themselves.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void resolve(std::string json_text) = 0; // a complete JSON value
    virtual void reject(std::string sentence) = 0;   // the plain sentence the page shows
};

// Native-to-page events, sent to every page. May be called from any thread.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // False when the event could not be queued for delivery.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

// Runs blocking work off the shell's threads. False when the task could not be started; the
// task object is then destroyed without running.
class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    virtual bool spawn(std::function<void()> task) = 0;
};

// Opens an address in the user's browser without waiting for it. False when nothing started.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual bool open(std::string_view url) = 0;
};

} // namespace orvalo
