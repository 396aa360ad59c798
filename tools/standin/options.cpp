/*
 * Turns the argument list into Options and supplies the usage and flag texts that main prints for
 * --help and after an error. parse_options walks the arguments once, overwriting the defaults from
 * options.hpp, then applies two derived rules: a free service port without an explicit Discord
 * port also frees the Discord port, and an empty IPC socket path falls back to the runtime
 * directory.
 */
#include "options.hpp"

#include <charconv>
#include <cstdlib>

namespace standin {

std::string usage() {
    return "usage: orvalo-standin --cert FILE --key FILE [--service-port N] [--discord-port N]\n"
           "                      [--client-id ID] [--ipc-socket PATH|none] [--discord-log FILE]\n"
           "                      [--ready-file FILE] [--quiet]\n"
           "Serves a scripted Orvalo service, its audio relay and Discord's OAuth endpoints over\n"
           "HTTPS on 127.0.0.1, and plays the local Discord client on a Unix socket.\n";
}

std::string flag_help() {
    return "Flags:\n"
           "  --cert FILE, --key FILE  the PEM certificate and key both ports serve\n"
           "  --service-port N         the Orvalo service, its relay and /control (18443; 0: any)\n"
           "  --discord-port N         Discord's OAuth endpoints (18444; the service port: "
           "shared)\n"
           "  --client-id ID           the Discord application the IPC peer accepts\n"
           "  --ipc-socket PATH|none   the Discord client's socket "
           "($XDG_RUNTIME_DIR/discord-ipc-0)\n"
           "  --discord-log FILE       the frame log: every frame the Discord client receives,\n"
           "                           one JSON line each\n"
           "  --ready-file FILE        written, with the ports as JSON, once everything listens\n"
           "  --quiet                  no activity lines on stdout\n";
}

namespace {

// Accepts only a whole decimal string: "443" gives 443, while "", "-1", "+1", "44x" and "70000"
// all fail, because from_chars reads no sign and must consume every character.
std::expected<std::uint16_t, std::string> parse_port(const std::string& flag,
                                                     const std::string& text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return std::unexpected(flag + " needs a port number from 0 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options options;
    bool discord_port_given = false;
    // A repeated flag simply overwrites the earlier value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--quiet") {
            options.quiet = true;
            continue;
        }
        // Every flag except --quiet takes the next argument as its value, so an unknown flag in
        // last place fails here, while one followed by a value consumes it and fails below.
        if (i + 1 >= args.size()) {
            return std::unexpected("unknown flag or missing value: " + flag);
        }
        const std::string& value = args[++i];
        if (flag == "--cert") {
            options.cert_file = value;
        } else if (flag == "--key") {
            options.key_file = value;
        } else if (flag == "--service-port" || flag == "--discord-port") {
            auto port = parse_port(flag, value);
            if (!port) {
                return std::unexpected(port.error());
            }
            if (flag == "--service-port") {
                options.service_port = *port;
            } else {
                options.discord_port = *port;
                // Tracked apart from the value because an explicit --discord-port 18444 must
                // survive the rule below, and the number alone can't be told from the default.
                discord_port_given = true;
            }
        } else if (flag == "--client-id") {
            options.client_id = value;
        } else if (flag == "--ipc-socket") {
            options.ipc_socket = value;
        } else if (flag == "--discord-log") {
            options.discord_log = value;
        } else if (flag == "--ready-file") {
            options.ready_file = value;
        } else {
            return std::unexpected("unknown flag: " + flag);
        }
    }
    // Checked after the loop, so the two files may be given in any order.
    if (options.cert_file.empty() || options.key_file.empty()) {
        return std::unexpected("--cert and --key are required");
    }
    // A free service port with the default Discord port would clash with a second stand-in.
    if (options.service_port == 0 && !discord_port_given) {
        options.discord_port = 0;
    }
    if (options.ipc_socket.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // An empty XDG_RUNTIME_DIR is treated the same as a missing one.
        if (runtime == nullptr || *runtime == '\0') {
            return std::unexpected("XDG_RUNTIME_DIR is not set; pass --ipc-socket PATH or none");
        }
        options.ipc_socket = std::string(runtime) + "/discord-ipc-0";
    }
    return options;
}

} // namespace standin
