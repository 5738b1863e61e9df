// Applying depth changes, grouping rows into price levels, best prices.
#include "kestrin/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace kestrin::book {
namespace {

using feed::BookSide;
using feed::DepthEvent;
using feed::DepthOperation;
using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// Tuples are (position, price, size, exchange) while BookRow takes exchange first; a repeated
// position overwrites the earlier row.
Side side_of(std::vector<std::tuple<std::int32_t, double, std::int64_t, std::string>> rows) {
    Side s;
    for (auto& [pos, price, size, ex] : rows) s[pos] = BookRow{ex, price, size};
    return s;
}

// An empty symbol is accepted, and a book with no rows has neither best price.
TEST(OrderBook, NewBookIsEmpty) {
    const auto b = OrderBook::create("");
    EXPECT_EQ(b.symbol, "");
    EXPECT_EQ(b.update_count, 0u);
    EXPECT_FALSE(b.best_bid());
    EXPECT_FALSE(b.best_ask());
}

// Positions act as keys, not indexes: deleting 0 leaves 1 and 5 where they were, an update of an
// empty slot inserts, and size 0 or a NaN price removes the row.
TEST(OrderBook, ApplySetsReplacesAndRemovesWithoutShifting) {
    auto b = OrderBook::create("AAPL");
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    struct Step {
        DepthEvent e;
        std::vector<std::int32_t> bid_positions;
    };
    const std::vector<Step> steps = {
        {{0, DepthOperation::Insert, BookSide::Bid, 10.0, 100, "A"}, {0}},
        {{1, DepthOperation::Insert, BookSide::Bid, 9.9, 100, "B"}, {0, 1}},
        {{5, DepthOperation::Update, BookSide::Bid, 9.5, 10, "C"}, {0, 1, 5}},  // update of an empty slot sets it
        {{0, DepthOperation::Delete, BookSide::Bid, 0.0, 0, ""}, {1, 5}},       // others do not move
        {{7, DepthOperation::Delete, BookSide::Bid, 0.0, 0, ""}, {1, 5}},       // nothing there: still counted
        {{1, DepthOperation::Update, BookSide::Bid, 9.9, 0, "B"}, {5}},         // size 0 removes
        {{5, DepthOperation::Insert, BookSide::Bid, nan, 10, "C"}, {}},         // NaN price removes
        {{2, DepthOperation::Insert, BookSide::Ask, 10.1, 10, "D"}, {}},
    };
    // Every apply raises update_count by one, including the delete of the empty slot 7 and the
    // final ask insert that leaves the bids untouched.
    std::uint64_t n = 0;
    for (const auto& step : steps) {
        b.apply(step.e);
        EXPECT_EQ(b.update_count, ++n);
        std::vector<std::int32_t> positions;
        for (const auto& [pos, row] : b.bids) positions.push_back(pos);
        EXPECT_EQ(positions, step.bid_positions);
    }
    EXPECT_EQ(b.asks.at(2), (BookRow{"D", 10.1, 10}));
}

// The two 10.00 rows merge into 300+500=800, with B listed before A by size; bids run best
// (highest) first and asks lowest first.
TEST(Aggregate, GroupsByPriceLargestExchangeFirst) {
    const auto rows = side_of({{0, 10.00, 300, "A"}, {1, 9.99, 100, "C"}, {2, 10.00, 500, "B"}});
    const auto bids = aggregate_levels(rows, 10, true);
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0], (AggregatedLevel{10.00, 800, Pairs{{"B", 500}, {"A", 300}}}));
    EXPECT_EQ(bids[1], (AggregatedLevel{9.99, 100, Pairs{{"C", 100}}}));
    const auto asks = aggregate_levels(rows, 10, false);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].price, 9.99);
    EXPECT_EQ(asks[1].price, 10.00);
}

// Prices run from 100 to 111, so ten bid levels span 111 down to 102 and ten ask levels span 100
// to 109; depth 0 gives nothing, and a depth above the 12 levels returns all 12.
TEST(Aggregate, DepthCutKeepsTheBestLevels) {
    Side rows;
    for (int i = 0; i < 12; ++i) rows[i] = BookRow{"X", 100.0 + i, 1};
    const auto bids = aggregate_levels(rows, 10, true);
    ASSERT_EQ(bids.size(), 10u);
    EXPECT_EQ(bids.front().price, 111.0);
    EXPECT_EQ(bids.back().price, 102.0);
    const auto asks = aggregate_levels(rows, 10, false);
    ASSERT_EQ(asks.size(), 10u);
    EXPECT_EQ(asks.front().price, 100.0);
    EXPECT_EQ(asks.back().price, 109.0);
    EXPECT_TRUE(aggregate_levels(rows, 0, true).empty());
    EXPECT_EQ(aggregate_levels(rows, 100, true).size(), 12u);
    EXPECT_TRUE(aggregate_levels(Side{}, 10, true).empty());
}

