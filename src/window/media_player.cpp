/*
 * Publishes the window as an MPRIS media player on the session bus and turns the desktop's play
 * controls into requests for the page's switch. The constructor gives the two interface skeletons
 * fixed capabilities and connects their method handlers. start takes the well-known name and
 * exports both skeletons once the bus is reached. show copies the page's reported state and track
 * into the exported properties, and play hands a desktop request to the switch_player callback.
 * playing_ is written only by show and read by the toggle handler, so PlayPause flips what the
 * page last reported.
 */
#include "window/media_player.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "window/sentences.hpp"

namespace orvalo {
namespace {

constexpr const char* player_path = "/org/mpris/MediaPlayer2";
// The track id MPRIS reserves for "no track".
constexpr const char* no_track = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// Returns a pointer into the record's own string, valid only while the record is unchanged; an
// empty string counts as absent, so no empty tag is published.
const char* text_or_null(const nlohmann::json& record, const char* key) {
    const auto value = record.find(key);
    return value != record.end() && value->is_string() &&
                   !value->get_ref<const std::string&>().empty()
               ? value->get_ref<const std::string&>().c_str()
               : nullptr;
}

// Builds a floating a{sv}; a non-object track gives only the no-track id. Otherwise the id carries
// number, e.g. number 3 gives .../Track/3.
GVariant* metadata(const nlohmann::json& track, unsigned number) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    if (!track.is_object()) {
        g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                              g_variant_new_object_path(no_track));
        return g_variant_builder_end(&builder);
    }
    const std::string id = "/app/orvalo/Presence/Track/" + std::to_string(number);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(id.c_str()));
    if (const char* title = text_or_null(track, "title")) {
        g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(title));
    }
    if (const char* author = text_or_null(track, "author")) {
        const gchar* artists[] = {author, nullptr};
        // The author becomes a one-element list, because xesam:artist is a string array.
        g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    }
    if (const char* album = text_or_null(track, "albumName")) {
        g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(album));
    }
    if (const char* artwork = text_or_null(track, "artworkUrl")) {
        g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(artwork));
    }
    const auto length = track.find("lengthMs");
    // Milliseconds become microseconds, e.g. 180000 gives 180000000. Zero, negative, fractional
    // and too-large values are left out, the bound keeping the multiplication from overflowing.
    if (length != track.end() && length->is_number_unsigned() && length->get<std::uint64_t>() > 0 &&
        length->get<std::uint64_t>() < INT64_MAX / 1000) {
        g_variant_builder_add(
            &builder, "{sv}", "mpris:length",
            g_variant_new_int64(static_cast<gint64>(length->get<std::uint64_t>()) * 1000));
    }
    return g_variant_builder_end(&builder);
}

// A method the player answers without doing anything (the Can* properties say so).
template <typename... Args> void answer_only(gpointer object, const char* signal) {
    g_signal_connect(object, signal,
                     G_CALLBACK((+[](GDBusInterfaceSkeleton*, GDBusMethodInvocation* invocation,
                                     Args..., gpointer) -> gboolean {
                         g_dbus_method_invocation_return_value(invocation, nullptr);
                         return TRUE;
                     })),
                     nullptr);
}

} // namespace

MediaPlayer::MediaPlayer(Options options)
    : options_(std::move(options)), root_(orvalo_mpris_media_player2_skeleton_new()),
      player_(orvalo_mpris_media_player2_player_skeleton_new()) {
    OrvaloMprisMediaPlayer2* root = root_.get();
    const gchar* const none[] = {nullptr};
    orvalo_mpris_media_player2_set_can_quit(root, FALSE);
    orvalo_mpris_media_player2_set_can_raise(root, TRUE);
    orvalo_mpris_media_player2_set_has_track_list(root, FALSE);
    orvalo_mpris_media_player2_set_identity(root, std::string(sentences::media_identity).c_str());
    orvalo_mpris_media_player2_set_desktop_entry(root, options_.app_id.c_str());
    orvalo_mpris_media_player2_set_supported_uri_schemes(root, none);
    orvalo_mpris_media_player2_set_supported_mime_types(root, none);
    // The call is completed before raise runs, so the caller's reply does not wait on activating
    // the window.
    g_signal_connect(root, "handle-raise",
                     G_CALLBACK((+[](OrvaloMprisMediaPlayer2* root,
                                     GDBusMethodInvocation* invocation, gpointer self) -> gboolean {
                         orvalo_mpris_media_player2_complete_raise(root, invocation);
                         if (auto& raise = static_cast<MediaPlayer*>(self)->options_.raise) {
                             raise();
                         }
                         return TRUE;
                     })),
                     this);
    answer_only<>(root, "handle-quit");

    OrvaloMprisMediaPlayer2Player* player = player_.get();
    orvalo_mpris_media_player2_player_set_playback_status(player, "Stopped");
    orvalo_mpris_media_player2_player_set_rate(player, 1.0);
    orvalo_mpris_media_player2_player_set_minimum_rate(player, 1.0);
    orvalo_mpris_media_player2_player_set_maximum_rate(player, 1.0);
    orvalo_mpris_media_player2_player_set_volume(player, 1.0);
    orvalo_mpris_media_player2_player_set_position(player, 0);
    // A null json is not an object, so the player starts out with the no-track id.
    orvalo_mpris_media_player2_player_set_metadata(player, metadata(nullptr, 0));
    orvalo_mpris_media_player2_player_set_can_play(player, TRUE);
    orvalo_mpris_media_player2_player_set_can_pause(player, TRUE);
    orvalo_mpris_media_player2_player_set_can_control(player, TRUE);
    orvalo_mpris_media_player2_player_set_can_go_next(player, FALSE);
    orvalo_mpris_media_player2_player_set_can_go_previous(player, FALSE);
    orvalo_mpris_media_player2_player_set_can_seek(player, FALSE);
    // The page's switch, from the desktop: on, off, or the other way from what it shows.
    auto on = +[](OrvaloMprisMediaPlayer2Player*, GDBusMethodInvocation* invocation,
                  gpointer self) -> gboolean {
        // Each handler replies first and then asks the page; the shown state changes only when the
        // page reports back through show.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        static_cast<MediaPlayer*>(self)->play(true);
        return TRUE;
    };
    auto off = +[](OrvaloMprisMediaPlayer2Player*, GDBusMethodInvocation* invocation,
                   gpointer self) -> gboolean {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        static_cast<MediaPlayer*>(self)->play(false);
        return TRUE;
    };
    auto toggle = +[](OrvaloMprisMediaPlayer2Player*, GDBusMethodInvocation* invocation,
                      gpointer self) -> gboolean {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        auto* media = static_cast<MediaPlayer*>(self);
        media->play(!media->playing_);
        return TRUE;
    };
    g_signal_connect(player, "handle-play", G_CALLBACK(on), this);
    g_signal_connect(player, "handle-pause", G_CALLBACK(off), this);
    // Stop is handled like Pause: both ask the page to switch off.
    g_signal_connect(player, "handle-stop", G_CALLBACK(off), this);
    g_signal_connect(player, "handle-play-pause", G_CALLBACK(toggle), this);
    // A live mix has no next, previous or place to go to.
    answer_only<>(player, "handle-next");
    answer_only<>(player, "handle-previous");
    answer_only<gint64>(player, "handle-seek");
    answer_only<const gchar*, gint64>(player, "handle-set-position");
    answer_only<const gchar*>(player, "handle-open-uri");
}

