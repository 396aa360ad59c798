/*
 * Holds every user-facing sentence as an inline constexpr string_view, grouped by where it
 * appears: the status, the device link, pairing, the audio relay and Discord sign-in. Being inline
 * constexpr, each constant has one definition across every file that includes the header and needs
 * no start-up initialisation. Most are whole sentences. A few are fragments joined with other
 * text, so their spaces, colons and full stops are part of the joining.
 */
#pragma once

#include <string_view>

// Every sentence the engine hands the user, exactly as the user reads it: in the status, and as
// the answer of a command that did not succeed. Sentences Discord sends are passed on as they come.
namespace presence::messages {

// --- the status
inline constexpr std::string_view connect_discord =
    "Connect your Discord account to publish Rich Presence.";
// Asks for the same action as connect_discord, but tells the user that a link existed and expired
// rather than never being made.
inline constexpr std::string_view link_expired =
    "This account link expired. Connect Discord again.";
inline constexpr std::string_view checking = "Checking what Orvalo is playing.";
inline constexpr std::string_view unreachable =
    "Orvalo is temporarily unreachable. Your last presence is being held.";
// Says the current presence stays during a track change, as unreachable does during an outage;
// both report keeping what Discord shows.
inline constexpr std::string_view holding =
    "Orvalo is changing tracks. Holding the current presence.";
inline constexpr std::string_view open_discord =
    "Open the Discord desktop app. Orvalo will connect automatically.";
inline constexpr std::string_view discord_rejected =
    "Discord rejected the local update. Restart Discord, then try again.";
inline constexpr std::string_view discord_not_ready =
    "Discord is not ready yet. Orvalo will keep trying quietly.";
// Followed by Discord's own answer, on one line.
inline constexpr std::string_view card_refused = "Discord did not accept the card for this track: ";
// Followed by the reason Discord gave for ending the connection, then by reconnecting.
inline constexpr std::string_view discord_closed = "Discord closed the connection: ";
// Starts with a space, so it can go straight after the reason. For example, "Discord closed the
// connection: " + reason + " Orvalo will connect again." reads as one line with no separator added
// by the caller.
inline constexpr std::string_view reconnecting = " Orvalo will connect again.";
inline constexpr std::string_view live = "This track is live on your Discord profile.";
inline constexpr std::string_view mixing = "Mixing live on your Discord profile.";
// Shares its first sentence with clear_paced; the two differ only in whether the waiting change
// shows the track or removes it.
inline constexpr std::string_view paced =
    "Discord takes only a few updates at a time. This track goes live shortly.";
inline constexpr std::string_view clear_paced =
    "Discord takes only a few updates at a time. This track goes off shortly.";
inline constexpr std::string_view track_ended =
    "The last track ended. Your presence was cleared until the next one plays.";
// Joins two states in one sentence: the service cannot be reached, and the track has already been
// cleared. This stands apart from track_ended, which blames no outage.
inline constexpr std::string_view unreachable_track_ended =
    "Orvalo is temporarily unreachable. The last track ended and was cleared.";
inline constexpr std::string_view idle = "Linked. Join a Orvalo session to publish a track.";
// The five minutes is fixed in the text and is not taken from any value.
inline constexpr std::string_view paused_cleared =
    "Paused for 5 minutes, so Discord shows nothing. Press play to show it again.";
inline constexpr std::string_view presence_off = "Discord presence is off.";
// A track kept off Discord by the user's hide list, by which of its texts matched.
inline constexpr std::string_view hidden_artist =
    "Hidden from Discord: this artist is on your hide list.";
inline constexpr std::string_view hidden_title =
    "Hidden from Discord: this title is on your hide list.";
// A private session: "Private until 15:20: Discord shows nothing.", the end in local time.
inline constexpr std::string_view private_until_prefix = "Private until ";
// Begins with a colon and a space, so prefix + time + suffix gives "Private until 15:20: Discord
// shows nothing." with nothing else inserted.
inline constexpr std::string_view private_until_suffix = ": Discord shows nothing.";
// A whole sentence for a private session with no end time, used instead of the prefix and suffix
// pair.
inline constexpr std::string_view private_until_turned_off =
    "Private until you turn it off: Discord shows nothing.";

// --- the device link
inline constexpr std::string_view reading_saved_link =
    "Reading the saved Orvalo account link. Unlock your keyring if your desktop asks.";
// Gives the locked keyring its own sentence, apart from saved_link_invalid, because unlocking it
// lets the user go on.
inline constexpr std::string_view saved_link_locked =
    "The saved link is in your locked keyring. Unlock it to go on.";
inline constexpr std::string_view saved_link_invalid = "The saved Orvalo account link is invalid.";
inline constexpr std::string_view already_linked =
    "This computer is already linked. Unlink it before restoring another link.";
// Reports a partial unlink: the local side is done, but the service side could not be ended.
inline constexpr std::string_view unlinked_here_only =
    "Unlinked on this computer, but Orvalo could not be reached to end the link there.";
inline constexpr std::string_view invalid_device_expiry =
    "Orvalo returned an invalid device expiry.";

// --- pairing
inline constexpr std::string_view code_format = "Enter the 12-character code from /presence.";
// With pairing_invalid_response and pairing_refused, this fills the unreachable, invalid and
// refused fields of a ServiceSentences. The relay and account-link groups below follow the same
// pattern.
inline constexpr std::string_view pairing_unreachable =
    "Orvalo could not verify that code. Try again in a moment.";
inline constexpr std::string_view pairing_invalid_response =
    "Orvalo returned an invalid pairing response.";
inline constexpr std::string_view invalid_device_token = "Orvalo returned an invalid device token.";
inline constexpr std::string_view invalid_server = "Orvalo returned an invalid server.";
// Along with code_used, this suits the reasons span of a ServiceSentences, where each refusal code
// has its own sentence.
inline constexpr std::string_view code_not_valid = "That pairing code is not valid.";
inline constexpr std::string_view code_used =
    "That code expired or was already used. Run /presence again.";
inline constexpr std::string_view pairing_refused = "Orvalo could not pair this device right now.";

// --- the audio relay
inline constexpr std::string_view connect_first = "Connect your Discord account first.";
inline constexpr std::string_view relay_unreachable =
    "Orvalo could not reach the audio relay right now.";
inline constexpr std::string_view relay_invalid_response =
    "Orvalo returned an invalid audio relay response.";
inline constexpr std::string_view invalid_relay_address =
    "Orvalo returned an invalid relay address.";
inline constexpr std::string_view invalid_relay_expiry = "Orvalo returned an invalid relay expiry.";
inline constexpr std::string_view join_to_stream = "Join a Orvalo session to stream audio.";
inline constexpr std::string_view relay_unavailable =
    "High-quality audio isn't available on this server yet.";
inline constexpr std::string_view relay_refused =
    "Orvalo could not start the audio relay right now.";

// --- Discord sign-in
inline constexpr std::string_view no_sign_in = "No Discord sign-in was in progress.";
// This is for a sign-in answer whose state does not match the one that was started; no_sign_in
// covers the case where nothing was started at all.
inline constexpr std::string_view sign_in_state_mismatch =
    "Discord sign-in state did not match. Try again.";
inline constexpr std::string_view discord_unreachable =
    "Could not reach Discord to complete sign-in.";
inline constexpr std::string_view discord_unexpected_response =
    "Discord returned an unexpected sign-in response.";
inline constexpr std::string_view discord_rejected_sign_in = "Discord rejected this sign-in.";
inline constexpr std::string_view no_access_token = "Discord did not return an access token.";
inline constexpr std::string_view link_unreachable =
    "Orvalo could not reach the account-link service.";
inline constexpr std::string_view link_invalid_response =
    "Orvalo returned an invalid account-link response.";
inline constexpr std::string_view invalid_device_link = "Orvalo returned an invalid device link.";
inline constexpr std::string_view discord_unverified =
    "Orvalo could not verify Discord right now. Try again.";
// Tells the user to retry, like discord_unverified. Only link_refused, further down, gives no
// retry advice.
inline constexpr std::string_view discord_unauthorized =
    "Discord did not authorize this account. Try again.";
inline constexpr std::string_view link_refused = "Orvalo could not link this Discord account.";

} // namespace presence::messages
