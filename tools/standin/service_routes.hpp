#pragma once

#include <libsoup/soup.h>

#include "standin.hpp"

namespace standin {

// The Orvalo service: /api/presence/*, the artwork it links to and the track pages.
void add_service_routes(SoupServer* server, StandIn& standin);

} // namespace standin
