/*
 * Holds the fixed list of tracks the scripted session plays and derives what the service serves
 * for each one. Each track gets an SVG cover drawn from its two colours and its initials. Its
 * artwork URL is an https path under the base URL, a base64 data: URL of that same SVG, or
 * nothing. It gets a link only when has_link is set. find_by_slug maps an artwork path's slug back
 * to its entry. The list is built once and lives for the whole program, so returned references and
 * pointers stay valid.
 */
#include "catalogue.hpp"

#include <string_view>

#include <glib.h>

#include "glib_ptr.hpp"

namespace standin {

namespace {

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

} // namespace

const std::vector<CatalogueTrack>& catalogue() {
    using A = CatalogueTrack::Artwork;
    // A function-local static, initialised once on the first call. Entries are in playing order,
    // and each brace lists CatalogueTrack's fields in declaration order. The emoji title is 200
    // notes of two UTF-16 units each, 400 units in all.
    static const std::vector<CatalogueTrack> tracks = {
        {"neon-harbor", "Neon Harbor", "The Lantern Club", "Tidal Lights", true, A::Https, false,
         221'000, 42'000, "#ff6b6b", "#5f27cd"},
        {"paper-satellites", "Paper Satellites", "Mira Okafor", "Low Orbit", true, A::DataUrl, true,
         178'000, 15'000, "#48dbfb", "#0abde3"},
        {"long-reprise",
         "The Extraordinarily Long and Winding Instrumental Reprise of Everything We Never Said at "
         "the Harbour Lights Festival (Live, Extended Director's Cut)",
         "Orchestra of the Quiet Hours & Friends", std::nullopt, true, A::Https, false, 5'025'000,
         0, "#feca57", "#ff9f43"},
        {"field-notes", "Field Notes", "Ada Quill", "Small Hours", false, A::None, false, 143'000,
         0, "#1dd1a1", "#10ac84"},
        {"studio-seven", "Live from Studio 7", "Orvalo Radio", std::nullopt, true, A::Https, false,
         0, 0, "#c8d6e5", "#576574"},
        // Discord refuses a text line shorter than two characters...
        {"one-letter", "M", "Q", "U", true, A::Https, false, 194'000, 0, "#ff9ff3", "#f368e0"},
        // ...and one longer than 128 UTF-16 units: each of these notes counts two.
        {"emoji-title", repeated("\U0001F3B5", 200), "The Emoji Choir", "\u2661", true, A::Https,
         true, 201'000, 0, "#54a0ff", "#2e86de"},
    };
    return tracks;
}

namespace {

// Takes the first ASCII letter or digit of each space-separated word, upper-cased, up to two of
// them: "Neon Harbor" gives "NH" and "M" gives "M". A word that begins with any other character,
// such as "(Live", adds nothing. Bytes of multibyte characters are never ASCII alphanumerics, so
// an all-emoji title gives an empty string.
std::string initials(const std::string& title) {
    std::string out;
    bool word_start = true;
    for (char c : title) {
        if (c == ' ') {
            word_start = true;
        } else if (word_start && g_ascii_isalnum(c) && out.size() < 2) {
            out += g_ascii_toupper(c);
            word_start = false;
        } else {
            word_start = false;
        }
    }
    return out;
}

} // namespace

std::string artwork_svg(const CatalogueTrack& track) {
    // The 512x512 drawing is the same for every track apart from the two gradient stops and the
    // centred initials.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\" "
           "viewBox=\"0 0 512 512\"><defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" "
           "y2=\"1\"><stop offset=\"0\" stop-color=\"" +
           track.colour_a + "\"/><stop offset=\"1\" stop-color=\"" + track.colour_b +
           "\"/></linearGradient></defs><rect width=\"512\" height=\"512\" fill=\"url(#g)\"/>"
           "<circle cx=\"256\" cy=\"256\" r=\"170\" fill=\"none\" stroke=\"#ffffff\" "
           "stroke-opacity=\"0.35\" stroke-width=\"18\"/><circle cx=\"256\" cy=\"256\" r=\"96\" "
           "fill=\"none\" stroke=\"#ffffff\" stroke-opacity=\"0.5\" stroke-width=\"10\"/>"
           "<text x=\"256\" y=\"290\" font-family=\"sans-serif\" font-size=\"96\" "
           "font-weight=\"700\" fill=\"#ffffff\" text-anchor=\"middle\">" +
           initials(track.title) + "</text></svg>";
}

std::optional<std::string> artwork_url(const CatalogueTrack& track, const std::string& base_url) {
    switch (track.artwork) {
    case CatalogueTrack::Artwork::Https:
        return base_url + "/artwork/" + track.slug + ".svg";
    case CatalogueTrack::Artwork::DataUrl: {
        std::string svg = artwork_svg(track);
        // g_base64_encode returns a newly allocated string; GCharPtr holds it while it is copied
        // into the returned URL.
        GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(svg.data()), svg.size()));
        return "data:image/svg+xml;base64," + std::string(encoded.get());
    }
    case CatalogueTrack::Artwork::None:
        break;
    }
    // Reached for Artwork::None, so those tracks have no artwork URL.
    return std::nullopt;
}

std::optional<std::string> track_link(const CatalogueTrack& track, const std::string& base_url) {
    if (!track.has_link) {
        return std::nullopt;
    }
    return base_url + "/track/" + track.slug;
}

// Linear search over the short static list. It returns a pointer into that list, or nullptr for a
// slug it does not know.
const CatalogueTrack* find_by_slug(const std::string& slug) {
    for (const auto& track : catalogue()) {
        if (track.slug == slug) {
            return &track;
        }
    }
    return nullptr;
}

} // namespace standin