// A deep side (many rows, several per price, prices out of walk order) cut to a few levels
// gives exactly what grouping every row and then cutting gives.
TEST(Aggregate, DeepSidesCutLikeTheWholeSide) {
    // Every level of the whole side, best first, grouped and ordered as aggregate_levels does.
    const auto reference = [](const Side& rows, bool is_bid) {
        // The std::map orders levels by ascending price_key, and the first row met in position
        // order sets each level's price; sizes are added with saturating_add.
        std::map<std::int64_t, AggregatedLevel> by_key;
        for (const auto& [pos, row] : rows) {
            auto [it, fresh] = by_key.try_emplace(price_key(row.price), AggregatedLevel{row.price, 0, {}});
            (void)fresh;
            it->second.total_size = saturating_add(it->second.total_size, row.size);
            it->second.exchanges.emplace_back(row.exchange, row.size);
        }
        std::vector<AggregatedLevel> out;
        for (auto& [key, level] : by_key) {
            // The stable sort by descending size keeps walk order for equal sizes, as
            // aggregate_levels must.
            std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            out.push_back(level);
        }
        // The map is ascending, so bids are reversed to put the highest price first.
        if (is_bid) std::reverse(out.begin(), out.end());
        return out;
    };
    Side rows;
    // A fixed-seed generator whose uint32 arithmetic wraps mod 2^32 makes the rows the same on
    // every run: 1000 rows spread over at most 200 cent prices, 8 exchanges and sizes 1–500, so
    // depth 400 also covers a cut larger than the level count.
    std::uint32_t x = 12345;
    const auto next = [&x] { return x = x * 1103515245u + 12345u; };
    for (std::int32_t pos = 0; pos < 1000; ++pos) {
        const double price = 100.0 + 0.01 * static_cast<double>(next() % 200);
        rows[pos] = BookRow{"EX" + std::to_string(next() % 8), price, static_cast<std::int64_t>(next() % 500 + 1)};
    }
    for (const bool is_bid : {true, false}) {
        const auto whole = reference(rows, is_bid);
        for (const std::size_t depth :
             {std::size_t{1}, std::size_t{10}, std::size_t{50}, std::size_t{199}, std::size_t{400}}) {
            auto expected = whole;
            // The expected result is the whole grouped side cut to the first depth levels.
            if (expected.size() > depth) expected.resize(depth);
            EXPECT_EQ(aggregate_levels(rows, depth, is_bid), expected)
                << (is_bid ? "bids" : "asks") << " depth " << depth;
        }
    }
}

// Equal sizes of 10 keep their position order, first before second, behind the larger 20.
TEST(Aggregate, EqualSizesKeepWalkOrder) {
    const auto rows = side_of({{0, 5.0, 10, "first"}, {1, 5.0, 20, "big"}, {2, 5.0, 10, "second"}});
    EXPECT_EQ(aggregate_levels(rows, 10, true)[0].exchanges, (Pairs{{"big", 20}, {"first", 10}, {"second", 10}}));
}

TEST(Aggregate, GroupingKeyFollowsTheComputedProduct) {
    struct Case {
        double price;
        std::int64_t key;
    };
    // The expected keys are the price times 10000 rounded half away from zero, taken from the
    // computed double product: 12.34565 gives 123456 and -0.00005 gives -1. NaN maps to 0, and
    // out-of-range values and infinity clamp to the int64 limits.
    const Case cases[] = {
        {10.00004, 100000},
        {9.99996, 100000},
        {10.00005, 100001},
        {12.34565, 123456},
        {-0.00005, -1},
        {0.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, INT64_MAX},
        {-1e300, INT64_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << c.price;

    // A at 10.00004 and B at 9.99996 share key 100000 and merge into one level of size 1+2=3,
    // while C at 10.00005 forms the higher level; once C is removed, best_bid reports the same
    // 10.00004 as the level price.
    const auto rows = side_of({{0, 10.00004, 1, "A"}, {1, 9.99996, 2, "B"}, {2, 10.00005, 4, "C"}});
    const auto levels = aggregate_levels(rows, 10, true);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].price, 10.00005);
    EXPECT_EQ(levels[1].price, 10.00004);  // the first row met gives the level its price
    EXPECT_EQ(levels[1].total_size, 3);
    OrderBook b = OrderBook::create("X");
    b.bids = rows;
    b.bids.erase(2);
    EXPECT_EQ(b.best_bid(), 10.00004);
}

// Asks are ascending, so the 1.0 level comes first with -5+2=-3, and INT64_MAX+10 stays at
// INT64_MAX.
TEST(Aggregate, SizesSumWithSignAndSaturate) {
    const auto rows = side_of({{0, 1.0, -5, "A"}, {1, 1.0, 2, "B"}, {2, 2.0, INT64_MAX, "C"}, {3, 2.0, 10, "D"}});
    const auto levels = aggregate_levels(rows, 10, false);
    EXPECT_EQ(levels[0].total_size, -3);
    EXPECT_EQ(levels[1].total_size, INT64_MAX);
}

// The NaN row is left out of the levels, so only 6 and 5 remain; an asks side holding only a NaN
// row has no best ask.
TEST(Aggregate, NaNRowsNeverBreakOrderingOrBestPrices) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    OrderBook b = OrderBook::create("X");
    b.bids = side_of({{0, nan, 1, "N"}, {1, 5.0, 1, "A"}, {2, 6.0, 1, "B"}});
    b.asks = side_of({{0, nan, 1, "N"}});
    const auto levels = aggregate_levels(b.bids, 10, true);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].price, 6.0);
    EXPECT_EQ(b.best_bid(), 6.0);
    EXPECT_FALSE(b.best_ask());
}

}  // namespace
}  // namespace kestrin::book
