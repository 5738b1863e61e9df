/*
 * Tests for advance_statistics and view_book. Each scenario creates fresh RollingWindows with
 * RollingWindows::create and feeds it through successive advance_statistics calls, so every step
 * depends on the steps before it. Each returned DepthStatistics is checked for pressure and its
 * z-score, the cum5/cum20/cum100 imbalance sums, and the uptick and downtick counts. The BookView
 * test builds an OrderBook from depth events and checks that view_book's trimmed levels give the
 * expected pressure.
 */
#include "app/depth_stats.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrin_gui {
namespace {

using kestrin::book::AggregatedLevel;
using kestrin::stats::RollingWindows;

// One level per size; prices do not matter to the statistics.
std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> sizes) {
    std::vector<AggregatedLevel> out;
    double price = 10.0;
    // Prices start at 10.01 and rise by 0.01 per level. Each level has a single "X" entry holding
    // the whole size.
    for (auto s : sizes) out.push_back(AggregatedLevel{price += 0.01, s, {{"X", s}}});
    return out;
}

// Wraps each size in a one-level book, so pressure is just bid_size over ask_size, subject to the
// zero cases tested below.
DepthStatistics step(RollingWindows& w, std::int64_t bid_size, std::int64_t ask_size,
                     std::optional<double> best_bid = std::nullopt) {
    const auto bids = levels({bid_size});
    const auto asks = levels({ask_size});
    return advance_statistics(w, bids, asks, best_bid);
}

TEST(DepthStatistics, PressureAndItsZScoreFromTheFifthSample) {
    struct Row {
        std::int64_t b, a;
        double pressure;
        std::optional<double> z;
    };
    // Expected z-scores: population deviation over the window including the current pressure.
    const Row rows[] = {
        {1, 1, 1.0, std::nullopt}, {2, 1, 2.0, std::nullopt},      {3, 1, 3.0, std::nullopt},
        {4, 1, 4.0, std::nullopt}, {5, 1, 5.0, 1.414213562373095}, {3, 2, 1.5, -0.8885233166386386},
        {7, 0, 1.0, std::nullopt},  // A = 0: pressure 1.0, not infinite (z checked below)
        {0, 4, 0.0, std::nullopt},
    };
    // The windows carry state across rows, so the rows' order is part of the test.
    RollingWindows w = RollingWindows::create();
    std::vector<double> seen;
    for (const auto& r : rows) {
        const auto s = step(w, r.b, r.a);
        seen.push_back(r.pressure);
        EXPECT_EQ(s.pressure, r.pressure) << r.b << "/" << r.a;
        // No z-score exists until five pressures are held. At the fifth, pressures 1..5 have mean
        // 3 and population deviation √2, so z = (5−3)/√2 ≈ 1.414. At the sixth, adding 1.5 gives
        // mean 2.75 and deviation ≈ 1.4068, so z ≈ −0.8885.
        if (seen.size() < 5) {
            EXPECT_FALSE(s.pressure_z.has_value()) << "sample " << seen.size();
        } else {
            ASSERT_TRUE(s.pressure_z.has_value()) << "sample " << seen.size();
            if (r.z) {
                EXPECT_NEAR(*s.pressure_z, *r.z, 1e-12);
            }
            // Rows without an expected z, such as the A = 0 row, are only checked for being
            // present and finite.
            EXPECT_TRUE(std::isfinite(*s.pressure_z));
        }
    }
}

TEST(DepthStatistics, PressureWindowHoldsTheLastTwenty) {
    RollingWindows w = RollingWindows::create();
    DepthStatistics s;
    // Pressures are 1..25 because the ask size is fixed at 1. Only 6..25 remain, with mean 15.5
    // and deviation √33.25, so z = 9.5/5.766 ≈ 1.6475.
    for (std::int64_t b = 1; b <= 25; ++b) s = step(w, b, 1);
    // Over 6..25 only; with all 25 the figure would be 1.664.
    ASSERT_TRUE(s.pressure_z.has_value());
    EXPECT_NEAR(*s.pressure_z, 1.647508942095828, 1e-12);
    EXPECT_EQ(w.pressures.size(), 20u);
}