MediaPlayer::~MediaPlayer() {
    // Unowning stops further bus callbacks that use this; the disconnects below remove the
    // handlers given this as data, while answer_only handlers carry none.
    if (owner_id_ != 0) {
        g_bus_unown_name(owner_id_);
    }
    g_signal_handlers_disconnect_by_data(root_.get(), this);
    g_signal_handlers_disconnect_by_data(player_.get(), this);
    // A window that ended before the bus was reached never exported them.
    for (GDBusInterfaceSkeleton* skeleton :
         {G_DBUS_INTERFACE_SKELETON(root_.get()), G_DBUS_INTERFACE_SKELETON(player_.get())}) {
        if (g_dbus_interface_skeleton_get_connection(skeleton) != nullptr) {
            g_dbus_interface_skeleton_unexport(skeleton);
        }
    }
}

void MediaPlayer::start() {
    // A second start does nothing while the name is held.
    if (owner_id_ != 0) {
        return;
    }
    const std::string name = "org.mpris.MediaPlayer2." + options_.app_id;
    // With DO_NOT_QUEUE, a name another process already holds is not waited for, and with no lost
    // handler that outcome goes unnoticed.
    owner_id_ = g_bus_own_name(
        G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        // Exported before the name is taken, so a widget that sees the name finds the player.
        [](GDBusConnection* connection, const gchar*, gpointer self) {
            auto* media = static_cast<MediaPlayer*>(self);
            for (GDBusInterfaceSkeleton* skeleton :
                 {G_DBUS_INTERFACE_SKELETON(media->root_.get()),
                  G_DBUS_INTERFACE_SKELETON(media->player_.get())}) {
                GErrorPtr error;
                // A failed export is only reported; the other skeleton is still tried.
                if (!g_dbus_interface_skeleton_export(skeleton, connection, player_path,
                                                      GErrorOut(error))) {
                    std::fprintf(stderr,
                                 "orvalo-presence: the media player could not be shown: %s\n",
                                 error_text(error, "no reason given").c_str());
                }
            }
        },
        nullptr, nullptr, this, nullptr);
}

void MediaPlayer::show(bool playing, const nlohmann::json& track) {
    OrvaloMprisMediaPlayer2Player* player = player_.get();
    // Only changes are written, so repeated reports of the same state emit no property change.
    if (playing != playing_) {
        playing_ = playing;
        orvalo_mpris_media_player2_player_set_playback_status(player,
                                                              playing ? "Playing" : "Stopped");
    }
    // Any non-object track, such as a string, is stored as null, so successive non-object tracks
    // compare equal and change nothing.
    const nlohmann::json shown = track.is_object() ? track : nlohmann::json();
    if (shown != track_) {
        track_ = shown;
        // Each new track gets the next number and so a new track id.
        orvalo_mpris_media_player2_player_set_metadata(player, metadata(track_, ++track_number_));
    }
    // Flushing sends the pending property changes now, not on the skeleton's later idle emission.
    g_dbus_interface_skeleton_flush(G_DBUS_INTERFACE_SKELETON(player));
}

void MediaPlayer::play(bool on) {
    // With no switch_player set, the desktop's request is dropped.
    if (options_.switch_player) {
        options_.switch_player(on);
    }
}

} // namespace orvalo
