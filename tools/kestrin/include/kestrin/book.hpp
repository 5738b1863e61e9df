// The live depth book of one symbol and its aggregation into displayed price levels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrin/feed_events.hpp"

namespace kestrin::book {

struct BookRow {
    std::string exchange;   // empty when the feed names none
    double price = 0.0;     // never NaN while stored
    std::int64_t size = 0;  // never 0 while stored

    bool operator==(const BookRow&) const = default;
};

// Rows of one side keyed by the position the feed gives them. Walked in ascending position.
using Side = std::map<std::int32_t, BookRow>;

struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first

    bool operator==(const AggregatedLevel&) const = default;
};

struct OrderBook {
    std::string symbol;
    Side bids;
    Side asks;
    std::chrono::steady_clock::time_point last_update{};
    std::uint64_t update_count = 0;

    static OrderBook create(std::string symbol,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Applies one depth change. Insert or Update with a size other than 0 sets the row at the
    // position (replacing what was there); Delete, size 0, or a price that is not a number
    // removes the row at the position, if any. Rows at other positions never move. Every
    // change counts, a removal of an empty position included.
    void apply(const feed::DepthEvent& event,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Highest bid row price / lowest ask row price over all rows; absent for an empty side.
    std::optional<double> best_bid() const;
    std::optional<double> best_ask() const;
};

// A price's grouping key: price x 10000, rounded half away from zero, saturated to 64 bits
// (NaN gives 0).
std::int64_t price_key(double price);

// Groups one side's rows into levels of equal key: a level takes the price of the first of its
// rows met (ascending position), sums the sizes (saturating), and lists (exchange, size) pairs
// largest first (stable). Levels are sorted best first (bids descending, asks ascending) and
// cut to `depth`. Rows whose price is not a number are left out.
std::vector<AggregatedLevel> aggregate_levels(const Side& rows, std::size_t depth, bool is_bid);

// Saturating addition for size sums.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return r;
}

}  // namespace kestrin::book
