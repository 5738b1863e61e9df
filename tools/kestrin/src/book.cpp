#include "kestrin/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrin::book {

OrderBook OrderBook::create(std::string symbol, std::chrono::steady_clock::time_point now) {
    OrderBook b;
    b.symbol = std::move(symbol);
    b.last_update = now;
    return b;
}

void OrderBook::apply(const feed::DepthEvent& event, std::chrono::steady_clock::time_point now) {
    Side& side = event.side == feed::BookSide::Bid ? bids : asks;
    const bool removes = event.operation == feed::DepthOperation::Delete || event.size == 0 || std::isnan(event.price);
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

    // Sort the rows by grouping key, ties in walk order: each run of equal keys is one level,
    // and its first row is the first one met. Keys grow with the price, so runs are already in
    // price order: the asks' best levels are the first runs, the bids' the last ones.
    struct Item {
        std::int64_t key;
        std::uint32_t walk;
        const BookRow* row;
    };
    std::vector<Item> items;
    items.reserve(rows.size());
    std::uint32_t walk = 0;
    for (const auto& entry : rows) {
        const BookRow& row = entry.second;
        if (std::isnan(row.price)) continue;
        items.push_back(Item{price_key(row.price), walk++, &row});
    }
    // Only the `depth` best distinct prices are shown: find the last of them in one pass
    // (a small sorted list of the best keys so far), then keep only the rows at or better than
    // it, so the sort below handles a few rows per shown level rather than the whole side.
    if (items.size() > 2 * depth) {
        const auto better = [is_bid](std::int64_t a, std::int64_t b) { return is_bid ? a > b : a < b; };
        std::vector<std::int64_t> best;  // distinct keys, best first
        best.reserve(depth + 1);
        for (const auto& item : items) {
            const std::int64_t k = item.key;
            if (best.size() == depth && !better(k, best.back())) continue;  // no better than the worst kept
            const auto at = std::lower_bound(best.begin(), best.end(), k, better);
            if (at != best.end() && *at == k) continue;
            best.insert(at, k);
            if (best.size() > depth) best.pop_back();
        }
        if (best.size() == depth) {
            const std::int64_t last = best.back();
            // remove_if keeps the walk order of what stays.
            items.erase(
                std::remove_if(items.begin(), items.end(), [&](const Item& item) { return better(last, item.key); }),
                items.end());
        }
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.walk < b.walk; });

    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end) into items
    for (std::size_t i = 0; i < items.size();) {
        std::size_t j = i + 1;
        while (j < items.size() && items[j].key == items[i].key) ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    if (is_bid) std::reverse(runs.begin(), runs.end());
    if (runs.size() > depth) runs.resize(depth);

    levels.reserve(runs.size());
    for (const auto& [begin, end] : runs) {
        AggregatedLevel level{items[begin].row->price, 0, {}};
        level.exchanges.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            level.total_size = saturating_add(level.total_size, items[i].row->size);
            level.exchanges.emplace_back(items[i].row->exchange, items[i].row->size);
        }
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        levels.push_back(std::move(level));
    }
    return levels;
}

}  // namespace kestrin::book
