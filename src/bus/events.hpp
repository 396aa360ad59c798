#pragma once

#include <string>
#include <string_view>

// The events the page hears, named once for the engine that causes them and the window that
// passes them on.
namespace orvalo::bus {

// A sign-in completion ended: {"deviceToken","expiresAt","ok":true} or {"error","ok":false}.
inline constexpr std::string_view oauth_result_event = "discord-oauth-result";
// Sent when a delivery starts at least one completion: the page keeps waiting for the results
// however long the completions' exchanges take, until as many as were announced have arrived.
inline constexpr std::string_view callback_accepted_event = "discord-callback-accepted";
// The engine's status changed: the payload is the whole status record, as the Status property
// holds it. While no engine answers, the window sends its own record with the reason.
inline constexpr std::string_view status_changed_event = "presence-status-changed";
// The engine's settings changed, whoever changed them; it carries nothing: an open settings view
// asks for the whole record again.
inline constexpr std::string_view settings_changed_event = "presence-settings-changed";

// The sign-in event's failure form, keys in ascending order: {"error","ok":false}.
std::string oauth_failure_payload(std::string_view sentence);

} // namespace orvalo::bus
