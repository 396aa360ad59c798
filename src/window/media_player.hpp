#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bus/media_player.h"
#include "support/glib_handle.hpp"

namespace orvalo {

// The window's high-quality audio as the desktop's media keys and media widget see it: an MPRIS
// player at /org/mpris/MediaPlayer2 under org.mpris.MediaPlayer2.<application id>, owned while
// the window is open. It shows the track the page shows and whether the page's player is on;
// Play, Pause, PlayPause and Stop ask the page to switch the player, and the player's state comes
// back from the page. On the main thread.
class MediaPlayer {
public:
    struct Options {
        std::string app_id;
        // Asks the page to turn its player on (true) or off.
        std::function<void(bool play)> switch_player;
        // Brings the window to the front.
        std::function<void()> raise;
    };

    explicit MediaPlayer(Options options);
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;
    ~MediaPlayer();

    // Owns the player's name on the session bus, with both interfaces exported; once.
    void start();

    // What the page reports: whether its player is on, and the track it shows (its record, with
    // "title", "author", "albumName", "artworkUrl", "lengthMs"), or null. Every change goes out
    // as PropertiesChanged.
    void show(bool playing, const nlohmann::json& track);

private:
    void play(bool on);

    Options options_;
    GObjectPtr<OrvaloMprisMediaPlayer2> root_;
    GObjectPtr<OrvaloMprisMediaPlayer2Player> player_;
    guint owner_id_ = 0;
    bool playing_ = false;
    nlohmann::json track_;
    unsigned track_number_ = 0; // the track id's number, new for each track
};

} // namespace orvalo
