// The window's one sweep of the link copy an earlier version of the page kept.

#include <memory>

#include <gtest/gtest.h>

#include "window/stale_copy_sweep.hpp"

namespace orvalo::testing {
namespace {

// Records each clear_local_storage call instead of clearing anything, so the test can count how
// often the sweep cleared.
class CountingStorage final : public shell::PageStorage {
public:
    void clear_local_storage() override { ++clears; }
    int clears = 0;
};

TEST(StaleCopySweep, ClearsOnceOnlyWhenTheLinkLastsBeyondThisRun) {
    struct Case {
        const char* name;
        std::vector<const char*> places; // answers to the link-place command, in turn
        int clears;
    };
    // In the "once a run" case a session answer leaves the sweep waiting, the keyring answer
    // clears once, and the later file answer adds no second clear.
    const Case cases[] = {
        {"kept in the keyring", {R"({"kept":"keyring"})"}, 1},
        {"kept in the file", {R"({"kept":"file","folder":"/x"})"}, 1},
        {"this run only", {R"({"kept":"session","reason":"no keyring"})"}, 0},
        {"no link", {"null"}, 0},
        {"not a record", {"not json", R"({"kept":7})", "[]"}, 0},
        {"once a run", {R"({"kept":"session"})", R"({"kept":"keyring"})", R"({"kept":"file"})"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto storage = std::make_shared<CountingStorage>();
        StaleCopySweep sweep(storage);
        for (const char* place : c.places) {
            sweep.after_link_place(place);
        }
        EXPECT_EQ(storage->clears, c.clears);
        // Pending stays true exactly when nothing was cleared, so the sweep is still waiting for a
        // lasting link place.
        EXPECT_EQ(sweep.pending(), c.clears == 0);
    }
    // With no storage the sweep is never pending, and the keyring answer below has nothing to
    // clear.
    StaleCopySweep without_storage(nullptr);
    EXPECT_FALSE(without_storage.pending());
    without_storage.after_link_place(R"({"kept":"keyring"})");
}

} // namespace
} // namespace orvalo::testing
