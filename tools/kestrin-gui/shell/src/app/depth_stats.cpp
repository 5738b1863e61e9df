/*
 * Computes one emitting tick of the depth task. view_book cuts both sides of the book to the
 * display depth and reads the best prices. advance_statistics folds the shown levels and the raw
 * best bid into the caller's RollingWindows and returns the tick's figures. make_depth_update
 * moves the view's levels into a payload along with those figures. The windows are the only state
 * carried from tick to tick, and each call to advance_statistics moves them forward by one step.
 */
#include "app/depth_stats.hpp"

#include <cmath>
#include <utility>

namespace kestrin_gui {

using kestrin::book::AggregatedLevel;
using kestrin::book::saturating_add;

BookView view_book(const kestrin::book::OrderBook& book, std::size_t depth) {
    BookView v;
    v.bids = kestrin::book::aggregate_levels(book.bids, depth, true);
    v.asks = kestrin::book::aggregate_levels(book.asks, depth, false);
    v.best_bid = book.best_bid();
    v.best_ask = book.best_ask();
    // Set only when both sides have a best price; for example, 100.01 - 100.00 gives 0.01.
    if (v.best_bid && v.best_ask) v.spread = *v.best_ask - *v.best_bid;
    v.update_count = book.update_count;
    return v;
}

namespace {

std::int64_t total_size(std::span<const AggregatedLevel> levels) {
    std::int64_t sum = 0;
    // Saturating, so a sum beyond INT64_MAX stays at INT64_MAX instead of wrapping.
    for (const auto& level : levels) sum = saturating_add(sum, level.total_size);
    return sum;
}

// a - b without overflow.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // The subtraction overflows upward only when b is negative, giving INT64_MAX, and downward
    // only when b is positive, giving INT64_MIN.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

DepthStatistics advance_statistics(kestrin::stats::RollingWindows& w, std::span<const AggregatedLevel> bids,
                                   std::span<const AggregatedLevel> asks, std::optional<double> best_bid) {
    DepthStatistics out;
    const std::int64_t b = total_size(bids);
    const std::int64_t a = total_size(asks);

    // For example, bids of 3000 against asks of 1500 give 2.0. An empty ask side gives 1.0.
    out.pressure = a <= 0 ? 1.0 : static_cast<double>(b) / static_cast<double>(a);
    w.pressures.push_back(out.pressure);
    // Only the newest 20 pressures are kept.
    if (w.pressures.size() > pressure_window) w.pressures.pop_front();

    const std::size_t n = w.pressures.size();
    // With fewer than 5 pressures, pressure_z stays absent.
    if (n >= pressure_z_min_samples) {
        const double count = static_cast<double>(n);
        const double mean = kestrin::stats::window_sum(w.pressures) / count;
        const double deviation = std::sqrt(kestrin::stats::sum_sq_dev(w.pressures, mean) / count);
        // A NaN deviation fails the comparison and gives 0.0 as well.
        out.pressure_z = deviation > pressure_deviation_floor ? (out.pressure - mean) / deviation : 0.0;
    }

    const std::int64_t both = saturating_add(b, a);
    if (both > 0) {
        // For example, 3000 against 1000 gives 2000 / 4000 = 0.5. When both sides sum to zero, no
        // imbalance is pushed and the sums keep their last values.
        const double imbalance = static_cast<double>(saturating_sub(b, a)) / static_cast<double>(both);
        kestrin::stats::push_with_sum(w.imbalances_5, w.sum_5, imbalance, 5);
        kestrin::stats::push_with_sum(w.imbalances_20, w.sum_20, imbalance, 20);
        kestrin::stats::push_with_sum(w.imbalances_100, w.sum_100, imbalance, 100);
    }

    if (best_bid) {
        if (w.last_bid) {
            std::int8_t direction = 0;
            // For example, a last bid of 100.00 and a new one of 100.01 push +1. A move within
            // 1e-5 pushes nothing.
            if (*best_bid > *w.last_bid + tick_band) {
                direction = 1;
            } else if (*best_bid < *w.last_bid + -tick_band) {
                direction = -1;
            }
            if (direction != 0) {
                w.tick_directions.push_back(direction);
                if (w.tick_directions.size() > tick_window) w.tick_directions.pop_front();
            }
        }
        // Updated even when no direction is pushed. When the best bid is absent it is left alone,
        // so the next bid is compared with the last one seen.
        w.last_bid = best_bid;
    }

    // The counts cover only the directions still in the window of 20.
    out.upticks = static_cast<std::uint32_t>(kestrin::stats::count_up(w.tick_directions));
    out.downticks = static_cast<std::uint32_t>(kestrin::stats::count_down(w.tick_directions));
    out.cum5 = w.sum_5;
    out.cum20 = w.sum_20;
    out.cum100 = w.sum_100;
    return out;
}

// The view is taken by value so that its level vectors are moved into the payload, not copied.
DepthUpdatePayload make_depth_update(BookView view, const DepthStatistics& stats, double total_volume, double vwap) {
    DepthUpdatePayload p;
    p.bids = std::move(view.bids);
    p.asks = std::move(view.asks);
    p.spread = view.spread;
    p.best_bid = view.best_bid;
    p.best_ask = view.best_ask;
    p.update_count = view.update_count;
    p.pressure = stats.pressure;
    p.pressure_z = stats.pressure_z;
    p.cum100 = stats.cum100;
    p.cum20 = stats.cum20;
    p.cum5 = stats.cum5;
    p.upticks = stats.upticks;
    p.downticks = stats.downticks;
    p.total_volume = total_volume;
    p.vwap = vwap;
    return p;
}

}  // namespace kestrin_gui
