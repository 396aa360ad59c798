#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

// One orvalo-standin on free ports with a throwaway CA, in its own temporary directory; stopped
// and removed when the object goes away.
class StandinProcess {
public:
    // `ipc_place`: where the Discord peer listens, relative to the stand-in's directory.
    explicit StandinProcess(const std::string& ipc_place = "discord-ipc-0");
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& origin() const { return origin_; } // https://127.0.0.1:<port>
    const std::string& ca_file() const { return ca_file_; }
    const std::string& ipc_socket() const { return ipc_socket_; }
    const std::string& discord_log() const { return discord_log_; }

private:
    std::string dir_;
    std::string origin_;
    std::string ca_file_;
    std::string ipc_socket_;
    std::string discord_log_;
    pid_t pid_ = -1;
};

// Runs argv to completion and returns its exit status (-1 when it could not start).
int run_command(const std::vector<std::string>& argv);

} // namespace e2e
