/*
 * Thin helpers the route handlers share to answer a libsoup request and to read its method,
 * headers, body, query or form values and socket ports.
 */
#include "http_util.hpp"

namespace standin {

// SOUP_MEMORY_COPY makes libsoup copy the bytes, so the local text may go away when this returns.
void respond_json(SoupServerMessage* msg, unsigned status, const nlohmann::json& body) {
    std::string text = body.dump();
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
}

void respond_text(SoupServerMessage* msg, unsigned status, std::string_view content_type,
                  std::string_view body) {
    // Copied because a string_view need not end in a NUL, while libsoup takes a C string for the
    // type.
    std::string type(content_type);
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

std::optional<std::string> bearer_token(SoupServerMessage* msg) {
    const char* value =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string_view text(value);
    constexpr std::string_view prefix = "Bearer ";
    // The prefix match is case-sensitive and needs the single space. "Bearer abc" gives abc, while
    // "Bearer " alone or "bearer abc" gives nothing.
    if (!text.starts_with(prefix) || text.size() == prefix.size()) {
        return std::nullopt;
    }
    return std::string(text.substr(prefix.size()));
}

std::string request_body(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    // A missing body reads as empty text.
    if (body == nullptr || body->data == nullptr) {
        return {};
    }
    return std::string(body->data, static_cast<std::size_t>(body->length));
}

std::optional<std::string> table_value(GHashTable* table, const char* key) {
    // A handler called without a query string gets a null table, which reads as absent.
    if (table == nullptr) {
        return std::nullopt;
    }
    auto* value = static_cast<const char*>(g_hash_table_lookup(table, key));
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::uint16_t local_port(SoupServerMessage* msg) {
    GSocketAddress* address = soup_server_message_get_local_address(msg);
    // Any address that is not an IP socket address reads as port 0.
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) {
        return 0;
    }
    return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
}

std::uint16_t remote_port(SoupServerMessage* msg) {
    GSocketAddress* address = soup_server_message_get_remote_address(msg);
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) {
        return 0;
    }
    return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
}

std::string method_of(SoupServerMessage* msg) {
    const char* method = soup_server_message_get_method(msg);
    return method == nullptr ? std::string() : std::string(method);
}

} // namespace standin
