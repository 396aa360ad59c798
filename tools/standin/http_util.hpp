#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

namespace standin {

void respond_json(SoupServerMessage* msg, unsigned status, const nlohmann::json& body);
void respond_text(SoupServerMessage* msg, unsigned status, std::string_view content_type,
                  std::string_view body);

// The credential of an "Authorization: Bearer <token>" header; nothing when absent or malformed.
std::optional<std::string> bearer_token(SoupServerMessage* msg);

// The request body as text (complete: the handlers run after the whole body has arrived).
std::string request_body(SoupServerMessage* msg);

// A query or form value; nothing when absent.
std::optional<std::string> table_value(GHashTable* table, const char* key);

// The port on which the request arrived.
std::uint16_t local_port(SoupServerMessage* msg);
// The client's port on its side of the connection, or 0 when it is not a TCP connection.
std::uint16_t remote_port(SoupServerMessage* msg);

std::string method_of(SoupServerMessage* msg);

} // namespace standin
