#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalo::engine {

// The most of a caller's text a refusal quotes back.
inline constexpr std::size_t excerpt_bytes = 24;

// The start of `text` as a refusal quotes it: at most `limit` bytes, cut at a character boundary
// and marked with "…" where cut, control characters shown as spaces, between quotation marks.
std::string excerpt(std::string_view text, std::size_t limit = excerpt_bytes);

// The sentence a call of `method` is refused with when one of its string arguments is larger
// than the method takes or breaks its argument's rule (a device token, a pairing code); nullopt
// when every argument may go on to the method. Asked before anything else reads the arguments,
// so that no parser or sentence ever sees more than the limit.
std::optional<std::string> refused_arguments(std::string_view method, GVariant* parameters);

// The same for the value of a property set by a caller.
std::optional<std::string> refused_property_value(GVariant* value);

} // namespace orvalo::engine