TEST(DepthStatistics, DeviationAtOrBelowTheFloorGivesZero) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> samples;
    };
    const Case cases[] = {
        {"five equal pressures", {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
        {"only bids (A = 0) every time", {{5, 0}, {9, 0}, {1, 0}, {3, 0}, {2, 0}}},
        // Pressures 1 and 1 + 1e-12: deviation ~5e-13, under the floor.
        {"differences far below 1e-9",
         {{1'000'000'000'000, 1'000'000'000'000},
          {1'000'000'000'001, 1'000'000'000'000},
          {1'000'000'000'000, 1'000'000'000'000},
          {1'000'000'000'001, 1'000'000'000'000},
          {1'000'000'000'001, 1'000'000'000'000}}},
    };
    for (const auto& c : cases) {
        // Each case needs its own windows so no earlier pressures leak into its deviation.
        RollingWindows w = RollingWindows::create();
        DepthStatistics s;
        for (auto [b, a] : c.samples) s = step(w, b, a);
        ASSERT_TRUE(s.pressure_z.has_value()) << c.name;
        // Compared exactly against 0.0, so a tiny nonzero z from a near-zero deviation would fail.
        EXPECT_EQ(*s.pressure_z, 0.0) << c.name;
    }
}

// Imbalances in exact binary fractions, so the running sums must match plain sums exactly.
TEST(DepthStatistics, ImbalanceSumsOverFiveTwentyAndAHundred) {
    struct Sample {
        std::int64_t b, a;
        std::optional<double> imbalance;  // absent: B + A <= 0, nothing pushed
    };
    // The step at index 4 has B + A = 0 and pushes nothing. Over 150 steps that leaves 129 pushes,
    // enough to fill and roll the 100-wide window.
    const Sample pattern[] = {
        {3, 1, 0.5}, {1, 3, -0.5}, {1, 0, 1.0}, {7, 1, 0.75}, {0, 0, std::nullopt}, {0, 1, -1.0}, {5, 3, 0.25},
    };
    RollingWindows w = RollingWindows::create();
    std::vector<double> pushed;
    // Reference sum of the last n pushed imbalances, or all of them while fewer than n exist.
    // EXPECT_EQ is exact because every value is a binary fraction.
    const auto last_sum = [&](std::size_t n) {
        const std::size_t from = pushed.size() > n ? pushed.size() - n : 0;
        return std::accumulate(pushed.begin() + static_cast<std::ptrdiff_t>(from), pushed.end(), 0.0);
    };
    for (int i = 0; i < 150; ++i) {
        const auto& p = pattern[i % 7];
        const auto s = step(w, p.b, p.a);
        if (p.imbalance) pushed.push_back(*p.imbalance);
        // Checked on every step, including the non-pushing ones, where all three sums must stay
        // unchanged.
        EXPECT_EQ(s.cum5, last_sum(5)) << "step " << i;
        EXPECT_EQ(s.cum20, last_sum(20)) << "step " << i;
        EXPECT_EQ(s.cum100, last_sum(100)) << "step " << i;
    }
    EXPECT_EQ(w.imbalances_100.size(), 100u);
}

TEST(DepthStatistics, OneSidedAndEmptyBooks) {
    struct Case {
        const char* name;
        std::vector<AggregatedLevel> bids, asks;
        double pressure;
        double cum5;  // after one step from fresh windows
    };
    // Imbalance is 1.0 with only bids and −1.0 with only asks. The empty book has pressure 1.0 but
    // contributes nothing to the sums.
    const Case cases[] = {
        {"only bids", levels({100, 50}), {}, 1.0, 1.0},
        {"only asks", {}, levels({10}), 0.0, -1.0},
        {"empty", {}, {}, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        RollingWindows w = RollingWindows::create();
        const auto s = advance_statistics(w, c.bids, c.asks, std::nullopt);
        EXPECT_EQ(s.pressure, c.pressure) << c.name;
        EXPECT_EQ(s.cum5, c.cum5) << c.name;
        // Only the empty book leaves imbalances_5 empty.
        EXPECT_EQ(w.imbalances_5.size(), c.bids.empty() && c.asks.empty() ? 0u : 1u) << c.name;
    }
    // An empty book repeats the sums as they stand.
    RollingWindows w = RollingWindows::create();
    step(w, 3, 1);
    // The 3/1 step pushed 0.5. The following empty book must report that sum rather than zero.
    const auto s = advance_statistics(w, {}, {}, std::nullopt);
    EXPECT_EQ(s.cum5, 0.5);
    EXPECT_EQ(s.cum100, 0.5);
}

TEST(DepthStatistics, TickDirectionsOutsideTheBand) {
    struct Row {
        std::optional<double> best_bid;
        std::uint32_t up, down;
    };
    // Moves of 9e-6 or 9.9e-6 are not counted, while 1.11e-5 is. Each new bid still replaces
    // last_bid, so the next move is measured from it.
    const Row rows[] = {
        {10.0, 0, 0},          // nothing to compare with yet
        {10.5, 1, 0},          // up
        {10.500009, 1, 0},     // +9e-6: inside the band, but becomes the last bid
        {10.5000189, 1, 0},    // +9.9e-6 from the last one (not from 10.5)
        {std::nullopt, 1, 0},  // no bids: nothing, the last bid is kept
        {10.5000300, 2, 0},    // +1.11e-5 from 10.5000189
        {10.5000201, 2, 0},    // -9.9e-6
        {10.5000090, 2, 1},    // -1.11e-5
        {10.4, 2, 2},
    };
    RollingWindows w = RollingWindows::create();
    for (const auto& r : rows) {
        // Sizes are fixed at 1/1 so only the best bid varies between steps.
        const auto s = step(w, 1, 1, r.best_bid);
        EXPECT_EQ(s.upticks, r.up) << (r.best_bid ? *r.best_bid : -1.0);
        EXPECT_EQ(s.downticks, r.down) << (r.best_bid ? *r.best_bid : -1.0);
    }
    // The last present bid is kept, not the missing one.
    EXPECT_EQ(w.last_bid, std::optional<double>(10.4));
}

TEST(DepthStatistics, TickDirectionsKeepTheLastTwenty) {
    RollingWindows w = RollingWindows::create();
    DepthStatistics s;
    // The 26 bids 10.00..10.25 give 25 upticks, of which only 20 remain.
    for (int i = 0; i <= 25; ++i) s = step(w, 1, 1, 10.0 + i * 0.01);  // 25 upticks
    EXPECT_EQ(s.upticks, 20u);
    // Three downticks displace the three oldest upticks, leaving 17 up and 3 down.
    for (int i = 1; i <= 3; ++i) s = step(w, 1, 1, 10.25 - i * 0.01);
    EXPECT_EQ(s.upticks, 17u);
    EXPECT_EQ(s.downticks, 3u);
}

// Size sums saturate instead of overflowing (run under UBSan).
TEST(DepthStatistics, ExtremeSizesStayFinite) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::vector<AggregatedLevel> bids, asks;
    };
    // Cases include sums past the int64 limits in both directions and a negative ask size. Only
    // finiteness and |cum5| ≤ 1 are required.
    const Case cases[] = {
        {levels({max, max}), levels({max})},
        {levels({max}), levels({-5})},
        {levels({min, min}), levels({max, 1})},
        {levels({min}), levels({min})},
    };
    for (const auto& c : cases) {
        RollingWindows w = RollingWindows::create();
        const auto s = advance_statistics(w, c.bids, c.asks, std::nullopt);
        EXPECT_TRUE(std::isfinite(s.pressure));
        EXPECT_TRUE(std::isfinite(s.cum5));
        EXPECT_LE(std::abs(s.cum5), 1.0);
    }
}

