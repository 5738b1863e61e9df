// The statistics windows: push with running sum, folds, tick counts.
#include "kestrin/stats.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kestrin::stats {
namespace {

// Each window's room is fixed at creation; both running sums start at zero and no last bid is
// held.
TEST(RollingWindows, NewRecordIsEmptyWithRoomForOneMore) {
    const auto w = RollingWindows::create();
    EXPECT_FALSE(w.last_bid);
    EXPECT_TRUE(w.pressures.empty());
    EXPECT_EQ(w.pressures.room(), 21u);
    EXPECT_EQ(w.imbalances_5.room(), 6u);
    EXPECT_EQ(w.imbalances_100.room(), 101u);
    EXPECT_EQ(w.tick_directions.room(), 21u);
    EXPECT_EQ(w.sum_5, 0.0);
    EXPECT_EQ(w.sum_100, 0.0);
}

TEST(PushWithSum, AppendsThenDropsTheOldestWithoutRecomputing) {
    Window<double> w(6);
    double sum = 0.0;
    push_with_sum(w, sum, 0.5, 5);
    EXPECT_EQ(w.values(), std::vector<double>{0.5});
    EXPECT_EQ(sum, 0.5);

    Window<double> ones(6);
    double s1 = 0.0;
    // The sixth push exceeds the limit of 5, so 1.0 is added and then the oldest 1.0 is
    // subtracted: 6 - 1 = 5.
    for (int i = 0; i < 6; ++i) push_with_sum(ones, s1, 1.0, 5);
    EXPECT_EQ(ones.size(), 5u);
    EXPECT_EQ(s1, 5.0);
    EXPECT_EQ(ones.room(), 6u);  // never grew

    Window<double> w2(3);
    double s2 = 0.0;
    for (double v : {0.1, 0.2, 0.3}) push_with_sum(w2, s2, v, 2);
    EXPECT_EQ(w2.values(), (std::vector<double>{0.2, 0.3}));
    // Exact equality holds only if the sum follows the same order: 0.1, then 0.3, then plus 0.3
    // and minus the dropped 0.1.
    EXPECT_EQ(s2, ((0.1 + 0.2) + 0.3) - 0.1);  // addition first, then subtraction, not corrected
}

TEST(PushWithSum, FullWindowKeepsItsLengthAndDropsInOrder) {
    Window<double> w(21);
    double s = 0.0;
    // Pushing 0 to 49 with a limit of 20 keeps the last twenty values, 30 to 49.
    for (int i = 0; i < 50; ++i) push_with_sum(w, s, i, 20);
    EXPECT_EQ(w.size(), 20u);
    EXPECT_EQ(w.front(), 30.0);
    EXPECT_EQ(w.back(), 49.0);
}

TEST(Folds, SumsStartFromNegativeZero) {
    Window<double> w(4);
    // signbit tells -0.0 from 0.0, which compare equal.
    EXPECT_TRUE(std::signbit(window_sum(w)));
    EXPECT_TRUE(std::signbit(sum_sq_dev(w, 1.0)));
    for (double v : {1.0, 2.0, 3.0}) w.push_back(v);
    EXPECT_EQ(window_sum(w), 6.0);
    // Around a mean of 2: 1 + 0 + 1 = 2.
    EXPECT_EQ(sum_sq_dev(w, 2.0), 2.0);
}

TEST(Folds, TickCounts) {
    Window<std::int8_t> t(21);
    EXPECT_EQ(count_up(t), 0u);
    EXPECT_EQ(count_down(t), 0u);
    // Three ticks give two up and one down.
    for (const int v : {1, -1, 1}) t.push_back(static_cast<std::int8_t>(v));
    EXPECT_EQ(count_up(t), 2u);
    EXPECT_EQ(count_down(t), 1u);
}

}  // namespace
}  // namespace kestrin::stats
