/*
 * Serves files compiled into the program's GResource bundle to the web view under a custom URI
 * scheme. register_embedded_files registers serve for page_scheme with a resource prefix the
 * registration owns, and marks the scheme secure and CORS-enabled. resource_path_for turns each
 * request address into a resource path, accepting only host localhost and plain path segments. The
 * bytes are then answered with status 200, a type picked by file extension, and headers that fix
 * the type and the content security policy. An address that is refused, or that names no resource,
 * fails as not found with one fixed message.
 */
#include "shell/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "support/glib_handle.hpp"

namespace orvalo::shell {
namespace {

// What the page's loader reports for any address that names no embedded file.
constexpr const char* not_embedded = "Not an embedded file.";

struct SchemeSource {
    std::string resource_prefix;
};

// The handle owns the GError and frees it after WebKit has finished the request with it.
void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The file a request names, or nullopt for anything outside the embedded folder.
std::optional<std::string> resource_path_for(const char* uri, const std::string& prefix) {
    GErrorPtr error;
    GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, GErrorOut(error)));
    if (!parsed) {
        return std::nullopt;
    }
    const char* host = g_uri_get_host(parsed.get());
    // Only the host localhost is served; an address with another host, or none, is refused even
    // when its path exists.
    if (host == nullptr || std::string_view(host) != "localhost") {
        return std::nullopt;
    }
    std::string path = g_uri_get_path(parsed.get()); // already percent-decoded
    // The decoded path must start with a slash and hold no NUL byte, since a NUL would cut short
    // the C string the lookup receives.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // A directory address maps to its index: /docs/ becomes /docs/index.html, and / becomes
    // /index.html.
    if (path.back() == '/') {
        path += "index.html";
    }
    // Resource lookups are exact, but a ".." segment never names an embedded file anyway.
    for (std::size_t start = 1; start <= path.size();) {
        // Walks the segments between slashes, and an empty, '.' or '..' segment refuses the
        // address. Example: /a//b fails on its empty segment, while /a/b.js checks a then b.js and
        // passes.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment(path.data() + start, end - start);
        if (segment == ".." || segment == "." || segment.empty()) {
            return std::nullopt;
        }
        start = end + 1;
    }
    // The prefix is joined as it stands to the leading-slash path: prefix /app with /a.js gives
    // /app/a.js.
    return prefix + path;
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* source = static_cast<const SchemeSource*>(user_data);
    const auto path =
        resource_path_for(webkit_uri_scheme_request_get_uri(request), source->resource_prefix);
    if (!path) {
        fail(request, G_IO_ERROR_NOT_FOUND, not_embedded);
        return;
    }
    GErrorPtr error;
    GBytesPtr data(
        g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, GErrorOut(error)));
    // A path that passes the checks but names no resource fails with the same message as a refused
    // address, so the page cannot tell the two apart.
    if (!data) {
        fail(request, G_IO_ERROR_NOT_FOUND, not_embedded);
        return;
    }
    const gsize size = g_bytes_get_size(data.get());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    const std::string content_type(content_type_for(*path));
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own the response takes its type from them, not from the field above.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy);
    // nosniff stops the engine from guessing any type other than the one sent.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

std::string_view content_type_for(std::string_view path) {
    // The first suffix match wins, checked in list order. Anything unmatched, such as /font.ttf,
    // is served as application/octet-stream.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
    }};
    for (const auto& [extension, type] : types) {
        if (path.ends_with(extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

void register_embedded_files(WebKitWebContext* context, std::string resource_prefix) {
    // The registration owns the source and frees it through the destroy notify, so serve can read
    // the prefix for as long as the scheme is registered.
    auto* source = new SchemeSource{std::move(resource_prefix)};
    webkit_web_context_register_uri_scheme(context, page_scheme, serve, source, [](gpointer data) {
        delete static_cast<SchemeSource*>(data);
    });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registered as secure and as CORS-enabled, so WebKit treats its content as coming from a
    // secure origin and applies CORS to requests made to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
}

} // namespace orvalo::shell
