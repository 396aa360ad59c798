#pragma once

#include <span>
#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "standin.hpp"

namespace standin {

// One action of /control/* on the service port, for the demo and the tests. The handler serves
// only the actions listed here, so --help, which prints this list, names every one of them.
struct ControlAction {
    std::string_view method;  // GET or POST
    std::string_view verb;    // the path after /control/
    std::string_view example; // the query of the example call; empty when it takes none
    std::string_view meaning;
};

// Every control action, in the order --help lists them.
std::span<const ControlAction> control_actions();

// The --help section on the control actions: each with a curl call against SERVICE_ORIGIN.
std::string control_help(std::string_view service_origin);

void add_control_routes(SoupServer* server, StandIn& standin);

} // namespace standin
