#pragma once

#include <string_view>

// Every sentence the window process itself hands the user: the page's answers to calls the
// engine never saw or never answered, and the lines a failed start leaves on stderr.
namespace orvalo::sentences {

// --- answers to bridge calls the engine did not answer (it went away, or the call timed out)
inline constexpr std::string_view browser_failed =
    "Could not open the browser to sign in with Discord.";
inline constexpr std::string_view pairing_stopped = "The pairing service stopped unexpectedly.";
inline constexpr std::string_view audio_relay_stopped =
    "The audio relay service stopped unexpectedly.";
inline constexpr std::string_view no_result = "The command ended without a result.";

// --- the shell's own answers to calls it refuses before any command runs
inline constexpr std::string_view invalid_call =
    "Invalid command call: expected an object with a \"command\" string.";
inline constexpr std::string_view unknown_command = "Unknown command: ";        // + the name
inline constexpr std::string_view invalid_arguments = "Invalid arguments for "; // + name: detail

// --- the engine process, as the window hears of it
inline constexpr std::string_view engine_stopped =
    "The presence engine stopped unexpectedly. Starting it again…";
// + ": " and why
inline constexpr std::string_view engine_failed = "The presence engine could not start";
// + "pid N, PATH)."
inline constexpr std::string_view engine_name_taken =
    "Another program holds Orvalo Presence's engine name (";

// --- start-up faults, followed by ": " and what went wrong
inline constexpr std::string_view window_failed = "Orvalo Presence could not start";

// --- the window as the desktop's media player
inline constexpr std::string_view media_identity = "Orvalo Presence";

} // namespace orvalo::sentences
