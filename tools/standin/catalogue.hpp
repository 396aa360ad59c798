#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// One track of the scripted session, as the service describes it.
struct CatalogueTrack {
    std::string slug; // names its artwork and its link
    std::string title;
    std::string author;
    std::optional<std::string> album;
    bool has_link = true;
    enum class Artwork { Https, DataUrl, None } artwork = Artwork::Https;
    bool is_explicit = false;
    std::uint64_t length_ms = 0;
    std::uint64_t start_position_ms = 0; // where the session joins the track
    std::string colour_a;                // artwork gradient
    std::string colour_b;
};

// The scripted session's tracks, in playing order: a plain one, an explicit one with data: artwork,
// one whose title is longer than Discord shows, one without a link or artwork, a live stream
// without a length, one titled with one letter (by an artist of one letter), and an explicit one
// titled with 200 emoji.
const std::vector<CatalogueTrack>& catalogue();

// An SVG cover for the track: a gradient, rings and the track's initials.
std::string artwork_svg(const CatalogueTrack& track);

// "https://host:port/artwork/<slug>.svg" or a data: URL, or nothing.
std::optional<std::string> artwork_url(const CatalogueTrack& track, const std::string& base_url);
std::optional<std::string> track_link(const CatalogueTrack& track, const std::string& base_url);

// The track whose artwork is served at /artwork/<slug>.svg.
const CatalogueTrack* find_by_slug(const std::string& slug);

} // namespace standin
