#include "kestrin/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace kestrin::book {

OrderBook OrderBook::create(std::string symbol, std::chrono::steady_clock::time_point now) {
    OrderBook b;
    b.symbol = std::move(symbol);
    b.last_update = now;
    return b;
}

void OrderBook::apply(const feed::DepthEvent& event, std::chrono::steady_clock::time_point now) {
    Side& side = event.side == feed::BookSide::Bid ? bids : asks;
    const bool removes =
        event.operation == feed::DepthOperation::Delete || event.size == 0 || std::isnan(event.price);
    if (removes) {
        side.erase(event.position);
    } else {
        auto& row = side[event.position];
        row.exchange = event.exchange;
        row.price = event.price;
        row.size = event.size;
    }
    if (update_count != std::numeric_limits<std::uint64_t>::max()) ++update_count;
    last_update = now;
}

std::optional<double> OrderBook::best_bid() const {
    std::optional<double> best;
    for (const auto& [pos, row] : bids) {
        if (std::isnan(row.price)) continue;
        if (!best || row.price > *best) best = row.price;
    }
    return best;
}

std::optional<double> OrderBook::best_ask() const {
    std::optional<double> best;
    for (const auto& [pos, row] : asks) {
        if (std::isnan(row.price)) continue;
        if (!best || row.price < *best) best = row.price;
    }
    return best;
}

std::int64_t price_key(double price) {
    const double scaled = std::round(price * 10000.0);  // std::round: halfway cases away from zero
    if (std::isnan(scaled)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (scaled >= limit) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

std::vector<AggregatedLevel> aggregate_levels(const Side& rows, std::size_t depth, bool is_bid) {
    std::vector<AggregatedLevel> levels;
    if (depth == 0 || rows.empty()) return levels;

    std::unordered_map<std::int64_t, std::size_t> index;  // key -> level
    index.reserve(rows.size());
    levels.reserve(rows.size());
    for (const auto& [pos, row] : rows) {
        if (std::isnan(row.price)) continue;
        auto [it, fresh] = index.try_emplace(price_key(row.price), levels.size());
        if (fresh) levels.push_back(AggregatedLevel{row.price, 0, {}});
        auto& level = levels[it->second];
        level.total_size = saturating_add(level.total_size, row.size);
        level.exchanges.emplace_back(row.exchange, row.size);
    }

    const auto better = [is_bid](const AggregatedLevel& a, const AggregatedLevel& b) {
        return is_bid ? a.price > b.price : a.price < b.price;
    };
    if (levels.size() > depth) {
        // Only the best `depth` levels are kept: order just those.
        std::partial_sort(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(depth), levels.end(),
                          better);
        levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(depth), levels.end());
    } else {
        std::sort(levels.begin(), levels.end(), better);
    }
    for (auto& level : levels) {
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    }
    return levels;
}

}  // namespace kestrin::book
