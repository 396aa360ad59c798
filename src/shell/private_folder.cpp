/*
 * Wraps private_files::make_private_folder, turning a failure into one message: the path, then the
 * described cause.
 */
#include "shell/private_folder.hpp"

#include "support/private_files.hpp"

namespace orvalo::shell {

std::expected<void, std::string> make_private_folder(const std::string& path) {
    if (auto made = private_files::make_private_folder(path); !made) {
        return std::unexpected(path + ": " + private_files::describe(made.error()));
    }
    return {};
}

} // namespace orvalo::shell
