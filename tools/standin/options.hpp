#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace standin {

// Everything the stand-in is told on its command line. Ports of 0 pick a free port; the chosen
// ports are written to the ready file so that tests can run several stand-ins at once.
struct Options {
    std::string cert_file;
    std::string key_file;
    std::uint16_t service_port = 18443;
    std::uint16_t discord_port = 18444; // equal to service_port: one listener serves both
    std::string client_id = "1318274926140616754";
    std::string ipc_socket;  // empty: $XDG_RUNTIME_DIR/discord-ipc-0; "none": no Discord peer
    std::string discord_log; // JSON lines of every frame the peer receives; empty: none
    std::string ready_file;  // written once everything listens
    bool quiet = false;      // no activity lines on stdout
};

// The usage text printed by --help and after a bad flag.
std::string usage();

// What each flag does, for --help.
std::string flag_help();

// Reads argv; the error is one line for stderr.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

} // namespace standin
