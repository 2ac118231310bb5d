// tests/engine/thumbnail_turns_test.cpp
#include "engine/thumbnail_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvid::engine {
namespace {

// The pick order of the thumbnail runs: the runs of the tasks in view take
// the next free turns, in the order asked; the others keep their places, and
// a run that is gone when its turn comes gives it to the next.
TEST(ThumbnailTurns, RunsInViewTakeTheNextTurnsAndTheRestKeepTheirOrder) {
    TThumbnailTurns turns(2);
    const std::vector<std::string> rows{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    std::vector<std::string> started;
    const auto ask = [&](size_t i, bool alive = true) {
        turns.ask(&rows[i], [&, i, alive] {
            if (alive) started.push_back(rows[i]);
            return alive;
        });
    };
    ask(0);
    ask(1);
    for (size_t i = 2; i < rows.size(); ++i) ask(i, i != 6);
    EXPECT_EQ(started, (std::vector<std::string>{"r0", "r1"})) << "two at once, the others wait";
    // The list's end is in view (r6 is gone meanwhile: its turn passes on).
    turns.put_first({&rows[7], &rows[6], &rows[5], &rows[7]});
    turns.give_back();
    turns.give_back();
    EXPECT_EQ(started, (std::vector<std::string>{"r0", "r1", "r5", "r7"}));
    // Scrolled back to the top: nothing of the new view waits, the rest
    // comes in its order.
    turns.put_first({&rows[0]});
    for (int i = 0; i < 4; ++i) turns.give_back();
    EXPECT_EQ(started, (std::vector<std::string>{"r0", "r1", "r5", "r7", "r2", "r3", "r4"}));
    // Every turn is back: a new run starts at once.
    turns.give_back();
    ask(0);
    ask(1);
    EXPECT_EQ(started.size(), 9u);
    ask(2);
    EXPECT_EQ(started.size(), 9u) << "the limit holds after the turns came back";
}

}  // namespace
}  // namespace orvid::engine
