// One emitting tick of the depth task as plain functions: the book's view at the display depth,
// the step of the statistics windows, and the payload built from both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/payloads.hpp"
#include "kestrin/book.hpp"
#include "kestrin/stats.hpp"

namespace kestrin_gui {

// What one tick reads from the book.
struct BookView {
    std::vector<kestrin::book::AggregatedLevel> bids;  // cut to the display depth
    std::vector<kestrin::book::AggregatedLevel> asks;
    std::optional<double> best_bid;  // over every row of the side, not only the shown levels
    std::optional<double> best_ask;
    std::optional<double> spread;  // best_ask - best_bid when both exist
    std::uint64_t update_count = 0;
};

BookView view_book(const kestrin::book::OrderBook& book, std::size_t depth);

// The order-flow figures of one tick.
struct DepthStatistics {
    double pressure = 1.0;
    std::optional<double> pressure_z;  // absent with fewer than 5 pressures
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;

    bool operator==(const DepthStatistics&) const = default;
};

inline constexpr std::size_t pressure_window = 20;
inline constexpr std::size_t pressure_z_min_samples = 5;
inline constexpr double pressure_deviation_floor = 1e-9;
inline constexpr std::size_t tick_window = 20;
inline constexpr double tick_band = 1e-5;

// Advances the windows by one step from the shown levels and the raw best bid, in this order:
// pressure B / A (1.0 when A <= 0) into the last 20 pressures and its z-score over them
// (population deviation; 0.0 when the deviation is not above 1e-9 or not a number); when
// B + A > 0 the imbalance (B - A) / (B + A) into the windows of 5, 20 and 100 with their running
// sums; the best bid's direction against the last one seen, outside a band of 1e-5, into the
// last 20 directions. B and A are the size sums of the shown levels, saturating.
DepthStatistics advance_statistics(kestrin::stats::RollingWindows& windows,
                                   std::span<const kestrin::book::AggregatedLevel> bids,
                                   std::span<const kestrin::book::AggregatedLevel> asks,
                                   std::optional<double> best_bid);

DepthUpdatePayload make_depth_update(BookView view, const DepthStatistics& stats, double total_volume, double vwap);

}  // namespace kestrin_gui
