#pragma once

#include <libsoup/soup.h>

#include "standin.hpp"

namespace standin {

// Discord's OAuth2 authorization (auto-approving) and token endpoints, with PKCE S256 checks.
void add_discord_oauth_routes(SoupServer* server, StandIn& standin);

} // namespace standin
