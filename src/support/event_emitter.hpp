#pragma once

#include <string>
#include <string_view>

namespace orvalo {

// Sends named events with a JSON payload to whoever listens (the pages, or the bus). May be
// called from any thread.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // False when the event could not be queued for delivery.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

} // namespace orvalo
