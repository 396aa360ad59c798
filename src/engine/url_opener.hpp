#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ports.hpp"

namespace orvalo {

// The desktop's URL openers, in the order they are tried.
std::vector<std::vector<std::string>> browser_opener_commands(std::string_view url);

// Starts the first opener that can be started, as a separate process given an argument vector
// (no shell, so the address reaches it intact), and does not wait for the browser. The child is
// reaped in the background.
class SpawnUrlOpener final : public UrlOpener {
public:
    // The names of environment variables the browser must not inherit: those this process set
    // for its own use. Asked at each opening.
    using Withheld = std::function<std::vector<std::string>()>;

    // search_path: the directories to look in, as in PATH; nullopt reads PATH at each call.
    explicit SpawnUrlOpener(std::optional<std::string> search_path = std::nullopt,
                            Withheld withheld = {});

    bool open(std::string_view url) override;

private:
    std::optional<std::string> search_path_;
    Withheld withheld_;
};

} // namespace orvalo
