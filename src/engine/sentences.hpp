#pragma once

#include <string_view>

// Every sentence the engine process itself hands the user: its answers to the page's commands
// (through the window), the sign-in's outcomes, and the lines a failed start leaves on stderr.
namespace orvalo::sentences {

// --- answers to commands
inline constexpr std::string_view browser_failed =
    "Could not open the browser to sign in with Discord.";
inline constexpr std::string_view pairing_stopped = "The pairing service stopped unexpectedly.";
inline constexpr std::string_view audio_relay_stopped =
    "The audio relay service stopped unexpectedly.";
inline constexpr std::string_view no_result = "The command ended without a result.";
inline constexpr std::string_view sign_in_page_just_opened =
    "The Discord sign-in page was opened a moment ago. Finish there, or try again shortly.";
inline constexpr std::string_view engine_starting = "The presence engine is still starting.";

// --- the sign-in's outcomes
inline constexpr std::string_view sign_in_not_started =
    "The sign-in could not be completed just now. Try again.";
inline constexpr std::string_view sign_in_cancelled = "Discord sign-in was cancelled.";
inline constexpr std::string_view callback_unreadable =
    "The sign-in answer from the browser could not be read.";
// --- calls the engine refuses before any handler sees them
// Each followed by a short excerpt of what was given (see bounded_arguments.hpp).
inline constexpr std::string_view setting_name_too_long = "That setting name is too long: ";
inline constexpr std::string_view setting_value_too_long = "That setting value is too long: ";
inline constexpr std::string_view argument_too_long = "That value is too long: ";
inline constexpr std::string_view callbacks_too_long =
    "The sign-in answer handed over is too long to be one.";
inline constexpr std::string_view only_the_window =
    "Only the Orvalo Presence window may sign in, link or unlink this computer.";

// --- the tray item the engine shows while it runs without a window
inline constexpr std::string_view tray_title = "Orvalo Presence";
inline constexpr std::string_view tray_open = "Open Orvalo Presence";
inline constexpr std::string_view tray_presence = "Discord presence";
inline constexpr std::string_view tray_private_hour = "Private for an hour";
inline constexpr std::string_view tray_quit = "Quit Orvalo Presence";
// The tooltip's one line: + the track's title, " — " and its artist.
inline constexpr std::string_view tray_live = "Live on Discord: ";
inline constexpr std::string_view tray_presence_off = "Presence off";
inline constexpr std::string_view tray_not_linked = "Not linked";

// --- start-up faults, each followed by ": " and what went wrong
inline constexpr std::string_view http_client_failed =
    "Orvalo Presence HTTP client could not start";
inline constexpr std::string_view worker_failed = "Orvalo Presence worker could not start";

} // namespace orvalo::sentences