// A small book: the view cuts the levels to the depth but takes best prices from every row, and
// the pressure comes from the shown levels only.
TEST(BookView, LevelsAtTheDepthBestPricesFromAllRows) {
    using kestrin::feed::BookSide;
    using kestrin::feed::DepthEvent;
    using kestrin::feed::DepthOperation;
    auto book = kestrin::book::OrderBook::create("ABAT");
    // The two 10.0 bids aggregate to 230 and the 9.9 bid holds 50. The asks are 20 at 10.1 and 60
    // at 10.2.
    const DepthEvent events[] = {
        {0, DepthOperation::Insert, BookSide::Bid, 10.0, 100, "ARCA"},
        {1, DepthOperation::Insert, BookSide::Bid, 9.9, 50, "NSDQ"},
        {2, DepthOperation::Insert, BookSide::Bid, 10.0, 130, "NSDQ"},
        {0, DepthOperation::Insert, BookSide::Ask, 10.1, 20, "BATS"},
        {1, DepthOperation::Insert, BookSide::Ask, 10.2, 60, ""},
    };
    for (const auto& e : events) book.apply(e);

    struct Case {
        std::size_t depth;
        std::size_t bid_levels, ask_levels;
        double pressure;
    };
    // Depth 0 shows no levels, so pressure is the empty-book 1.0. Depth 1 gives 230/20 and depth 2
    // gives 280/80. Depth 10 is capped at the two existing levels.
    const Case cases[] = {{0, 0, 0, 1.0}, {1, 1, 1, 230.0 / 20.0}, {2, 2, 2, 280.0 / 80.0}, {10, 2, 2, 280.0 / 80.0}};
    for (const auto& c : cases) {
        const auto view = view_book(book, c.depth);
        EXPECT_EQ(view.bids.size(), c.bid_levels) << c.depth;
        EXPECT_EQ(view.asks.size(), c.ask_levels) << c.depth;
        // Best prices and spread stay the same at every depth, including 0.
        EXPECT_EQ(view.best_bid, std::optional<double>(10.0));
        EXPECT_EQ(view.best_ask, std::optional<double>(10.1));
        ASSERT_TRUE(view.spread.has_value());
        EXPECT_DOUBLE_EQ(*view.spread, 10.1 - 10.0);
        // Counts all five applied events, whatever the depth.
        EXPECT_EQ(view.update_count, 5u);
        RollingWindows w = RollingWindows::create();
        EXPECT_DOUBLE_EQ(advance_statistics(w, view.bids, view.asks, view.best_bid).pressure, c.pressure);
    }
    const auto top = view_book(book, 1);
    // The expected entry lists NSDQ's 130 ahead of ARCA's 100.
    EXPECT_EQ(top.bids[0], (AggregatedLevel{10.0, 230, {{"NSDQ", 130}, {"ARCA", 100}}}));

    // A book with no events has no best bid, best ask or spread.
    const auto empty = view_book(kestrin::book::OrderBook::create(""), 10);
    EXPECT_FALSE(empty.best_bid || empty.best_ask || empty.spread);
}

}  // namespace
}  // namespace kestrin_gui
