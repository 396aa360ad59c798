/*
 * Serves the /control/ endpoints that steer the scripted session. A table of actions gives each
 * verb its HTTP method, an example query and a meaning; it is used both to route requests and to
 * write the help text. The handler checks the port and path, then checks the method against the
 * table. GET verbs answer with JSON or text snapshots. POST verbs act on the scenario, the
 * credentials or the Discord peer, then answer with the scenario's state. Numeric parameters come
 * from the query string and must be whole unsigned numbers.
 */
#include "control_routes.hpp"

#include <charconv>

#include "http_util.hpp"
#include "ipc_peer.hpp"

namespace standin {

namespace {

// Each entry is method, verb, example query and meaning. The key before '=' in the example is the
// parameter the handler reads, and an empty example means there is none. A verb listed here but
// not handled below passes find_action and is then answered 404.
constexpr ControlAction actions[] = {
    {"POST", "next", "", "the next track of the script"},
    {"POST", "track", "index=2", "jump to track N of the script (0 is the first)"},
    {"POST", "pause", "", "pause the track: Discord drops the progress bar"},
    {"POST", "resume", "", "play the paused track on"},
    {"POST", "seek", "ms=150000", "move the track to N milliseconds"},
    {"POST", "mix", "seconds=8", "mix into the next track over N seconds"},
    {"POST", "gap", "seconds=10", "nothing playing for N seconds, then the next track"},
    {"POST", "stop", "", "nothing playing until the next action"},
    {"POST", "outage", "seconds=10",
     "the feed answers 500 with an HTML page for N seconds (0: until recover)"},
    {"POST", "recover", "", "end an outage now"},
    {"POST", "expire-links", "", "revoke every device link: the program goes back to linking"},
    {"POST", "pairing-code", "", "issue a one-time pairing code, as JSON"},
    {"POST", "discord-ping", "", "the Discord client pings every connection"},
    {"POST", "discord-refuse", "text=Neon",
     "the Discord client refuses every activity with a text that contains N, as Discord may "
     "for a reason no program foresees (ERROR, code 4000)"},
    {"GET", "state", "", "the scenario now, as JSON"},
    {"GET", "requests", "since=0", "the service's request log after sequence number N, as JSON"},
    {"GET", "secrets", "",
     "every token and PKCE verifier handed out or received, as JSON (for leak scans)"},
    {"GET", "discord-frames", "since=0",
     "the frame log: every frame the Discord client received after sequence number N, one "
     "\"seq opcode payload\" line each (--discord-log FILE keeps them as JSON lines)"},
};

// Matches method and verb together, so a verb asked for under the other method returns nullptr.
const ControlAction* find_action(std::string_view method, std::string_view verb) {
    for (const ControlAction& action : actions) {
        if (action.method == method && action.verb == verb) {
            return &action;
        }
    }
    return nullptr;
}

// Parses the query value as a decimal unsigned number. A missing value, an empty or signed value,
// or any trailing text gives nullopt. For example, "10s" fails because end stops before the text's
// end.
std::optional<std::uint64_t> number(GHashTable* query, const char* key) {
    auto text = table_value(query, key);
    std::uint64_t value = 0;
    if (!text) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc{} || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

void control_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                     gpointer data) {
    auto& standin = *static_cast<StandIn*>(data);
    std::string_view verb(path);
    constexpr std::string_view prefix = "/control/";
    // A request that arrives on any port but the service port gets 404. The prefix check also
    // rejects a path with no "/control/" verb part.
    if (!standin.on_service_port(local_port(msg)) || !verb.starts_with(prefix)) {
        respond_json(msg, 404, {{"error", "unknown control"}});
        return;
    }
    verb.remove_prefix(prefix.size());
    const std::string method = method_of(msg);
    if (find_action(method, verb) == nullptr) {
        // When the verb exists only under the other method, the answer is 405 rather than 404: GET
        // /control/next finds the POST entry. Any method other than GET is checked against GET, so
        // PUT /control/state also gets 405.
        bool other_method = find_action(method == "GET" ? "POST" : "GET", verb) != nullptr;
        respond_json(
            msg, other_method ? 405 : 404,
            {{"error", other_method ? "wrong method for this control"
                                    : "unknown control; orvalo-standin --help lists them"}});
        return;
    }
    // One monotonic reading, in microseconds, is passed to every scenario call and to the final
    // describe, so they all use the same time.
    std::int64_t now = g_get_monotonic_time();
    Scenario& scenario = standin.scenario;

    if (method == "GET") {
        if (verb == "state") {
            respond_json(msg, 200, scenario.describe(now));
        } else if (verb == "requests") {
            // A missing or malformed since falls back to 0.
            respond_json(msg, 200, standin.requests.since(number(query, "since").value_or(0)));
        } else if (verb == "secrets") {
            const Credentials::Handed& handed = standin.credentials.handed_out();
            respond_json(msg, 200,
                         {{"deviceTokens", handed.device_tokens},
                          {"accessTokens", handed.access_tokens},
                          {"verifiers", handed.verifiers}});
        } else if (verb == "discord-frames") {
            std::string text;
            // Without a Discord peer, the answer is an empty body with status 200.
            if (standin.peer != nullptr) {
                for (const auto& f :
                     standin.peer->frames_since(number(query, "since").value_or(0))) {
                    text += std::to_string(f.seq) + " " + std::to_string(f.opcode) + " " +
                            f.payload + "\n";
                }
            }
            respond_text(msg, 200, "text/plain; charset=utf-8", text);
        } else {
            respond_json(msg, 404, {{"error", "unknown control"}});
        }
        return;
    }
    if (method != "POST") {
        respond_json(msg, 405, {{"error", "use GET or POST"}});
        return;
    }

    // Reads a required number. When it fails, the 400 answer has already been sent, so the caller
    // must return without responding again.
    auto need = [&](const char* key) -> std::optional<std::uint64_t> {
        auto value = number(query, key);
        if (!value) {
            respond_json(msg, 400, {{"error", std::string("needs ?") + key + "=N"}});
        }
        return value;
    };
    std::string said;
    if (verb == "next") {
        scenario.next(now);
        said = "next track";
    } else if (verb == "pause") {
        scenario.pause(now);
        said = "pause";
    } else if (verb == "resume") {
        scenario.resume(now);
        said = "resume";
    } else if (verb == "stop") {
        scenario.stop(now);
        said = "stop: nothing playing";
    } else if (verb == "recover") {
        scenario.recover(now);
        said = "service recovered";
    } else if (verb == "track") {
        auto index = need("index");
        if (!index) {
            return;
        }
        scenario.jump(now, *index);
        said = "track " + std::to_string(*index);
    } else if (verb == "seek") {
        auto ms = need("ms");
        if (!ms) {
            return;
        }
        scenario.seek(now, *ms);
        // Reports whole seconds, truncated: ms=150500 prints "seek to 150 s".
        said = "seek to " + std::to_string(*ms / 1000) + " s";
    } else if (verb == "gap" || verb == "mix" || verb == "outage") {
        auto seconds = need("seconds");
        if (!seconds) {
            return;
        }
        if (verb == "gap") {
            scenario.gap(now, *seconds);
        } else if (verb == "mix") {
            scenario.mix(now, *seconds);
        } else {
            scenario.outage(now, *seconds);
        }
        said = std::string(verb) + " for " + std::to_string(*seconds) + " s";
    } else if (verb == "expire-links") {
        std::size_t count = standin.credentials.revoke_all_device_tokens();
        said = "expired " + std::to_string(count) + " device link(s)";
    } else if (verb == "pairing-code") {
        // Answers with the code instead of the scenario and returns early, so no line is printed
        // for it.
        respond_json(msg, 200, {{"code", standin.credentials.issue_pairing_code()}});
        return;
    } else if (verb == "discord-refuse") {
        auto text = table_value(query, "text");
        // An empty text is rejected like a missing one; it would be contained in every activity
        // text.
        if (!text || text->empty()) {
            respond_json(msg, 400, {{"error", "needs ?text=TEXT"}});
            return;
        }
        if (standin.peer != nullptr) {
            // Without a peer the request still succeeds and the line is printed, but nothing is
            // refused.
            standin.peer->refuse_text(std::string(*text));
        }
        said = "discord refuses texts containing \"" + std::string(*text) + "\"";
    } else if (verb == "discord-ping") {
        if (standin.peer != nullptr) {
            standin.peer->ping_all();
        }
        said = "discord ping";
    } else {
        respond_json(msg, 404, {{"error", "unknown control"}});
        return;
    }
    // Every POST that reaches here prints a line and answers with the scenario as it stands after
    // the change.
    print_line("orvalo: " + said);
    respond_json(msg, 200, scenario.describe(now));
}

} // namespace

// A span over the static table, valid for the whole program.
std::span<const ControlAction> control_actions() {
    return actions;
}

// Builds the help text. For each action it writes a method-and-path line with the parameter shown
// as N, the wrapped meaning, and a ready curl command with the example value. For seek that is
// "POST /control/seek?ms=N" and a curl to the origin plus "/control/seek?ms=150000".
std::string control_help(std::string_view service_origin) {
    // Lines of at most 90 columns, each indented by six.
    auto wrapped = [](std::string_view words) {
        std::string text;
        std::size_t column = 0;
        while (!words.empty()) {
            std::size_t space = words.find(' ');
            std::string_view word = words.substr(0, space);
            words = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
            // Breaks before any word that would pass column 90. The first word on a line is never
            // moved, so a single word longer than 84 columns runs past 90.
            if (column != 0 && column + 1 + word.size() > 90) {
                text += "\n";
                column = 0;
            }
            text += column == 0 ? "      " : " ";
            text += word;
            column += (column == 0 ? 6 : 1) + word.size();
        }
        return text + "\n";
    };
    std::string text =
        "Control actions, on the service port (the CA is the one that signed --cert;\n"
        "the demo's is build/standin/certs/ca.pem):\n";
    for (const ControlAction& action : actions) {
        std::string path = "/control/" + std::string(action.verb);
        std::string form = path;
        if (!action.example.empty()) {
            path += "?" + std::string(action.example);
            // form keeps only the key before '=' and shows N: "text=Neon" gives "?text=N".
            form += "?" + std::string(action.example.substr(0, action.example.find('='))) + "=N";
        }
        text += "  " + std::string(action.method) + " " + form + "\n" + wrapped(action.meaning) +
                "      curl --cacert CA" + (action.method == "POST" ? " -X POST" : "") + " '" +
                std::string(service_origin) + path + "'\n";
    }
    return text;
}

void add_control_routes(SoupServer* server, StandIn& standin) {
    // The StandIn is passed as user data with no destroy function, so it must outlive the server's
    // handler.
    soup_server_add_handler(server, "/control", control_handler, &standin, nullptr);
}

} // namespace standin
