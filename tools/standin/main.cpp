// orvalo-standin: a scripted Orvalo service with its audio relay, Discord's OAuth endpoints and a
// local Discord client, all on loopback, so that the whole sign-in and presence chain can run on
// a machine without either.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include <glib-unix.h>
#include <libsoup/soup.h>

#include "control_routes.hpp"
#include "discord_oauth_routes.hpp"
#include "glib_ptr.hpp"
#include "ipc_peer.hpp"
#include "relay.hpp"
#include "service_routes.hpp"
#include "standin.hpp"

namespace standin {

void print_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

// Binds one HTTPS listener on loopback and returns the port actually bound, or nullopt after
// printing the reason to stderr. A fixed port is returned as asked; for port 0 the kernel picks
// one and it is read back from the server's URI list.
std::optional<std::uint16_t> listen_on(SoupServer* server, std::uint16_t port) {
    GObjectPtr<GSocketAddress> address(g_inet_socket_address_new_from_string("127.0.0.1", port));
    GError* raw = nullptr;
    if (!soup_server_listen(server, address.get(), SOUP_SERVER_LISTEN_HTTPS, &raw)) {
        GErrorPtr error(raw);
        std::cerr << "orvalo-standin: cannot listen on 127.0.0.1:" << port << ": " << error->message
                  << "\n";
        return std::nullopt;
    }
    if (port != 0) {
        return port;
    }
    // The newest listener is the one just added: take the highest-numbered new port.
    std::uint16_t found = 0;
    GSList* uris = soup_server_get_uris(server);
    for (GSList* item = uris; item != nullptr; item = item->next) {
        found = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(item->data)));
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return found;
}

// Runs as a Unix signal source; returning G_SOURCE_REMOVE detaches it after the first signal it
// handles.
gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int run(const Options& options) {
    GError* raw = nullptr;
    GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_files(
        options.cert_file.c_str(), options.key_file.c_str(), &raw));
    if (!certificate) {
        GErrorPtr error(raw);
        std::cerr << "orvalo-standin: cannot read the certificate or key: " << error->message
                  << "\n";
        return 1;
    }
    // One server carries both roles; handlers tell the ports apart by the local port of each
    // message.
    GObjectPtr<SoupServer> server(
        SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", certificate.get(),
                                 "server-header", "orvalo-standin", nullptr)));

    auto service_port = listen_on(server.get(), options.service_port);
    if (!service_port) {
        return 1;
    }
    std::uint16_t discord_port = *service_port;
    // Worked cases: the defaults 18443 and 18444 give two listeners; equal non-zero ports skip
    // this block and share one; service 0 with discord 0 (what parse_options sets when only
    // --service-port 0 is given) also shares; service 0 with an explicit Discord port opens a
    // second listener.
    if (options.discord_port != options.service_port || options.service_port == 0) {
        if (options.service_port == 0 && options.discord_port == 0) {
            // Both free: one listener is enough, and tests need only one port.
            discord_port = *service_port;
        } else {
            auto port = listen_on(server.get(), options.discord_port);
            if (!port) {
                return 1;
            }
            discord_port = *port;
        }
    }

    std::string service_origin = "https://127.0.0.1:" + std::to_string(*service_port);
    // The scenario starts its first track at this moment and builds its links from the service
    // origin.
    StandIn standin{
        .options = options,
        .service_port = *service_port,
        .discord_port = discord_port,
        .service_origin = service_origin,
        .discord_origin = "https://127.0.0.1:" + std::to_string(discord_port),
        .scenario = Scenario(service_origin, g_get_monotonic_time()),
        .credentials = {},
        .requests = {},
        .peer = nullptr,
    };

    // Held in run's scope so the peer lives as long as the loop; standin.peer stays null when the
    // socket is "none".
    std::unique_ptr<IpcPeer> peer;
    if (options.ipc_socket != "none") {
        peer = std::make_unique<IpcPeer>(options.ipc_socket, options.client_id, options.discord_log,
                                         options.quiet);
        if (auto started = peer->start(); !started) {
            std::cerr << "orvalo-standin: " << started.error() << "\n";
            return 1;
        }
        standin.peer = peer.get();
    }

    add_service_routes(server.get(), standin);
    add_discord_oauth_routes(server.get(), standin);
    add_control_routes(server.get(), standin);
    // Declared after standin, so the relay is destroyed first and its destructor removes its timer
    // before the state it reads goes away.
    Relay relay(server.get(), standin);

    nlohmann::json ready = {{"servicePort", standin.service_port},
                            {"discordPort", standin.discord_port},
                            {"serviceOrigin", standin.service_origin},
                            {"discordOrigin", standin.discord_origin},
                            {"ipcSocket", options.ipc_socket}};
    print_line("orvalo-standin: service " + standin.service_origin + ", Discord web " +
               standin.discord_origin + ", Discord IPC " + options.ipc_socket);
    // Written only after every route is mounted, so a test that waits for this file finds each
    // endpoint served as soon as the loop runs.
    if (!options.ready_file.empty()) {
        // Written under another name first, so a reader never sees half a file.
        std::string partial = options.ready_file + ".partial";
        std::ofstream(partial) << ready.dump() << "\n";
        std::rename(partial.c_str(), options.ready_file.c_str());
    }

    // Blocks until quit_loop stops the loop; disconnecting afterwards closes the listeners before
    // the final line is printed.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, quit_loop, loop);
    g_unix_signal_add(SIGTERM, quit_loop, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    soup_server_disconnect(server.get());
    print_line("orvalo-standin: stopped");
    return 0;
}

} // namespace

} // namespace standin

int main(int argc, char** argv) {
    // argv[0] is dropped; a help flag anywhere wins over every other argument, even invalid ones,
    // and exits 0.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << standin::usage() << "\n"
                      << standin::flag_help() << "\n"
                      << standin::control_help("https://127.0.0.1:" +
                                               std::to_string(standin::Options{}.service_port));
            return 0;
        }
    }
    auto options = standin::parse_options(args);
    if (!options) {
        std::cerr << "orvalo-standin: " << options.error() << "\n" << standin::usage();
        // Bad flags exit 2, apart from the 1 used for setup and runtime failures.
        return 2;
    }
    try {
        return standin::run(*options);
    } catch (const std::exception& error) {
        std::cerr << "orvalo-standin: " << error.what() << "\n";
        return 1;
    }
}
