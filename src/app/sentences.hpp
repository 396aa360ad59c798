#pragma once

#include <string_view>

// Every sentence the app layer itself hands the user: the page's answers to calls the engine never
// saw, and the lines a failed start leaves on stderr.
namespace orvalo::sentences {

// --- answers to bridge calls
inline constexpr std::string_view browser_failed =
    "Could not open the browser to sign in with Discord.";
inline constexpr std::string_view pairing_stopped = "The pairing service stopped unexpectedly.";
inline constexpr std::string_view audio_relay_stopped =
    "The audio relay service stopped unexpectedly.";
inline constexpr std::string_view no_result = "The command ended without a result.";
inline constexpr std::string_view sign_in_page_just_opened =
    "The Discord sign-in page was opened a moment ago. Finish there, or try again shortly.";
inline constexpr std::string_view sign_in_not_started =
    "The sign-in could not be completed just now. Try again.";
inline constexpr std::string_view sign_in_cancelled = "Discord sign-in was cancelled.";
inline constexpr std::string_view callback_unreadable =
    "The sign-in answer from the browser could not be read.";
inline constexpr std::string_view invalid_call =
    "Invalid command call: expected an object with a \"command\" string.";
inline constexpr std::string_view unknown_command = "Unknown command: ";        // + the name
inline constexpr std::string_view invalid_arguments = "Invalid arguments for "; // + name: detail

// --- the engine process, as the window and the engine's callers hear of it
inline constexpr std::string_view engine_starting = "The presence engine is still starting.";
inline constexpr std::string_view engine_stopped =
    "The presence engine stopped unexpectedly. Starting it again…";
// + ": " and why
inline constexpr std::string_view engine_failed = "The presence engine could not start";

// --- the tray item the engine shows while it runs without a window
inline constexpr std::string_view tray_title = "Orvalo Presence";
inline constexpr std::string_view tray_open = "Open Orvalo Presence";
inline constexpr std::string_view tray_presence = "Discord presence";
inline constexpr std::string_view tray_quit = "Quit Orvalo Presence";
// The tooltip's one line: + the track's title, " — " and its artist.
inline constexpr std::string_view tray_live = "Live on Discord: ";
inline constexpr std::string_view tray_presence_off = "Presence off";
inline constexpr std::string_view tray_not_linked = "Not linked";

// --- the window as the desktop's media player
inline constexpr std::string_view media_identity = "Orvalo Presence";

// --- start-up faults, each followed by ": " and what went wrong
inline constexpr std::string_view http_client_failed =
    "Orvalo Presence HTTP client could not start";
inline constexpr std::string_view worker_failed = "Orvalo Presence worker could not start";
inline constexpr std::string_view window_failed = "Orvalo Presence could not start";

} // namespace orvalo::sentences
