#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/reply.hpp"
#include "window/bridge_call.hpp"

// The page's command arguments, read by their JSON keys, wherever a command is answered.
namespace orvalo {

// Reads one typed argument, or explains what is wrong with it.
template <typename T> struct Arg;

template <> struct Arg<bool> {
    static constexpr std::string_view type_name = "a boolean";
    static bool matches(const nlohmann::json& value) { return value.is_boolean(); }
};

template <> struct Arg<std::string> {
    static constexpr std::string_view type_name = "a string";
    static bool matches(const nlohmann::json& value) { return value.is_string(); }
};

// Any JSON value, left for the engine to judge.
template <> struct Arg<nlohmann::json> {
    static constexpr std::string_view type_name = "a JSON value";
    static bool matches(const nlohmann::json&) { return true; }
};

// The argument `key` of `command`, or nullopt after the call was refused with the shell's
// argument error.
template <typename T>
std::optional<T> read_arg(std::string_view command, const nlohmann::json& args, const char* key,
                          Reply& reply) {
    const auto found = args.find(key);
    if (found == args.end()) {
        reply.reject(argument_error(command, "\"" + std::string(key) + "\" is missing"));
        return std::nullopt;
    }
    if (!Arg<T>::matches(*found)) {
        reply.reject(argument_error(command, "\"" + std::string(key) + "\" must be " +
                                                 std::string(Arg<T>::type_name)));
        return std::nullopt;
    }
    return found->get<T>();
}

} // namespace orvalo
