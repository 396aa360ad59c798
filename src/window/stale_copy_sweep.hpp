#pragma once

#include <memory>
#include <string_view>

#include "shell/shell.hpp"

namespace orvalo {

// Removes the copies of the link an earlier version of the page kept in its local storage, once
// the engine says the link lasts beyond this run. Nothing puts one back, so once a run is enough.
// On the main thread.
class StaleCopySweep {
public:
    explicit StaleCopySweep(std::shared_ptr<shell::PageStorage> storage)
        : storage_(std::move(storage)) {}

    // Whether a sweep may still be due: the answer to the link-place command is worth reading.
    bool pending() const { return storage_ && !swept_; }
    // `place`: the engine's record of where the link lasts ({"kept": …}), just learned.
    void after_link_place(std::string_view place);

private:
    std::shared_ptr<shell::PageStorage> storage_;
    bool swept_ = false;
};

} // namespace orvalo
