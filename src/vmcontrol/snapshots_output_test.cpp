// Choosing the stale snapshots from real-shaped `snapshot list` output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmcontrol/vbox_output.h"

namespace {

using V = std::vector<std::string>;

// Each case gives a listing, the delete_all flag and the UUIDs expected in deletion order. The
// comparison is order-sensitive, because children have to go before their parents.
TEST(StaleSnapshots, Listings) {
    // Deeper indentation means a child, and the asterisk marks the current snapshot. Walking up
    // without delete_all skips 3333-cccc for its asterisk, then collects 2222-bbbb and 1111-aaaa;
    // with delete_all the asterisk is ignored and all three are returned.
    const std::string three =
        "   Name: quelk_600 (UUID: 1111-aaaa)\n"
        "      Name: quelk_1200 (UUID: 2222-bbbb)\n"
        "         Name: quelk_1800 (UUID: 3333-cccc) *\n";
    struct Case {
        const char* name;
        std::string listing;
        bool delete_all;
        // Empty when there is nothing to delete, which covers a lone current snapshot as well as
        // text without the UUID marker.
        V want;
    } cases[] = {
        {"none", "This machine does not have any snapshots\n", false, {}},
        {"none, delete all", "This machine does not have any snapshots\n", true, {}},
        {"three, newest current: the other two, last listed first",
         three,
         false,
         {"2222-bbbb", "1111-aaaa"}},
        {"three, delete all: every one, last listed first",
         three,
         true,
         {"3333-cccc", "2222-bbbb", "1111-aaaa"}},
        {"only the current one", "   Name: quelk_60 (UUID: 9999) *\n", false, {}},
        {"no final line feed", "   Name: a (UUID: 1)\n   Name: b (UUID: 2) *", false, {"1"}},
        {"branches and descriptions",
         "   Name: base (UUID: 1111)\n"
         "   Description: first one\n"
         "      Name: after-update (UUID: 2222)\n"
         "         Name: checkpoint (UUID: 3333) *\n"
         "      Name: other-branch (UUID: 4444)\n",
         false,
         {"4444", "2222", "1111"}},
        {"unterminated UUID runs to the line end", "   Name: x (UUID: 5555\n", false, {"5555"}},
        {"empty output", "", false, {}},
        {"error output without UUIDs",
         "VBoxManage: error: Could not find a registered machine named 'slot_1'\n",
         false,
         {}},
    };
    for (const Case& c : cases) {
        // The case name is printed on a mismatch, and the remaining cases still run.
        EXPECT_EQ(vbox_output::stale_snapshot_uuids(c.listing, c.delete_all), c.want) << c.name;
    }
}

}  // namespace
