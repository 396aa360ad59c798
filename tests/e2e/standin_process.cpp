#include "standin_process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace e2e {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> raw;
    for (const auto& arg : argv) {
        raw.push_back(const_cast<char*>(arg.c_str()));
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

int run_command(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv, "");
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StandinProcess::StandinProcess(const std::string& ipc_place) {
    char pattern[] = "/tmp/orvalo-standin-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    dir_ = pattern;
    if (run_command({ORVALO_MAKE_CERTS, dir_ + "/certs"}) != 0) {
        throw std::runtime_error("make-certs failed");
    }
    ca_file_ = dir_ + "/certs/ca.pem";
    ipc_socket_ = dir_ + "/" + ipc_place;
    discord_log_ = dir_ + "/discord.jsonl";
    std::string ready = dir_ + "/ready.json";
    pid_ = spawn({ORVALO_STANDIN_BINARY, "--cert", dir_ + "/certs/server.pem", "--key",
                  dir_ + "/certs/server.key", "--service-port", "0", "--ipc-socket", ipc_socket_,
                  "--discord-log", discord_log_, "--ready-file", ready, "--quiet"},
                 dir_ + "/standin.out");
    if (pid_ < 0) {
        throw std::runtime_error("cannot start orvalo-standin");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(ready)) {
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0) {
            throw std::runtime_error("orvalo-standin did not become ready");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(ready);
    auto info = nlohmann::json::parse(in);
    origin_ = info.at("serviceOrigin").get<std::string>();
}

StandinProcess::~StandinProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

} // namespace e2e
