#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports.hpp"

namespace orvalo {

// The desktop's URL openers, in the order they are tried.
std::vector<std::vector<std::string>> browser_opener_commands(std::string_view url);

// Starts the first opener that can be started, as a separate process given an argument vector
// (no shell, so the address reaches it intact), and does not wait for the browser. The child is
// reaped in the background.
class SpawnUrlOpener final : public UrlOpener {
public:
    // search_path: the directories to look in, as in PATH; nullopt reads PATH at each call.
    // withheld: environment variables this process set for its own use, which the browser must
    // not inherit.
    explicit SpawnUrlOpener(std::optional<std::string> search_path = std::nullopt,
                            std::vector<std::string> withheld = {});

    bool open(std::string_view url) override;

private:
    std::optional<std::string> search_path_;
    std::vector<std::string> withheld_;
};

} // namespace orvalo
