#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/content_security_policy.hpp"

namespace orvalo::shell {

// The page's own origin: the embedded files, served over a custom secure scheme.
inline constexpr const char* page_scheme = "orvalo";
inline constexpr std::string_view page_origin = "orvalo://localhost/";
inline constexpr std::string_view page_start_url = "orvalo://localhost/index.html";

// Images may come from anywhere over https (album artwork); connections only as wss (the audio
// relay); everything else only from the embedded files. The page needs no <base>, forms, plugins
// or frames, and those directives do not fall back to default-src (or would allow 'self'), so
// they are closed by name. The text is in content-security-policy.txt, which the page tests serve.
inline constexpr const char* content_security_policy = ORVALO_CONTENT_SECURITY_POLICY;

// The content type a file is served with, by its extension. Module scripts only run when served
// as JavaScript.
std::string_view content_type_for(std::string_view path);

// Serves orvalo://localhost/<path> from the GResource folder `resource_prefix`, decompressed,
// with the content security policy, and marks the scheme secure and CORS-enabled.
void register_embedded_files(WebKitWebContext* context, std::string resource_prefix);

} // namespace orvalo::shell
