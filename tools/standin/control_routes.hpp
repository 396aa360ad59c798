#pragma once

#include <libsoup/soup.h>

#include "standin.hpp"

namespace standin {

// /control/* on the service port, for the demo and the tests: step the scenario, expire links,
// issue pairing codes, and read what the service and the Discord peer received.
//   POST next | pause | resume | stop | recover | expire-links | pairing-code | discord-ping
//   POST track?index=N | seek?ms=N | gap?seconds=N | mix?seconds=N | outage?seconds=N (0: open)
//   GET  state | requests?since=N | discord-frames?since=N (one "seq opcode payload" per line)
void add_control_routes(SoupServer* server, StandIn& standin);

} // namespace standin
